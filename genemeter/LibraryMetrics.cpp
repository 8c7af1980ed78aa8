/*
 * Accumulates per-library read counters as annotation threads report each read, then turns them
 * into the relative-metrics JSON for the summary. update classifies a read by gene suffix (sample
 * tag, PhiX control, VDJ chain, epitag) and by alignment status into one named alignment category.
 * It counts the read as cellular, and possibly useful, only when its UMI has an accepted length.
 * Scalar counters are atomics and the category map is guarded by a mutex, so update may run
 * concurrently. The copy constructor and += read the other object's counters without locking, and
 * calculateRelativeMetrics writes the map unlocked, so those should run only once no update is in
 * progress.
 */
#include "LibraryMetrics.h"

#include <stdexcept>

#include "Constants.h"

namespace {

// A null name means the read mapped to a gene, and update then picks the Mapped_to_Genes_* name
// from the kind of read.
struct Category {
    const char* name;
    bool useful;
};

// Alignment category of a read that is not a control read, from its alignment status.
Category categoryFromStatus(const std::string& status, bool excludeIntronicReads) {
    // Status "1" is a unique gene assignment, and a status containing MAcorrected (including
    // VDJMAcorrected) is a multi-alignment resolved to one gene. The prefix tests follow; e.g.
    // 'alignment:2_feature:A+B' or 'alignment_not_unique' gives Not_Unique.
    if (status == "1" || status.find("MAcorrected") != std::string::npos) return {nullptr, true};
    if (status.starts_with("alignment")) return {"Not_Unique", false};
    if (status.starts_with("ambiguous")) return {"Other_Ambiguous", false};
    // Intronic reads are useful unless they are excluded, but either way they are listed under
    // Other_Introns.
    if (status.starts_with("introns")) return {"Other_Introns", !excludeIntronicReads};
    if (status.starts_with("antisense_exons")) return {"Other_Antisense_Exons", false};
    if (status.starts_with("antisense_introns")) return {"Other_Antisense_Introns", false};
    if (status.starts_with("intergenic")) return {"Other_Intergenic", false};
    if (status == "x") return {"Unaligned", false};
    // Anything unmatched, including the '*' placeholder status, falls into Other_No_Feature.
    return {"Other_No_Feature", false};
}

// The source is loaded once and added atomically to the target; separate counters may therefore be
// read at slightly different moments.
void addCounter(std::atomic<uint64_t>& target, const std::atomic<uint64_t>& source) { target += source.load(); }

}  // namespace

LibraryMetrics::LibraryMetrics(std::string sampleTagsVersion_, AssayType assayType_, UMIOption umiOption_,
                               bool excludeIntronicReads_, std::string vdjVersion_)
    : sampleTagsVersion(std::move(sampleTagsVersion_)),
      assayType(assayType_),
      umiOption(umiOption_),
      vdjVersion(std::move(vdjVersion_)),
      excludeIntronicReads(excludeIntronicReads_) {
    // Every reported category is seeded with zero, so that operator+= can use at(), which throws
    // for a missing key, and so that the report lists empty categories.
    for (const std::string& name : WTA_ALIGNMENT_TYPES) alignmentCategoryCounts[name] = 0;
}

// Atomics and mutexes cannot be copied, so each counter is loaded individually and the copy gets a
// fresh mutex.
LibraryMetrics::LibraryMetrics(const LibraryMetrics& other)
    : sampleTagsVersion(other.sampleTagsVersion),
      assayType(other.assayType),
      umiOption(other.umiOption),
      vdjVersion(other.vdjVersion),
      excludeIntronicReads(other.excludeIntronicReads),
      alignmentCategoryCounts(other.alignmentCategoryCounts),
      tagCheckedReads(other.tagCheckedReads.load()),
      tagCorrectStartReads(other.tagCorrectStartReads.load()),
      tagAlignLengthReads(other.tagAlignLengthReads.load()),
      cellularReads(other.cellularReads.load()),
      usefulReads(other.usefulReads.load()),
      phixReads(other.phixReads.load()),
      alignedUniquelyReads(other.alignedUniquelyReads.load()),
      sampleTagReads(other.sampleTagReads.load()),
      sampleTagCellularReads(other.sampleTagCellularReads.load()),
      sampleTagUsefulReads(other.sampleTagUsefulReads.load()),
      vdjReads(other.vdjReads.load()),
      vdjCellularReads(other.vdjCellularReads.load()),
      vdjFilteredReads(other.vdjFilteredReads.load()),
      vdjBcrFilteredReads(other.vdjBcrFilteredReads.load()),
      vdjTcrFilteredReads(other.vdjTcrFilteredReads.load()) {}

LibraryMetrics& LibraryMetrics::operator+=(const LibraryMetrics& other) {
    // Only keys listed in WTA_ALIGNMENT_TYPES are added; any other key in the other map is not
    // carried over.
    for (const std::string& name : WTA_ALIGNMENT_TYPES) {
        alignmentCategoryCounts.at(name) += other.alignmentCategoryCounts.at(name);
    }
    addCounter(tagCheckedReads, other.tagCheckedReads);
    addCounter(tagCorrectStartReads, other.tagCorrectStartReads);
    addCounter(tagAlignLengthReads, other.tagAlignLengthReads);
    addCounter(cellularReads, other.cellularReads);
    addCounter(usefulReads, other.usefulReads);
    addCounter(phixReads, other.phixReads);
    addCounter(alignedUniquelyReads, other.alignedUniquelyReads);
    addCounter(sampleTagReads, other.sampleTagReads);
    addCounter(sampleTagCellularReads, other.sampleTagCellularReads);
    addCounter(sampleTagUsefulReads, other.sampleTagUsefulReads);
    addCounter(vdjReads, other.vdjReads);
    addCounter(vdjCellularReads, other.vdjCellularReads);
    addCounter(vdjFilteredReads, other.vdjFilteredReads);
    addCounter(vdjBcrFilteredReads, other.vdjBcrFilteredReads);
    addCounter(vdjTcrFilteredReads, other.vdjTcrFilteredReads);
    return *this;
}

UpdateResult LibraryMetrics::update(const std::string& umi, const std::string& gene, const std::string& status,
                                    const std::string& epitagUmi, bool passesTargetedChecks,
                                    const TargetedChecks* targetedChecks) {
    UpdateResult result;
    std::string finalUmi;
    // Epitag reads are recognised by gene suffix alone, whatever the targeted-check results.
    const bool isEpitag = gene.ends_with("pAbO");
    bool isControl = false;

    // Sample-tag reads of a Targeted run are counted under each targeted check they pass,
    // whether or not they pass all of them; the summary reports these as shares of all the sample-tag
    // reads checked, so that no share exceeds the whole.
    if (!isEpitag && targetedChecks != nullptr && assayType == AssayType::TARGETED && gene.ends_with("stAbO")) {
        ++tagCheckedReads;
        if (targetedChecks->correctStart) ++tagCorrectStartReads;
        if (targetedChecks->alignmentLength) ++tagAlignLengthReads;
    }

    // An epitag read gets a UMI only when the antibody UMI is present. Otherwise finalUmi stays
    // empty, and the length check below stops the read before the cellular, category and useful
    // counters.
    if (isEpitag) {
        if (!epitagUmi.empty()) {
            switch (umiOption) {
                case R1_UMI_ONLY:
                    finalUmi = umi;
                    break;
                case AB_UMI_ONLY:
                    finalUmi = epitagUmi;
                    break;
                case R1_AND_AB_UMI:
                    // Concatenation; e.g. an 8-base R1 UMI plus a 12-base antibody UMI gives 20
                    // bases, one of the accepted lengths.
                    finalUmi = umi + epitagUmi;
                    break;
                default:
                    throw std::invalid_argument("Invalid UMI option !");
            }
        }
    } else {
        finalUmi = umi;
        // A sample tag is recognised only when the targeted checks passed, and annotateR2 passes
        // true outside Targeted runs. A failing sample-tag read falls through to the PhiX and VDJ
        // tests and is then counted as a plain read.
        if (passesTargetedChecks && gene.ends_with("stAbO")) {
            ++sampleTagReads;
            result.isSampleTag = true;
        } else if (gene.ends_with(STRING_PHIX174)) {
            ++phixReads;
            isControl = true;
        } else if (passesTargetedChecks && !vdjVersion.empty() && gene.ends_with("VDJ")) {
            ++vdjReads;
            if (gene.ends_with("BVDJ")) {
                result.chainType = "BCR";
            } else if (gene.ends_with("TVDJ")) {
                result.chainType = "TCR";
            }
        }
    }

    std::string category = "Other_No_Feature";
    bool useful = false;
    if (!isControl) {
        const Category fromStatus = categoryFromStatus(status, excludeIntronicReads);
        useful = fromStatus.useful;
        // The status decides the category first; only a gene-mapped status (null name) is split by
        // read kind, with the priority order epitag, sample tag, TCR, BCR, mRNA.
        if (fromStatus.name != nullptr) {
            category = fromStatus.name;
        } else if (isEpitag) {
            category = "Mapped_to_Genes_Epitag";
        } else if (result.isSampleTag) {
            category = "Mapped_to_Genes_Poolmark";
        } else if (result.chainType == "TCR") {
            category = "Mapped_to_Genes_VDJ_TCR";
        } else if (result.chainType == "BCR") {
            category = "Mapped_to_Genes_VDJ_BCR";
        } else {
            category = "Mapped_to_Genes_mRNA";
        }
        // A read that failed the targeted checks keeps Unaligned but otherwise becomes
        // Other_No_Feature and not useful; e.g. a reverse-strand mRNA read in a Targeted run ends
        // up here.
        if (!passesTargetedChecks) {
            if (category != "Unaligned") category = "Other_No_Feature";
            useful = false;
        }
    }

    const size_t umiLength = finalUmi.size();
    // Reads whose UMI is not 8, 12 or 20 bases long stop here. They have already moved the
    // tag-check, sample-tag, PhiX and VDJ totals above, but they add nothing to the cellular,
    // category or useful counts.
    if (umiLength != 8 && umiLength != 12 && umiLength != 20) return result;

    // Aligned-uniquely covers every category except Unaligned and Not_Unique, e.g.
    // Other_Intergenic or the PhiX default Other_No_Feature.
    if (category != "Unaligned" && category != "Not_Unique") ++alignedUniquelyReads;
    ++cellularReads;
    if (result.isSampleTag) {
        ++sampleTagCellularReads;
    } else if (!result.chainType.empty()) {
        ++vdjCellularReads;
    }
    {
        // The map needs the lock because operator[] may insert a key and rebalance the tree; the
        // atomic counters need none.
        std::lock_guard<std::mutex> lock(alignmentCategoryMutex);
        ++alignmentCategoryCounts[category];
    }
    // Only useful reads get isUseful, which annotateR2 uses to decide whether the read is written
    // out.
    if (!useful) return result;
    ++usefulReads;
    if (result.isSampleTag) {
        ++sampleTagUsefulReads;
    } else if (!result.chainType.empty()) {
        ++vdjFilteredReads;
        if (result.chainType == "BCR") {
            ++vdjBcrFilteredReads;
        } else {
            ++vdjTcrFilteredReads;
        }
    }
    result.isUseful = true;
    return result;
}

std::string LibraryMetrics::_percentage(uint64_t count, uint64_t denominator) const {
    // A zero denominator gives 0 instead of a division by zero; e.g. 37 of 200 gives 18.5,
    // formatted with two decimals.
    const double value = denominator == 0 ? 0.0 : static_cast<double>(count) * 100.0 / static_cast<double>(denominator);
    return doubleToStringWithPrecision(value, 2);
}

JsonValue LibraryMetrics::calculateRelativeMetrics(const JsonValue& qualityBlock) {
    // This total from the quality-filter block is the denominator of the read_stats shares, so
    // those shares are of all filtered reads rather than of cellular reads.
    const uint64_t totalReads = static_cast<unsigned long>(qualityBlock["Number of reads after quality filtering"]);
    JsonValue document;
    const auto count = [](uint64_t value) { return std::to_string(value); };

    const uint64_t cellular = cellularReads.load();
    JsonValue& readStats = document["read_stats"];
    readStats = JsonValue();
    // The positions are fixed: total, cellular, cellular share, aligned uniquely, its share,
    // useful, useful share.
    const std::string readValues[] = {count(totalReads),
                                      count(cellular),
                                      _percentage(cellular, totalReads),
                                      count(alignedUniquelyReads.load()),
                                      _percentage(alignedUniquelyReads.load(), totalReads),
                                      count(usefulReads.load()),
                                      _percentage(usefulReads.load(), totalReads)};
    int index = 0;
    for (const std::string& value : readValues) readStats[index++] = value;

    JsonValue& mapStats = document["map_stats"];
    // map_stats starts with the cellular total, followed by a count and share pair for each
    // category.
    mapStats[0] = count(cellular);
    // Both sums are reset first, so a second call does not double them. Both keys also exist
    // before the loop, so operator[] inside it never inserts into the map being iterated.
    alignmentCategoryCounts["Mapped_to_Genes"] = 0;
    alignmentCategoryCounts["Other_Antisense"] = 0;
    for (auto& [name, value] : alignmentCategoryCounts) {
        if (name.starts_with("Other_Antisense") && name != "Other_Antisense") {
            alignmentCategoryCounts["Other_Antisense"] += value;
        } else if (name.starts_with("Mapped_to_Genes") && name != "Mapped_to_Genes") {
            alignmentCategoryCounts["Mapped_to_Genes"] += value;
        }
    }
    // Other is the remainder of the cellular reads; e.g. 100 cellular with 70 mapped, 10 unaligned
    // and 5 not unique gives 15.
    alignmentCategoryCounts["Other"] = cellular - alignmentCategoryCounts["Mapped_to_Genes"] -
                                       alignmentCategoryCounts["Unaligned"] - alignmentCategoryCounts["Not_Unique"];
    // The pairs follow the single leading cellular entry, so the first category lands at positions
    // 1 and 2.
    index = static_cast<int>(mapStats.size());
    for (const std::string& name : WTA_ALIGNMENT_TYPES) {
        const uint64_t value = alignmentCategoryCounts[name];
        mapStats[index] = count(value);
        // Category shares are of cellular reads, unlike the read_stats shares, which are of
        // filtered reads.
        mapStats[index + 1] = _percentage(value, cellular);
        index += 2;
    }

    // tag_stats appears only when sample tags are configured, and its targeted columns read NA
    // outside Targeted runs.
    if (!sampleTagsVersion.empty()) {
        const uint64_t tagReads = sampleTagReads.load();
        const bool targeted = assayType == AssayType::TARGETED;
        const std::string na = "NA";
        // The order is positional; the useful sample-tag count appears both second and last.
        const std::string tagValues[] = {
            count(tagReads),
            count(sampleTagUsefulReads.load()),
            _percentage(sampleTagUsefulReads.load(), tagReads),
            count(sampleTagCellularReads.load()),
            _percentage(sampleTagCellularReads.load(), tagReads),
            targeted ? count(tagCorrectStartReads.load()) : na,
            targeted ? _percentage(tagCorrectStartReads.load(), tagCheckedReads.load()) : na,
            targeted ? count(tagAlignLengthReads.load()) : na,
            targeted ? _percentage(tagAlignLengthReads.load(), tagCheckedReads.load()) : na,
            count(sampleTagUsefulReads.load())};
        JsonValue& tagStats = document["tag_stats"];
        index = 0;
        for (const std::string& value : tagValues) tagStats[index++] = value;
    }

    if (!vdjVersion.empty()) {
        // Every vdj_stats share uses vdjReads, which is counted before the UMI-length check, so
        // reads with a rejected UMI lower the cellular and filtered shares.
        const uint64_t total = vdjReads.load();
        const std::string vdjValues[] = {count(total),
                                         count(vdjCellularReads.load()),
                                         _percentage(vdjCellularReads.load(), total),
                                         count(vdjFilteredReads.load()),
                                         _percentage(vdjFilteredReads.load(), total),
                                         count(vdjBcrFilteredReads.load()),
                                         _percentage(vdjBcrFilteredReads.load(), total),
                                         count(vdjTcrFilteredReads.load()),
                                         _percentage(vdjTcrFilteredReads.load(), total)};
        JsonValue& vdjStats = document["vdj_stats"];
        index = 0;
        for (const std::string& value : vdjValues) vdjStats[index++] = value;
    }
    return document;
}

/*
 * Builds the gene annotation from a GTF file and labels each BAM record with the gene feature it
 * falls in. The constructor picks the feature kinds, reads gene and exon lines into interval trees
 * by kind, strand and contig while interning names, writes a gene name/id JSON, and then builds an
 * ordered list of lookup steps that point into those trees. assignFeature walks that list per
 * record, and the first step whose trees overlap a matched block decides the XF label and the
 * counter bumped. Nothing changes after construction, so threads share one instance.
 */
#include "FeatureAssigner.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <numeric>
#include <system_error>
#include <unordered_map>

#include "BamRecords.h"
#include "Constants.h"
#include "GenemeterState.h"
#include "JsonValue.h"
#include "NumberText.h"
#include "Util.h"

namespace {

const char* const FILLER_CONTIG = "STARReferenceCPadding";

// Reads only the decimal digits at the start of text, so "1234;x" gives 1234, and "." or an empty
// field gives 0, which the GTF reader treats as a missing position.
uint64_t leadingDigits(const char* text) {
    uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + static_cast<uint64_t>(*text - '0');
    return value;
}

bool containsText(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string upperCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Gene names are written into comma-separated tables, one read a line: a name holding a comma or a
// line break would shift or split the rows.
void refuseTableBreakingName(const std::string& name, const std::string& gtfPath, uint64_t lineNumber) {
    if (name.find_first_of(",\r\n") != std::string::npos) {
        throw std::runtime_error("GTF file " + gtfPath + " line " + std::to_string(lineNumber) + ": the gene name \"" +
                                 name + "\" holds a comma or a line break, which the valid-read tables cannot hold");
    }
}

using FeatureInterval = FeatureTree::interval;
using StrandIntervals = std::pair<std::vector<FeatureInterval>, std::vector<FeatureInterval>>;

// Feature names are interned while the GTF is read and renumbered in byte-wise order at the end.
class FeatureNameTable {
public:
    // A new name gets the next provisional id, which is its first-seen position; a repeated name
    // returns its stored id, so each distinct name is stored once.
    FeatureId intern(const std::string& name) {
        auto [it, inserted] = _ids.try_emplace(name, static_cast<FeatureId>(_names.size()));
        if (inserted) _names.push_back(name);
        return it->second;
    }

    // Returns the names in sorted order and, per provisional id, its final id.
    std::vector<FeatureId> sortNames(std::vector<std::string>& sortedNames) {
        // Worked example: names seen as TP53 then ACTB have provisional ids 0 and 1, order becomes
        // {1,0}, so finalIds[1]=0, finalIds[0]=1 and sortedNames is {ACTB, TP53}. The names are
        // moved out of the table, so a second call would see emptied strings.
        std::vector<FeatureId> order(_names.size());
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [this](FeatureId a, FeatureId b) { return _names[a] < _names[b]; });
        std::vector<FeatureId> finalIds(_names.size());
        sortedNames.clear();
        for (FeatureId rank = 0; rank < order.size(); ++rank) {
            finalIds[order[rank]] = rank;
            sortedNames.push_back(std::move(_names[order[rank]]));
        }
        return finalIds;
    }

private:
    std::unordered_map<std::string, FeatureId> _ids;
    std::vector<std::string> _names;
};

}  // namespace

// Splits in place: the first '#' ends the text, eight tabs become terminators and the nine fields
// point into text, so line is valid only while that buffer is unchanged. An empty line, fewer than
// eight tabs, or the text ending right after one of the first seven tabs gives false; the
// attribute field may be empty.
bool parseGtfLine(GTFLine& line, char* text) {
    if (char* comment = std::strchr(text, '#')) *comment = '\0';
    if (*text == '\0') return false;
    char* fields[9];
    char* position = text;
    for (int field = 0; field < 8; ++field) {
        char* tab = std::strchr(position, '\t');
        if (tab == nullptr) return false;
        if (field < 7 && tab[1] == '\0') return false;
        *tab = '\0';
        fields[field] = position;
        position = tab + 1;
    }
    fields[8] = position;
    line.seqname = fields[0];
    line.source = fields[1];
    line.feature = fields[2];
    line.start = leadingDigits(fields[3]);
    line.end = leadingDigits(fields[4]);
    line.score = fields[5][0] == '.' ? std::nan("") : parseLeadingReal(fields[5]);
    line.strand = fields[6][0];
    line.frame = leadingDigits(fields[7]);
    line.attributes = fields[8];
    return true;
}

// Takes the first place name occurs anywhere in the attributes and reads the value one separator
// character after it: a quoted value runs to the next quote, an unquoted one to the next ';'. For
// gene_id "ABC"; the result is ABC. At most two characters after the name, or no closing
// character, gives an empty string.
std::string getGtfAttribute(const GTFLine& line, const char* name) {
    const char* occurrence = std::strstr(line.attributes, name);
    if (occurrence == nullptr || *line.attributes == '\0') return {};
    const size_t nameLength = std::strlen(name);
    if (std::strlen(occurrence) <= nameLength + 2) return {};
    const char* value = occurrence + nameLength + 1;
    const char closing = *value == '"' ? '"' : ';';
    if (closing == '"') ++value;
    const char* end = std::strchr(value, closing);
    if (end == nullptr) return {};
    return std::string(value, end);
}

void noopModifyFeature(std::string&, std::string&, const GTFLine&, const std::vector<std::string>&,
                       const std::unordered_set<std::string>&, Logger&) {}

// A gene whose gene_type (or gene_biotype) starts with a prefix gets a suffix from the first three
// letters of its upper-cased name: IGHV1-2 of type IG_V_gene becomes IGHV1-2|IGH_BVDJ, a TR name
// gets _TVDJ instead. For names in cGenes on + or - the suffix is passed through substrReplace
// with a Forward or Reverse CONSTANTVDJ text. The kind is then prefixed by the name's ending:
// CONSTANTVDJ gives CONSTANT_VDJ_, other VDJ endings VDJ_, anything else NOT_VDJ_, so the
// example's exon becomes VDJ_exon.
void vdjModifyFeature(std::string& kind, std::string& name, const GTFLine& line,
                      const std::vector<std::string>& vdjPrefixes, const std::unordered_set<std::string>& cGenes,
                      Logger& logger) {
    const std::string upperName = upperCase(name);
    std::string geneType = getGtfAttribute(line, "gene_type");
    if (geneType.empty()) geneType = getGtfAttribute(line, "gene_biotype");

    const bool isVdjType = std::any_of(vdjPrefixes.begin(), vdjPrefixes.end(),
                                       [&geneType](const std::string& prefix) { return geneType.starts_with(prefix); });
    if (isVdjType) {
        const std::string chain = upperName.substr(0, 3);
        std::string suffix;
        if (chain.starts_with("IG")) {
            suffix = "|" + chain + "_BVDJ";
        } else if (chain.starts_with("TR")) {
            suffix = "|" + chain + "_TVDJ";
        }
        if (cGenes.count(name) != 0) {
            if (line.strand == '+' || line.strand == '-') {
                const std::string strandWord = line.strand == '+' ? "Forward" : "Reverse";
                suffix = substrReplace(suffix, "VDJ", strandWord + "CONSTANTVDJ", -1);
            } else {
                logger.info("GTF line should have been skipped prior");
            }
        }
        name += suffix;
    }
    // This name gets the TRB suffix whatever its gene type, so its kind always ends up VDJ_.
    if (upperName == "TRBV11-2") name += "|TRB_TVDJ";

    if (name.ends_with("CONSTANTVDJ")) {
        kind = "CONSTANT_VDJ_" + kind;
    } else if (name.ends_with("VDJ")) {
        kind = "VDJ_" + kind;
    } else {
        kind = "NOT_VDJ_" + kind;
    }
}

// The order is needed: the kinds and _cGenes must exist before the GTF is read, _geneInfoPath
// before the parse writes the JSON, and the schedule can take tree pointers only once the trees
// exist.
FeatureAssigner::FeatureAssigner(const std::string& gtfPath, const std::string& vdjVersion, Logger& logger,
                                 const std::string& geneInfoPath) {
    std::vector<std::string> vdjPrefixes;
    std::vector<std::string> featureKinds;
    _setCGenesAndVDJPrefix(vdjVersion, vdjPrefixes, featureKinds);
    _geneInfoPath = geneInfoPath;
    _parseGTFAndPopulateFeaturesTrees(gtfPath, logger, vdjPrefixes, featureKinds);
    _buildFeatureAnnotationSchedule(!vdjVersion.empty());
}

// An empty version gives the plain exon and gene kinds. Otherwise a species substring of the
// lower-cased version picks the C genes, an exact species name selects both IG_ and TR_ prefixes,
// and a version containing tcr or bcr selects one; "Human_TCR" gives human C genes and TR_ only.
void FeatureAssigner::_setCGenesAndVDJPrefix(const std::string& vdjVersion, std::vector<std::string>& vdjPrefixes,
                                             std::vector<std::string>& featureKinds) {
    if (vdjVersion.empty()) {
        featureKinds = {"exon", "gene"};
        return;
    }
    const std::string version = lowerCase(vdjVersion);
    if (containsText(version, "human") || containsText(version, "hs")) {
        _cGenes = SET_STRING_HUMAN_C_GENES;
    } else if (containsText(version, "mouse") || containsText(version, "mm")) {
        _cGenes = SET_STRING_MOUSE_C_GENES;
    }
    if (version == "human" || version == "hs" || version == "mouse" || version == "mm") {
        vdjPrefixes = {"IG_", "TR_"};
    } else if (containsText(version, "tcr")) {
        vdjPrefixes = {"TR_"};
    } else if (containsText(version, "bcr")) {
        vdjPrefixes = {"IG_"};
    }
    featureKinds = {"VDJ_exon", "VDJ_gene", "CONSTANT_VDJ_exon", "CONSTANT_VDJ_gene", "NOT_VDJ_exon", "NOT_VDJ_gene"};
}

void FeatureAssigner::_parseGTFAndPopulateFeaturesTrees(const std::string& gtfPath, Logger& logger,
                                                        const std::vector<std::string>& vdjPrefixes,
                                                        const std::vector<std::string>& featureKinds) {
    // Every kind is registered up front so each has a tree pair even when the GTF has no line of
    // that kind.
    std::map<std::string, std::map<std::string, StrandIntervals>> collected;
    for (const std::string& kind : featureKinds) {
        _featureTrees[kind] = FeatureTreePair{};
        collected[kind];
    }
    const FeatureModifier modifyFeature =
        vdjPrefixes.empty() ? FeatureModifier(noopModifyFeature) : FeatureModifier(vdjModifyFeature);

    std::unique_ptr<FILE, int (*)(FILE*)> gtf(std::fopen(gtfPath.c_str(), "r"), std::fclose);
    if (!gtf) {
        throw std::system_error(errno, std::generic_category(), "Failed to open the GTF file " + gtfPath);
    }
    std::map<std::string, std::string> nameOfId;
    std::map<std::string, std::string> idOfName;
    std::map<std::string, std::pair<std::string, std::string>> geneInfo;
    FeatureNameTable names;

    char* buffer = nullptr;
    size_t capacity = 0;
    GTFLine line;
    uint64_t lineNumber = 0;
    uint64_t usableLines = 0;
    while (getline(&buffer, &capacity, gtf.get()) != -1) {
        ++lineNumber;
        if (!parseGtfLine(line, buffer)) continue;
        if (std::strcmp(line.feature, "gene") != 0 && std::strcmp(line.feature, "exon") != 0) continue;
        std::string kind = line.feature;
        if (line.start == 0 || line.end == 0) {
            // Position 0 (or ".") would turn into an interval reaching the end of the contig.
            logger.warning("GTF line on contig %s without a valid start or end position skipped", line.seqname);
            continue;
        }
        std::string geneName = getGtfAttribute(line, "gene_name");
        std::string geneId = getGtfAttribute(line, "gene_id");
        std::string featureName;
        // With one attribute missing, the present one names the feature and a placeholder fills
        // the other: a line with only gene_id G1 yields feature G1 and gene name NO_NAME_G1.
        if (geneName.empty() && geneId.empty()) {
            logger.warning("GTF line missing both gene_name and gene_id");
            continue;
        }
        if (geneId.empty()) {
            featureName = geneName;
            geneId = "NO_ID_" + geneName;
        } else if (geneName.empty()) {
            featureName = geneId;
            geneName = "NO_NAME_" + geneId;
        } else {
            featureName = geneName;
        }
        refuseTableBreakingName(featureName, gtfPath, lineNumber);
        // The maps keep the latest pairing each way and only warn; since features are keyed by
        // name when one exists, ids sharing a name end up counted together.
        auto recordedName = nameOfId.find(geneId);
        if (recordedName != nameOfId.end() && recordedName->second != geneName) {
            logger.warning("gene_id '%s' maps to multiple gene_names: '%s' and '%s'", geneId.c_str(),
                           recordedName->second.c_str(), geneName.c_str());
        }
        auto recordedId = idOfName.find(geneName);
        if (recordedId != idOfName.end() && recordedId->second != geneId) {
            logger.warning(
                "gene_name '%s' maps to multiple gene_ids: '%s' and '%s'. Counts for these gene_ids will be "
                "combined under gene_name.",
                geneName.c_str(), recordedId->second.c_str(), geneId.c_str());
        }
        nameOfId[geneId] = geneName;
        idOfName[geneName] = geneId;
        // The first line of a feature name fixes its JSON entry, before the strand check and any
        // VDJ suffix, so unstranded genes still appear and keys stay plain names.
        geneInfo.try_emplace(featureName, geneName, geneId);

        if (line.strand == '.') {
            logger.info("GTF line neither forward nor reverse");
            continue;
        }
        modifyFeature(kind, featureName, line, vdjPrefixes, _cGenes, logger);
        _contigs.emplace(line.seqname);
        StrandIntervals& intervals = collected[kind][line.seqname];
        auto& target = line.strand == '+' ? intervals.first : intervals.second;
        // GTF positions are 1-based and inclusive, BAM pos is 0-based: GTF 100..200 is stored as
        // 99..199, and the read blocks are queried with inclusive last positions too.
        target.emplace_back(line.start - 1, line.end - 1, names.intern(featureName));
        ++usableLines;
    }
    std::free(buffer);
    // The error flag has to be read before the stream is closed by reset.
    const bool readFailed = std::ferror(gtf.get()) != 0;
    gtf.reset();
    if (readFailed) throw std::runtime_error("Failed to read the GTF file " + gtfPath);
    if (usableLines == 0) {
        throw std::runtime_error("The GTF file " + gtfPath +
                                 " has no usable gene or exon line (nine tab-separated fields, a gene_name or gene_id, "
                                 "positions and a strand)");
    }

    // Tree values are provisional ids until this rewrite; afterwards they index _featureNames
    // directly.
    const std::vector<FeatureId> finalIds = names.sortNames(_featureNames);
    for (auto& [kind, contigs] : collected) {
        FeatureTreePair& pair = _featureTrees[kind];
        for (auto& [contig, intervals] : contigs) {
            for (auto* vec : {&intervals.first, &intervals.second}) {
                for (FeatureInterval& interval : *vec) interval.value = finalIds[interval.value];
            }
            pair.forward[contig] = FeatureTree(std::move(intervals.first));
            pair.reverse[contig] = FeatureTree(std::move(intervals.second));
        }
    }
    _emitGeneNameIDJson(geneInfo, _geneInfoPath, logger);
}

void FeatureAssigner::_emitGeneNameIDJson(const std::map<std::string, std::pair<std::string, std::string>>& geneInfo,
                                          const std::string& geneInfoPath, Logger& logger) {
    JsonValue document;
    for (const auto& [featureName, ids] : geneInfo) {
        JsonValue entry;
        entry["gene_name"] = ids.first;
        entry["gene_id"] = ids.second;
        document[featureName] = entry;
    }
    // The JSON is written to a temporary file and renamed over the target, so the target never
    // holds a partly written document; a failing rename throws std::filesystem::filesystem_error.
    const std::string temporary = geneInfoPath + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            const int error = errno;
            std::cerr << "Error opening file for JSON output: " << geneInfoPath << "\n";
            throw std::system_error(error, std::generic_category(), "Failed to open " + geneInfoPath + " for write.");
        }
        out << document.stringify() << "\n";
        out.close();
        // close flushes the stream, so this check also catches errors that only show up while
        // writing.
        if (!out) throw std::system_error(errno, std::generic_category(), "Cannot write " + temporary);
    }
    std::filesystem::rename(temporary, geneInfoPath);
    logger.info("Gene information JSON written to: %s", geneInfoPath.c_str());
}

// Reads take the first step with an overlap, so each list is a precedence order: standard runs
// sense exons, sense genes (labelled introns), antisense exons, antisense genes. The VDJ plan puts
// sense VDJ exons and antisense constant and VDJ exons ahead of sense non-VDJ exons.
void FeatureAssigner::_buildFeatureAnnotationSchedule(bool vdj) {
    struct StepPlan {
        const char* kind;
        bool antisense;
        const char* category;
    };
    static const std::vector<StepPlan> standard = {{"exon", false, "exons"},
                                                   {"gene", false, "__introns_"},
                                                   {"exon", true, "__antisense_exons_"},
                                                   {"gene", true, "__antisense_introns_"}};
    static const std::vector<StepPlan> vdjPlan = {{"VDJ_exon", false, "exons"},
                                                  {"CONSTANT_VDJ_exon", true, "__antisense_exons_"},
                                                  {"VDJ_exon", true, "__antisense_exons_"},
                                                  {"NOT_VDJ_exon", false, "exons"},
                                                  {"CONSTANT_VDJ_exon", false, "exons"},
                                                  {"VDJ_gene", false, "__introns_"},
                                                  {"CONSTANT_VDJ_gene", true, "__antisense_introns_"},
                                                  {"VDJ_gene", true, "__antisense_introns_"},
                                                  {"NOT_VDJ_gene", false, "__introns_"},
                                                  {"CONSTANT_VDJ_gene", false, "__introns_"},
                                                  {"NOT_VDJ_exon", true, "__antisense_exons_"},
                                                  {"NOT_VDJ_gene", true, "__antisense_introns_"}};
    std::vector<AnnotationStep> schedule;
    for (const StepPlan& plan : vdj ? vdjPlan : standard) {
        // The pointers stay valid because std::map never moves its nodes and the class cannot be
        // copied.
        schedule.push_back(AnnotationStep{plan.antisense, plan.category, &_featureTrees[plan.kind]});
    }
    _annotationSchedule = std::move(schedule);
}

void FeatureAssigner::_getReadFeatures(const bam1_t* record, std::string_view contig, const FeatureTreePair& trees,
                                       bool antisense, std::vector<FeatureId>& features) const {
    features.clear();
    // A reverse read in a sense step, or a forward read in an antisense step, is looked up in the
    // reverse trees.
    const bool reverse = (record->core.flag & BAM_FREVERSE) != 0;
    const ContigTreeMap& strandTrees = reverse != antisense ? trees.reverse : trees.forward;
    const auto found = strandTrees.find(contig);
    if (found == strandTrees.end() || found->second.empty()) return;
    const FeatureTree& tree = found->second;
    const uint32_t* cigar = bam_get_cigar(record);
    uint64_t position = static_cast<uint64_t>(record->core.pos);
    // Walks the CIGAR along the reference: M, D, N, = and X advance the position, but only M
    // blocks query the tree. For pos 100 and 10M50N5M the queries are 100..109 and 160..164.
    for (uint32_t i = 0; i < record->core.n_cigar; ++i) {
        const uint32_t length = bam_cigar_oplen(cigar[i]);
        const int operation = bam_cigar_op(cigar[i]);
        uint64_t blockStart = position;
        switch (operation) {
            case BAM_CMATCH:
            case BAM_CDEL:
            case BAM_CREF_SKIP:
            case BAM_CEQUAL:
            case BAM_CDIFF:
                blockStart = position;
                position += length;
                break;
            default:
                break;
        }
        if (operation == BAM_CMATCH && length > 0) {
            tree.visitOverlapping(blockStart, position - 1,
                                  [&features](const FeatureTree::interval& hit) { features.push_back(hit.value); });
        }
    }
    // A feature overlapped by several blocks appears once per block, so ids are sorted and
    // deduplicated; since ids follow name order, the result is alphabetical.
    std::sort(features.begin(), features.end());
    features.erase(std::unique(features.begin(), features.end()), features.end());
}

// One feature gives the bare name for exons and the category plus the name otherwise, e.g.
// __introns_TP53. Several give a '+'-joined list: __ambiguous[ACTB+TP53] for exons,
// __ambiguousintrons_[ACTB+TP53] for introns.
std::string FeatureAssigner::_label(const std::vector<FeatureId>& features, const std::string& category) const {
    if (features.size() == 1) {
        const std::string& name = _featureNames[features.front()];
        return category == "exons" ? name : category + name;
    }
    std::string list = "[";
    for (size_t i = 0; i < features.size(); ++i) {
        if (i > 0) list += '+';
        list += _featureNames[features[i]];
    }
    list += ']';
    if (category == "exons") return STRING_AMBIGUOUS + list;
    return STRING_AMBIGUOUS + category.substr(2) + list;
}

namespace {

void setFeatureTag(bam1_t* record, const std::string& label) { setStringTag(record, TAG_FEATURE, label); }

// Only the three non-exon categories have counters; exons and any other category change nothing.
void countCategory(FeatureCounts& counts, const std::string& category) {
    if (category == "__introns_") {
        ++counts.introns;
    } else if (category == "__antisense_exons_") {
        ++counts.antisenseExons;
    } else if (category == "__antisense_introns_") {
        ++counts.antisenseIntrons;
    }
}

}  // namespace

void FeatureAssigner::assignFeature(FeatureCounts& counts, bam1_t* record, const sam_hdr_t* header) const {
    if ((record->core.flag & BAM_FUNMAP) != 0) {
        ++counts.notAligned;
        setFeatureTag(record, STRING_NOT_ALIGNED);
        return;
    }
    const char* contigName = record->core.tid >= 0 ? sam_hdr_tid2name(header, record->core.tid) : nullptr;
    if (contigName == nullptr) {
        ++counts.noFeature;
        setFeatureTag(record, STRING_NO_FEATURE);
        return;
    }
    const std::string_view contig(contigName);
    if (_contigs.find(contig) == _contigs.end()) {
        // Reads on this contig count as not aligned instead of lacking a feature.
        if (contig == FILLER_CONTIG) {
            ++counts.notAligned;
            setFeatureTag(record, STRING_NOT_ALIGNED);
        } else {
            ++counts.noFeature;
            setFeatureTag(record, STRING_NO_FEATURE);
        }
        return;
    }
    // One buffer per thread avoids an allocation per record while threads share this const object;
    // _getReadFeatures clears it at each step.
    thread_local std::vector<FeatureId> features;
    for (const AnnotationStep& step : _annotationSchedule) {
        _getReadFeatures(record, contig, *step.trees, step.antisense, features);
        if (features.empty()) continue;
        // A single exon hit adds to no counter, several exon hits count as ambiguous, and hits in
        // other categories count in that category whether one or several.
        if (features.size() == 1) {
            countCategory(counts, step.category);
        } else if (step.category == "exons") {
            ++counts.ambiguous;
        } else {
            countCategory(counts, step.category);
        }
        setFeatureTag(record, _label(features, step.category));
        return;
    }
    ++counts.intergenic;
    setFeatureTag(record, STRING_INTERGENIC);
}

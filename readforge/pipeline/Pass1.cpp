/*
 * Runs pass 1 over one chunk of read pairs. Each pair is checked, then filtered and trimmed by
 * PairPass1 (the standard path, or the ATAC path that takes its cell-label read from R1's
 * comment), and the survivor is annotated with pass number 1. Code 0 counts a pair without UMI;
 * code 1 becomes a valid record's text at once; any other code sends a copy either through pass 2
 * on this thread or onto the pass-2 batch. Valid texts, pass-2, pass-3 and failed batches are
 * handed to the library queues whenever one reaches HANDOFF_BATCH_SIZE and once more at the end;
 * metrics are counted locally and added to the shared ones once per chunk.
 */
#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include "Constants.h"
#include "LibraryThresholds.h"
#include "NumberText.h"
#include "PassHandOff.h"
#include "Passes.h"
#include "ProcessFlags.h"
#include "Trimmer.h"

namespace {

// Bounds on the ATAC cell-label read: shorter after trimming is rejected, longer is cut to the
// maximum.
constexpr uint64_t ATAC_CELL_LABEL_READ_MINIMUM = 35;
constexpr uint64_t ATAC_CELL_LABEL_READ_MAXIMUM = 50;
constexpr int8_t QUALITY_TRIMMING_THRESHOLD = 20;
constexpr unsigned long PROGRESS_INTERVAL = 10000000;

// Phred+33 quality: '?' (63) is 30 and counts, while '>' (62) is 29 and does not; "5?I" (20, 30,
// 40) gives 2.
uint64_t countQ30(const std::string& quality) {
    return static_cast<uint64_t>(
        std::count_if(quality.begin(), quality.end(), [](char c) { return static_cast<uint8_t>(c) - 33 >= 30; }));
}

// Only shortens; sequence and quality are clipped each on its own, so a quality string shorter
// than the sequence stays as it is.
void cut(std::string& sequence, std::string& quality, size_t length) {
    sequence.resize(std::min(sequence.size(), length));
    quality.resize(std::min(quality.size(), length));
}

std::string formatMean(double value) { return fixedText(value, 6); }

// What pass 1 works with for one pair, after the record checks. A pair that passes is copied into one element
// that the pass reuses for every pair, so that neither this thread nor the reader (whose records keep their
// strings) allocates per pair; only a pair that goes on to a later pass gets an element of its own.
class PairPass1 {
public:
    // Adapter trimming is on only for the bead versions in
    // VECTOR_STRING_ADAPTER_TRIMMING_BEAD_VERSIONS. MIN_R1_LENGTH.at raises std::out_of_range for
    // a bead version it lacks. The overlap length is the R1 minimum, plus 20 when the version
    // starts with "Nova": a minimum of 60 gives 80.
    PairPass1(const ReadforgeConfiguration& config, ReadQualityMetrics& local, PassBatches& batches,
              const std::string& beadVersion, bool reverseIndexRead)
        : _config(config),
          _local(local),
          _batches(batches),
          _adapterTrimming(std::find(VECTOR_STRING_ADAPTER_TRIMMING_BEAD_VERSIONS.begin(),
                                     VECTOR_STRING_ADAPTER_TRIMMING_BEAD_VERSIONS.end(),
                                     beadVersion) != VECTOR_STRING_ADAPTER_TRIMMING_BEAD_VERSIONS.end()),
          _r1Minimum(MIN_R1_LENGTH.at(beadVersion)),
          _overlapLength(_r1Minimum + (strStartsWith(beadVersion, "Nova") ? 20 : 0)),
          _reverseIndexRead(reverseIndexRead) {}

    // The element of a pair that passed every filter (valid until the next pair), or none after counting its
    // rejection.
    ReadPairQueueElement* standard(fastx_parser::ReadPair& pair) {
        klibpp::KSeq& r1 = pair.left;
        klibpp::KSeq& r2 = pair.right;
        // A second value of 0 rejects the pair, a positive one cuts R2 to that length, and a
        // negative first value moves that many bases from R1's end onto R2.
        const auto [first, second] = overlapReads(r1, r2, _overlapLength, _config.minimumOverlap,
                                                  _config.maximumPercentMismatch, _config.acceptablePercentMismatch);
        if (second == 0) {
            return reject(QF_OVERLAP_ERASES_R2, _local.shortReads, pair, "", "");
        }
        if (second > 0) {
            cut(r2.seq, r2.qual, static_cast<size_t>(second));
            _local.overlappingReads++;
        }
        // With R1 of 70 bases and first = -5, keep is 65: the last 5 bases are
        // reverse-complemented and appended to R2, their qualities appended in reverse order, and
        // R1 is cut to 65.
        if (first < 0) {
            const size_t keep = r1.seq.size() - static_cast<size_t>(-first);
            r2.seq += reverseComplement(r1.seq.substr(keep));
            std::string tailQuality = r1.qual.substr(keep);
            std::reverse(tailQuality.begin(), tailQuality.end());
            r2.qual += tailQuality;
            cut(r1.seq, r1.qual, keep);
        }
        // The order is R2 adapters, then R2 quality trimming at 20, then R1's 5' adapter.
        if (_adapterTrimming) {
            trimAdaptersR2(r2);
            qualityTrimming(r2, QUALITY_TRIMMING_THRESHOLD);
            trim5pAdapter(r1.seq, r1.qual, r1.name);
        }
        // An R2 trimmed to nothing is short whatever the minimum: the aligner refuses empty reads.
        if (r1.seq.size() < _r1Minimum || r2.seq.size() < _config.r2LengthMin || r2.seq.empty()) {
            return reject(QF_SHORT_READ, _local.shortReads, pair, "", "");
        }
        // R1 is cut to its minimum plus 7 only after the length test, so the SNF and mean-quality
        // tests see the cut R1.
        cut(r1.seq, r1.qual, _r1Minimum + 7);
        if (singleNucleotideFrequencyMaxGreaterThanEqualToThreshold(r1.seq, _config.r1SNFMax) ||
            singleNucleotideFrequencyMaxGreaterThanEqualToThreshold(r2.seq, _config.r2SNFMax)) {
            return reject(QF_HIGH_SNF, _local.highSnfReads, pair, "", "");
        }
        const double r1Mean = meanQuality(r1.qual);
        const double r2Mean = meanQuality(r2.qual);
        // The reason text, e.g. " (r1-mbqs:31.250000;r2-mbqs:28.500000)", goes in the
        // cellLabelRead argument on this path.
        if (_config.qualityScoreMin > r1Mean || _config.qualityScoreMin > r2Mean) {
            return reject(QF_LOW_MEAN_QUALITY, _local.lowQualityReads, pair,
                          " (r1-mbqs:" + formatMean(r1Mean) + ";r2-mbqs:" + formatMean(r2Mean) + ")", "");
        }
        // The standard path counts only R2 bases; the ATAC path counts R1 and R2.
        _local.filteredBases["R2"] += r2.seq.size();
        _local.filteredQ30Bases["R2"] += countQ30(r2.qual);
        // The element is reused, so an index read left by an ATAC pair must not be carried over.
        _element.index_sequence.clear();
        _element.index_quality.clear();
        return fillElement(pair);
    }

    ReadPairQueueElement* atac(fastx_parser::ReadPair& pair) {
        klibpp::KSeq& r1 = pair.left;
        klibpp::KSeq& r2 = pair.right;
        // A comment "ACGT|IIII" gives read "ACGT" and quality "IIII"; without a '|' both read and
        // quality get the whole comment.
        const size_t bar = r1.comment.find('|');
        // The index read is built straight in the reused element, which fillElement then leaves in
        // place.
        std::string& read = _element.index_sequence;
        std::string& quality = _element.index_quality;
        if (bar == std::string::npos) {
            read.assign(r1.comment);
            quality.assign(r1.comment);
        } else {
            read.assign(r1.comment, 0, bar);
            quality.assign(r1.comment, bar + 1);
        }
        if (_reverseIndexRead) {
            read = reverseComplement(read);
            std::reverse(quality.begin(), quality.end());
        }
        trim5pAdapter(read, quality, r1.name);
        // R1 and R2 are both held to r2-length-min here. The index read is tested with r1-snf-max
        // and both reads with r2-snf-max.
        if (read.size() < ATAC_CELL_LABEL_READ_MINIMUM || r1.seq.size() < _config.r2LengthMin ||
            r2.seq.size() < _config.r2LengthMin) {
            return reject(QF_SHORT_READ, _local.shortReads, pair, read, "");
        }
        cut(read, quality, ATAC_CELL_LABEL_READ_MAXIMUM);
        if (singleNucleotideFrequencyMaxGreaterThanEqualToThreshold(read, _config.r1SNFMax) ||
            singleNucleotideFrequencyMaxGreaterThanEqualToThreshold(r1.seq, _config.r2SNFMax) ||
            singleNucleotideFrequencyMaxGreaterThanEqualToThreshold(r2.seq, _config.r2SNFMax)) {
            return reject(QF_HIGH_SNF, _local.highSnfReads, pair, read, "");
        }
        const double r1Mean = meanQuality(r1.qual);
        const double r2Mean = meanQuality(r2.qual);
        const double readMean = meanQuality(quality);
        if (_config.qualityScoreMin > r1Mean || _config.qualityScoreMin > r2Mean ||
            _config.qualityScoreMin > readMean) {
            return reject(QF_LOW_MEAN_QUALITY, _local.lowQualityReads, pair, read,
                          " (r1-mbqs:" + formatMean(r1Mean) + ";r2-mbqs:" + formatMean(r2Mean) +
                              ";index-mbqs:" + formatMean(readMean) + ")");
        }
        // Both reads count toward the filtered-base and Q30 totals.
        for (const auto& [name, record] : {std::pair<const char*, klibpp::KSeq*>{"R1", &r1}, {"R2", &r2}}) {
            _local.filteredBases[name] += record->seq.size();
            _local.filteredQ30Bases[name] += countQ30(record->qual);
        }
        return fillElement(pair);
    }

private:
    // Counts a rejected pair and, when failed pairs are written, describes it. For the standard path
    // the measured text goes in `cellLabelRead`, for ATAC in `detail`.
    ReadPairQueueElement* reject(QFFailureType type, std::atomic<unsigned long>& counter, fastx_parser::ReadPair& pair,
                                 std::string cellLabelRead, std::string detail) {
        // Counters are std::atomic so the local metrics can be added into the shared ones. Failure
        // messages stay in the chunk's batches until handed to the failed queue.
        counter++;
        if (_config.writeFilteredReadPairs) {
            _batches.failed.push_back(new QFFailureMessage(type, pair.left.name, pair.left.seq, pair.right.seq,
                                                           std::move(cellLabelRead), std::move(detail)));
        }
        return nullptr;
    }

    // Copies the pair into the reused element (its index read is already in place).
    ReadPairQueueElement* fillElement(const fastx_parser::ReadPair& pair) {
        // assign reuses the element's string capacity, so copying allocates only when a pair is
        // longer than any before.
        _element.r1_sequence.assign(pair.left.seq);
        _element.r1_quality.assign(pair.left.qual);
        _element.r2_name.assign(pair.right.name);
        _element.r2_sequence.assign(pair.right.seq);
        _element.r2_quality.assign(pair.right.qual);
        // Cleared so that combinations left by the previous pair are not seen by the annotator.
        _element.potential_insert_linker_combinations.clear();
        return &_element;
    }

    const ReadforgeConfiguration& _config;
    ReadQualityMetrics& _local;
    PassBatches& _batches;
    const bool _adapterTrimming;
    const uint64_t _r1Minimum;
    const uint64_t _overlapLength;
    const bool _reverseIndexRead;
    ReadPairQueueElement _element;
};

}  // namespace

void processReadsGroupPass1(fastx_parser::ReadGroup<fastx_parser::ReadPair>& group, CellLabelService& annotator,
                            const ReadforgeConfiguration& config, ReadQualityMetrics& metrics,
                            CellKeyStatistics& statistics, LibraryQueues& queues,
                            const std::atomic<bool>& pass1HandlesPass2, ThreadTokens& tokens,
                            ReadPairErrorSlot& errorSlot) {
    // A group without a chunk is a no-op: nothing is counted or handed on.
    if (!group.holdsChunk()) {
        return;
    }
    gLogger.debug("    processReadsGroupPass1() called with list of size: %lu", group.size());
    const BeadSettings& settings = annotator.getBeadSettings();
    // Counting in a local object and adding it once per chunk keeps this thread off the shared
    // metrics for each pair.
    ReadQualityMetrics local;
    PassBatches batches;
    PairPass1 pass(config, local, batches, settings._bead_version, settings._reverse_index_read);
    const bool atac = config.assay == AssayType::ATAC;

    // The valid pairs of the chunk go to the writer in input order, in numbered parts; the last ends the chunk.
    const ChunkPosition position = group.position();
    // Parts are numbered from 0 in hand-over order. The final call, marked last, uses the number
    // after the last full part and may carry no record: with 3 full parts sent, it is part 3.
    uint32_t part = 0;
    // Each batch is handed on alone when it reaches HANDOFF_BATCH_SIZE, so no batch grows far
    // beyond it.
    auto handOnFull = [&]() {
        if (batches.pass2.size() >= HANDOFF_BATCH_SIZE) handOnPass2(batches.pass2, queues, tokens);
        if (batches.validTexts.records >= HANDOFF_BATCH_SIZE)
            handOnChunkTexts(batches.validTexts, position, part++, false, queues.valid, tokens.valid);
        if (batches.pass3.size() >= HANDOFF_BATCH_SIZE) handOnPass3(batches.pass3, queues, tokens);
        if (batches.failed.size() >= HANDOFF_BATCH_SIZE) handOnFailed(batches.failed, queues, tokens);
    };

    for (fastx_parser::ReadPair& pair : group) {
        // A critical error sets the global flag and ends the chunk; any other error is printed and
        // the pair skipped. A skipped pair is not counted in totalReads.
        if (!validateReadPair(pair, errorSlot, config.validateReadNames)) {
            if (isCriticalReadPairError(errorSlot.first)) {
                gReadPairError.store(true);
                break;
            }
            printReadPairErrorType(errorSlot.first, pair.left.name);
            continue;
        }
        local.totalReads++;
        ReadPairQueueElement* element = atac ? pass.atac(pair) : pass.standard(pair);
        if (element == nullptr) {
            continue;
        }
        // Code 0 means no UMI and code 1 an annotation in pass 1; any other code needs pass 2.
        const size_t code = annotator.getCellLabelAndUMI(*element, 1, statistics, config.includeCellKey);
        if (code == 0) {
            local.readsWithoutUmi++;
            if (config.writeFilteredReadPairs) {
                batches.failed.push_back(new QFFailureMessage(QF_INVALID_UMI, element->r2_name, element->r1_sequence,
                                                              element->r2_sequence, "", ""));
            }
            continue;
        }
        if (code == 1) {
            appendValidRecord(batches.validTexts, *element, config.writePairedEnd);
            local.passingReads++;
            local.pass1Annotations++;
        } else if (pass1HandlesPass2.load()) {
            handleReadPairAnnotatePass2(batches.valid, batches.failed, batches.pass3,
                                        new ReadPairQueueElement(*element), annotator, statistics, local,
                                        config.writeFilteredReadPairs, config.includeCellKey);
            for (ReadPairQueueElement*& recovered : batches.valid) {
                const std::unique_ptr<ReadPairQueueElement> owned(std::exchange(recovered, nullptr));
                appendValidRecord(batches.validTexts, *owned, config.writePairedEnd);
            }
            batches.valid.clear();
        } else {
            // A copy, since the reused element is overwritten by the next pair.
            batches.pass2.push_back(new ReadPairQueueElement(*element));
        }
        handOnFull();
    }

    // Reached also after a critical error, so pairs handled before it are still counted and handed
    // on.
    metrics += local;
    statistics._n_valid_read_pairs += local.totalReads.load();
    if (!batches.pass2.empty()) handOnPass2(batches.pass2, queues, tokens);
    // Always sent, even empty, since the last part closes the chunk for the ordered writer.
    handOnChunkTexts(batches.validTexts, position, part, true, queues.valid, tokens.valid);
    if (!batches.pass3.empty()) handOnPass3(batches.pass3, queues, tokens);
    if (!batches.failed.empty()) handOnFailed(batches.failed, queues, tokens);
    outputProgress(metrics, false, false, PROGRESS_INTERVAL);
}

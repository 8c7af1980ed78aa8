/*
 * Removes adapter sequences and low-quality tails from reads, editing each read's sequence and
 * quality strings together so they stay aligned. Each adapter table pairs an oligonucleotide with
 * the side it is cut from and an error rate. trimAdapters runs edlib against the read for every
 * adapter of a table and cuts at the reported locations. The wrappers choose a table and an
 * attempt count, and turn a -1 result into an exception that names the read. qualityTrimming scans
 * the quality string from its 3' end with a running sum and cuts both strings at the chosen point.
 */
#include "Trimmer.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "Annotator.h"
#include "Constants.h"
#include "ProcessFlags.h"

// The allowed edit distance is the adapter length times the error rate, truncated, so a 20-base
// adapter at 0.1 allows 2 edits. An anchored 5' adapter uses prefix mode (SHW), where the match
// must start at the read's first base; the other types use infix mode (HW), which matches
// anywhere. The config reads the sequence and type members, so it depends on their being declared
// before config.
Adapter::Adapter(std::string sequence_, AdapterType type_, double errorRate_)
    : sequence(std::move(sequence_)),
      type(type_),
      errorRate(errorRate_),
      config(edlibNewAlignConfig(static_cast<int>(static_cast<double>(sequence.size()) * errorRate),
                                 type == FIVE_PRIME_ANCHORED ? EDLIB_MODE_SHW : EDLIB_MODE_HW, EDLIB_TASK_LOC, nullptr,
                                 0)) {}

// Tried from the top down, each adapter up to the caller's attempt count, so a lower entry only
// sees what the ones above it left.
const std::vector<Adapter> R2_WTA_ADAPTERS = {
    {STRING_ADAPTER_TSO1_FORWARD, FIVE_PRIME, 0.1},
    {STRING_ADAPTER_TSO1_REVERSE, THREE_PRIME, 0.1},
    {STRING_ADAPTER_TSO2_FORWARD, FIVE_PRIME, 0.1},
    {STRING_ADAPTER_TSO2_REVERSE, THREE_PRIME, 0.1},
    {STRING_ADAPTER_5_PRIME_PRIMER, THREE_PRIME, 0.1},
    {STRING_ADAPTER_5_PRIME_PRIMER_REVERSE_COMPLEMENT, FIVE_PRIME, 0.1},
};
// This table is anchored at the read start and allows twice the error rate of the other tables.
const std::vector<Adapter> CB_UMI_READ_5pr_ADAPTERS = {{STRING_ADAPTER_5_PRIME_PRIMER, FIVE_PRIME_ANCHORED, 0.2}};
const std::vector<Adapter> R1_TSO_ADAPTER = {{STRING_ADAPTER_TSO1_FORWARD, FIVE_PRIME, 0.1}};
const std::vector<std::string> VECTOR_STRING_ADAPTER_TRIMMING_BEAD_VERSIONS = {STRING_BEAD_VERSION_NOVA,
                                                                               STRING_BEAD_VERSION_NOVA_V2};

namespace {

// edlib allocates the result's location arrays. Freeing them and the heap struct when the pointer
// goes out of scope covers the error return and the break alike.
struct AlignResultDeleter {
    void operator()(EdlibAlignResult* result) const {
        edlibFreeAlignResult(*result);
        delete result;
    }
};

// Erases at most the whole string: a cut of 10 on a 6-base read leaves it empty.
void eraseFront(std::string& text, size_t count) { text.erase(0, std::min(count, text.size())); }

}  // namespace

int trimAdapters(std::string& sequence, std::string& quality, const std::vector<Adapter>& adapters,
                 uint64_t maxAttempts) {
    if (sequence.empty()) {
        return 0;
    }
    for (const Adapter& adapter : adapters) {
        // The check is made once per adapter, but the read can shrink between attempts, so later
        // attempts may face a read shorter than the adapter.
        if (adapter.sequence.size() > sequence.size()) {
            continue;
        }
        // Repeated attempts remove further copies of the same adapter. The loop stops early once
        // no match is left.
        for (uint64_t attempt = 0; attempt < maxAttempts; ++attempt) {
            std::unique_ptr<EdlibAlignResult, AlignResultDeleter> result(
                new EdlibAlignResult(edlibAlign(adapter.sequence.data(), static_cast<int>(adapter.sequence.size()),
                                                sequence.data(), static_cast<int>(sequence.size()), adapter.config)));
            if (result->status != EDLIB_STATUS_OK) {
                gLoggerTrimmer.error("Error encountered when trimming adapter ( %s ) from read: %s",
                                     adapter.sequence.c_str(), sequence.c_str());
                return -1;
            }
            // No hit within the allowed edit distance.
            if (result->editDistance == -1 || result->numLocations == 0) {
                break;
            }
            if (adapter.type == FIVE_PRIME || adapter.type == FIVE_PRIME_ANCHORED) {
                // A 5' adapter is cut through the last reported end location: with end locations
                // {11, 13}, the first 14 bases go.
                const auto cut = static_cast<size_t>(result->endLocations[result->numLocations - 1]) + 1;
                eraseFront(sequence, cut);
                eraseFront(quality, cut);
            } else if (adapter.type == THREE_PRIME) {
                // A 3' adapter is cut from the first reported start: a start of 40 keeps bases 0
                // to 39.
                const auto start = static_cast<size_t>(result->startLocations[0]);
                sequence.erase(std::min(start, sequence.size()));
                quality.erase(std::min(start, quality.size()));
            }
            // Nothing is left to match, so the remaining attempts and adapters are skipped.
            if (sequence.empty()) {
                return 0;
            }
        }
    }
    return 0;
}

void trim5pAdapter(std::string& sequence, std::string& quality, const std::string& readName) {
    if (trimAdapters(sequence, quality, CB_UMI_READ_5pr_ADAPTERS, 1) == -1) {
        throw std::runtime_error("Failed to trim 5' adapter from read, read name: " + readName);
    }
}

void trimAdaptersR2(klibpp::KSeq& r2) {
    if (trimAdapters(r2.seq, r2.qual, R2_WTA_ADAPTERS, 3) == -1) {
        throw std::runtime_error("Failed to trim adapters from R2, read name: " + r2.name);
    }
}

int trimTSOR1(ReadPairQueueElement* element) {
    if (trimAdapters(element->r1_sequence, element->r1_quality, R1_TSO_ADAPTER, 1) == -1) {
        throw std::runtime_error("Failed to trim TSO from R1, read name: " + element->r2_name);
    }
    return 0;
}

// Each base adds its Phred+33 score minus the threshold. With threshold 20 and scores
// 30,30,30,15,10, the scan from the end gives -10 (cut 4), -15 (cut 3), -5, then +5, where it
// stops. cut=3 keeps three bases.
void qualityTrimming(std::string& sequence, std::string& quality, int8_t threshold) {
    if (quality.empty()) {
        return;
    }
    int64_t sum = 0;
    int64_t minimum = -1;
    int64_t cut = -1;
    for (int64_t position = static_cast<int64_t>(quality.size()) - 1; position >= 0; --position) {
        sum += static_cast<int8_t>(static_cast<unsigned char>(quality[position]) - 33 - threshold);
        if (sum >= 0) {
            break;
        }
        if (sum <= minimum) {
            minimum = sum;
            cut = position;
        }
    }
    // cut stays -1 when the last base already meets the threshold, which leaves the read whole.
    // Only the sequence erase is clamped, since cut always lies inside the quality string.
    if (cut >= 0) {
        sequence.erase(std::min(static_cast<size_t>(cut), sequence.size()));
        quality.erase(static_cast<size_t>(cut));
    }
}

void qualityTrimming(klibpp::KSeq& record, int8_t threshold) { qualityTrimming(record.seq, record.qual, threshold); }

/*
 * Holds the per-pair checks and sequence helpers: validation of a parsed pair with its error
 * report, base-frequency and entropy measures, reverse complement, a KMP search that tolerates
 * mismatches, and the overlap search between R1 and the reverse complement of R2. Shared byte
 * tables are built once at static initialisation. overlapSequences runs three mismatch-tolerant
 * searches in a fixed order and scores each hit through OverlapSearch. OverlapSearch keeps the
 * best-scoring alignment and stops early at one that is good enough. Its scratch buffers are
 * thread-local, so concurrent threads do not share them.
 */
#include "ReadPairChecks.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <optional>

#include "ProcessFlags.h"

// printReadPairErrorType logs the types in this list at critical level; the empty-field errors are
// only debug-logged.
const std::vector<ReadPairErrorType> CRITICAL_READ_PAIR_ERROR_TYPES = {
    READ_PAIR_PARSER_EXCEPTION, READ_PAIR_R1_LENGTH_MISMATCH, READ_PAIR_R2_LENGTH_MISMATCH, READ_PAIR_NAME_MISMATCH};

bool isCriticalReadPairError(ReadPairErrorType type) {
    return std::find(CRITICAL_READ_PAIR_ERROR_TYPES.begin(), CRITICAL_READ_PAIR_ERROR_TYPES.end(), type) !=
           CRITICAL_READ_PAIR_ERROR_TYPES.end();
}

// Checks stop at the first failure, and only that one is stored in slot. Emptiness is checked
// before length, so a record with empty sequence and quality reports an empty sequence, not a
// mismatch. Names are compared whole, and only when checkNames is set.
bool validateReadPair(const fastx_parser::ReadPair& pair, ReadPairErrorSlot& slot, bool checkNames) {
    const klibpp::KSeq& r1 = pair.left;
    const klibpp::KSeq& r2 = pair.right;
    auto fail = [&slot](ReadPairErrorType type, const std::string& text) {
        slot = {type, text};
        return false;
    };
    if (r1.seq.empty()) return fail(READ_PAIR_EMPTY_R1_SEQUENCE, r1.name);
    if (r2.seq.empty()) return fail(READ_PAIR_EMPTY_R2_SEQUENCE, r2.name);
    if (r1.qual.empty()) return fail(READ_PAIR_EMPTY_R1_QUALITY, r1.name);
    if (r2.qual.empty()) return fail(READ_PAIR_EMPTY_R2_QUALITY, r2.name);
    if (r1.seq.size() != r1.qual.size()) return fail(READ_PAIR_R1_LENGTH_MISMATCH, r1.name);
    if (r2.seq.size() != r2.qual.size()) return fail(READ_PAIR_R2_LENGTH_MISMATCH, r2.name);
    if (checkNames && r1.name != r2.name) {
        return fail(READ_PAIR_NAME_MISMATCH, "R1-name (" + r1.name + ") != R2-name (" + r2.name + ")");
    }
    return true;
}

void printReadPairErrorType(const ReadPairErrorType& type, const std::string& record) {
    const char* text = record.c_str();
    switch (type) {
        case READ_PAIR_NO_ERROR:
            break;
        case READ_PAIR_PARSER_EXCEPTION:
            gLogger.critical("The parser threw an exception");
            break;
        case READ_PAIR_EMPTY_R1_SEQUENCE:
            gLogger.debug("The sequence is empty for R1 FASTQ record: %s", text);
            break;
        case READ_PAIR_EMPTY_R2_SEQUENCE:
            gLogger.debug("The sequence is empty for R2 FASTQ record: %s", text);
            break;
        case READ_PAIR_EMPTY_R1_QUALITY:
            gLogger.debug("The quality string is empty for R1 FASTQ record: %s", text);
            break;
        case READ_PAIR_EMPTY_R2_QUALITY:
            gLogger.debug("The quality string is empty for R2 FASTQ record: %s", text);
            break;
        case READ_PAIR_R1_LENGTH_MISMATCH:
            gLogger.critical("The sequence and quality lengths are mismatched for R1 FASTQ record: %s", text);
            break;
        case READ_PAIR_R2_LENGTH_MISMATCH:
            gLogger.critical("The sequence and quality lengths are mismatched for R2 FASTQ record: %s", text);
            break;
        case READ_PAIR_NAME_MISMATCH:
            gLogger.critical("The R1 and R2 read names do not match: %s", text);
            break;
        default:
            // Reached only for values outside the listed cases; the numeric value is printed
            // instead of a description.
            gLogger.critical("Unknown parser/validation error code (%lu)", static_cast<unsigned long>(type));
            break;
    }
}

namespace {

// Byte tables: counting slot of a base (A, C, G, N, T in either case; -1 for any other byte), its
// complement (N for anything but A, C, G and T), and the ASCII upper case of a byte.
struct BaseTables {
    std::array<int8_t, 256> slot{};
    std::array<char, 256> complement{};
    std::array<unsigned char, 256> upper{};
    BaseTables() {
        slot.fill(-1);
        complement.fill('N');
        const char bases[] = "ACGNT";
        const char complements[] = "TGCNA";
        for (int i = 0; i < 5; ++i) {
            const auto base = static_cast<unsigned char>(bases[i]);
            // Lower case is reached by adding 'a' - 'A' (32), so 'a' shares the slot and
            // complement of 'A'.
            slot[base] = slot[base + 'a' - 'A'] = static_cast<int8_t>(i);
            complement[base] = complement[base + 'a' - 'A'] = complements[i];
        }
        for (int c = 0; c < 256; ++c) {
            upper[c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        }
    }
};
const BaseTables BASE_TABLES;

}  // namespace

// Counts the table's bases case-insensitively and compares the largest count with ceil(size ×
// threshold). Example: 10 bases with threshold 0.75 give a limit of 8, so "AAAAAAAACG" (8 A)
// returns true. An empty sequence returns false; a threshold of zero gives limit 0 and true.
bool singleNucleotideFrequencyMaxGreaterThanEqualToThreshold(const std::string& sequence, double threshold) {
    if (sequence.empty()) {
        return false;
    }
    const auto limit = static_cast<uint64_t>(std::ceil(static_cast<double>(sequence.size()) * threshold));
    if (limit == 0) {
        return true;
    }
    // A count that reaches the limit at some base still does at the end: count every base (letters outside the
    // table go to a sixth, unread slot), then compare once.
    uint64_t counts[6] = {0, 0, 0, 0, 0, 0};
    for (const char c : sequence) {
        const int slot = BASE_TABLES.slot[static_cast<unsigned char>(c)];
        ++counts[slot >= 0 ? slot : 5];
    }
    // The sixth slot for other bytes is left out of the maximum, while N takes part like A, C, G
    // and T.
    return *std::max_element(counts, counts + 5) >= limit;
}

namespace {

// Writes into a caller-kept string so repeated calls reuse its storage; bytes other than A, C, G,
// T (either case) become N.
void reverseComplementInto(const std::string& sequence, std::string& result) {
    result.resize(sequence.size());
    for (size_t i = 0; i < sequence.size(); ++i) {
        result[i] = BASE_TABLES.complement[static_cast<unsigned char>(sequence[sequence.size() - 1 - i])];
    }
}

}  // namespace

std::string reverseComplement(const std::string& sequence) {
    std::string result;
    reverseComplementInto(sequence, result);
    return result;
}

// KMP failure table with table[0] = -1. table[m] holds the longest proper border of the whole
// pattern, so a search can continue after a full match. Example: "ABAB" gives -1, 0, -1, 0, 2.
void kmp_table(std::string_view pattern, std::vector<int64_t>& table) {
    const auto m = static_cast<int64_t>(pattern.size());
    table.assign(m + 1, 0);
    table[0] = -1;
    if (m == 0) {
        return;
    }
    int64_t pos = 1;
    int64_t cnd = 0;
    while (pos < m) {
        if (pattern[pos] == pattern[cnd]) {
            table[pos] = table[cnd];
        } else {
            table[pos] = cnd;
            while (cnd >= 0 && pattern[pos] != pattern[cnd]) {
                cnd = table[cnd];
            }
        }
        ++pos;
        ++cnd;
    }
    table[m] = cnd;
}

std::vector<std::pair<int64_t, int64_t>> kmp_strstr_mismatch(std::string_view text, std::string_view pattern,
                                                             uint64_t maxMismatches) {
    std::vector<int64_t> table;
    std::vector<std::pair<int64_t, int64_t>> hits;
    kmp_strstr_mismatch(text, pattern, maxMismatches, table, hits);
    return hits;
}

// Finds every alignment of the pattern with at most maxMismatches differing positions, as
// (mismatches, start) pairs sorted so the fewest mismatches come first, then the earliest start.
// It walks like KMP but counts mismatches in c. fi and fj remember the first mismatch of the
// current alignment and the table shift there. Example: text "ACGTACGA", pattern "ACGT" and one
// allowed mismatch give (0, 0) and (1, 4). Empty text or pattern gives no hits.
void kmp_strstr_mismatch(std::string_view text, std::string_view pattern, uint64_t maxMismatches,
                         std::vector<int64_t>& table, std::vector<std::pair<int64_t, int64_t>>& hits) {
    hits.clear();
    const auto n = static_cast<int64_t>(text.size());
    const auto m = static_cast<int64_t>(pattern.size());
    if (n == 0 || m == 0) {
        return;
    }
    const auto k = static_cast<int64_t>(maxMismatches);
    kmp_table(pattern, table);
    int64_t i = 0, j = 0, c = 0, fi = -1, fj = -1;
    // Counts the mismatches of the part of the pattern already aligned before text[i], i.e.
    // pattern[0, j) against text[i - j, i), remembering the first one for the fallback.
    auto recount = [&]() {
        c = 0;
        for (int64_t t = 0; t < j; ++t) {
            if (text[i - j + t] != pattern[t]) {
                if (c == 0) {
                    fi = i - j + t;
                    fj = table[t];
                }
                ++c;
            }
        }
    };
    while (i < n) {
        if (text[i] != pattern[j]) {
            if (c == 0) {
                fi = i;
                fj = table[j];
            }
            ++c;
            // With too many mismatches and no shift possible, the alignment restarts one past the
            // first mismatch. Otherwise the shifted prefix was matched only approximately, so its
            // mismatches must be counted again.
            if (c > k) {
                if (fj < 0) {
                    i = fi + 1;
                    j = 0;
                    c = 0;
                    continue;
                }
                // Restart from the first mismatch with the shifted alignment KMP gives there.
                j = fj;
                i = fi;
                recount();
                continue;
            }
        }
        if (j + 1 < m) {
            ++i;
            ++j;
            continue;
        }
        // A full alignment ends at i, so it started at i - j. The search then continues from the
        // whole-pattern border, so overlapping hits are also found.
        hits.emplace_back(c, i - j);
        ++i;
        j = table[m];
        if (i >= n) {
            break;
        }
        recount();
    }
    std::sort(hits.begin(), hits.end());
}

// Shannon entropy in bits of the byte distribution, with letters folded to upper case; -1 for no
// input. Example: "AaCC" gives 1.0 and "AAAA" gives 0. Counts are sorted in descending order and
// read from the end, so terms are added from the smallest count up.
double computeEntropy(uint64_t length, const char* characters) {
    if (length == 0 || characters == nullptr) {
        return -1.0;
    }
    std::array<uint64_t, 256> counts{};
    for (uint64_t i = 0; i < length; ++i) {
        ++counts[BASE_TABLES.upper[static_cast<unsigned char>(characters[i])]];
    }
    std::sort(counts.begin(), counts.end(), std::greater<>());
    double entropy = 0.0;
    const auto total = static_cast<double>(length);
    for (int index = 255; index >= 0; --index) {
        if (counts[index] == 0) {
            continue;
        }
        const double p = static_cast<double>(counts[index]) / total;
        entropy -= p * std::log2(p);
    }
    return entropy;
}

namespace {

// State of one overlap search over the three candidate kinds.
struct OverlapSearch {
    const std::string& r1;
    const std::string& rc;
    double acceptable;
    double best = 1.0;
    std::pair<int64_t, int64_t> result{0, -1};

    // Scores the aligned stretch; true when the search should stop with the current result.
    bool offer(int64_t s1, int64_t s2, int64_t len, std::pair<int64_t, int64_t> candidate) {
        // Stretches of length 0 or 1, or whose R1 part has under one bit of entropy (a single
        // repeated base, for example), are never taken.
        if (len <= 1 || computeEntropy(static_cast<uint64_t>(len), r1.data() + s1) < 1.0) {
            return false;
        }
        int64_t differences = 0;
        int64_t ns = 0;
        // Only the first len - 1 positions are compared. An N in R1 is removed from the
        // denominator, but a mismatch against it still counts. Example: 30 positions, one N and 3
        // differences give 3 / 29 ≈ 0.103.
        for (int64_t t = 0; t < len - 1; ++t) {
            if (r1[s1 + t] != rc[s2 + t]) {
                ++differences;
            }
            if (BASE_TABLES.upper[static_cast<unsigned char>(r1[s1 + t])] == 'N') {
                ++ns;
            }
        }
        const int64_t denominator = (len - 1) - ns;
        if (denominator <= 0) {
            return false;
        }
        const double ratio = static_cast<double>(differences) / static_cast<double>(denominator);
        // A strictly lower ratio replaces the result, so ties keep the earlier candidate. The
        // first ratio at or below acceptable ends the search at once; any other lower ratio
        // becomes the bar later candidates must beat.
        if (ratio < best) {
            result = candidate;
            if (ratio <= acceptable) {
                return true;
            }
            best = ratio;
        }
        return false;
    }
};

// Truncates: 20 bases at 0.12 allow 2 mismatches.
uint64_t allowedMismatches(uint64_t length, double fraction) {
    return static_cast<uint64_t>(static_cast<double>(length) * fraction);
}

}  // namespace

// Returns {0, -1} when R1 is shorter than overlapLength, when overlapLength is under 26, or when
// no hit scores. Searches run in the order 1, 2, 3, and their hits in sorted order, so an earlier
// kind wins any tie in ratio.
std::pair<int64_t, int64_t> overlapSequences(const std::string& r1, const std::string& r2, uint64_t overlapLength,
                                             uint64_t minimumOverlap, double maximumMismatch,
                                             double acceptableMismatch) {
    const auto l1 = static_cast<int64_t>(r1.size());
    const auto l2 = static_cast<int64_t>(r2.size());
    const auto L = static_cast<int64_t>(overlapLength);
    if (l1 < L || L < 26) {
        return {0, -1};
    }
    // Working space kept per thread: the search runs for every read pair.
    thread_local std::string rc;
    thread_local std::vector<int64_t> table;
    thread_local std::vector<std::pair<int64_t, int64_t>> hits;
    reverseComplementInto(r2, rc);
    const std::string_view r1View(r1);
    const std::string_view rcView(rc);
    OverlapSearch search{r1, rc, acceptableMismatch};
    // P bounds the length of the R1 head and end patterns and never exceeds R1's length.
    const int64_t P = std::min<int64_t>(static_cast<int64_t>(minimumOverlap), l1);

    // 1. R1 starts inside the tail of rc.
    const std::string_view head = r1View.substr(0, static_cast<size_t>(P));
    // Example: L = 50 and l2 = 90 give m = 49 and a tail rc[41, 90). A hit at 9 aligns R1 from
    // rc[50] over 40 bases, offered as {40, 0}.
    const int64_t m = std::min(L - 1, l2);
    const std::string_view tail = rcView.substr(static_cast<size_t>(l2 - m));
    kmp_strstr_mismatch(tail, head, allowedMismatches(head.size(), maximumMismatch), table, hits);
    for (const auto& [mismatches, pos] : hits) {
        const int64_t len = m - pos;
        if (search.offer(0, l2 - m + pos, len, {len, 0})) return search.result;
    }
    // 2. The end of the cell-label region inside rc.
    const std::string_view regionEnd = r1View.substr(static_cast<size_t>(L - 26), 26);
    const uint64_t k2 = allowedMismatches(static_cast<uint64_t>(std::min(L, l1 - L + 26)), maximumMismatch);
    kmp_strstr_mismatch(rcView, regionEnd, k2, table, hits);
    for (const auto& [mismatches, pos] : hits) {
        // Depending on where the 26 bases land in rc, either R1 starts inside rc or rc starts
        // inside R1. Example: L = 50, l1 = 100, l2 = 90 and a hit at 30 put r1[0] at rc[6] over 84
        // bases, as candidate {0, 34}.
        const std::pair<int64_t, int64_t> candidate{0, l2 - pos - 26};
        const bool stop = pos >= L - 26 ? search.offer(0, pos - (L - 26), std::min(l2 - pos + L - 26, l1), candidate)
                                        : search.offer(L - 26 - pos, 0, std::min(l1 - L + 26 + pos, l2), candidate);
        if (stop) return search.result;
    }
    // 3. The end of R1 inside the start of rc.
    const std::string_view r1End = r1View.substr(static_cast<size_t>(l1 - P));
    const std::string_view rcStart = rcView.substr(0, static_cast<size_t>(std::min(l1 - L + 25, l2)));
    kmp_strstr_mismatch(rcStart, r1End, allowedMismatches(r1End.size(), maximumMismatch), table, hits);
    for (const auto& [mismatches, pos] : hits) {
        // q is how many bases of R1's end overlap the start of rc. Example: l1 = 100, L = 50, l2 =
        // 90, P = 20 and a hit at 40 give q = 60; l1 - q = 40 is under L, so the candidate is {50,
        // 80}.
        const int64_t q = pos + P;
        const std::pair<int64_t, int64_t> candidate =
            l1 - q < L ? std::pair<int64_t, int64_t>{L, l2 - L + l1 - q} : std::pair<int64_t, int64_t>{q + L - l1, -1};
        if (search.offer(l1 - q, 0, q, candidate)) return search.result;
    }
    // Without an early stop, this is the lowest-ratio candidate seen, or {0, -1} when none scored.
    return search.result;
}

// Runs the overlap search on the sequence fields of a parsed pair.
std::pair<int64_t, int64_t> overlapReads(const klibpp::KSeq& r1, const klibpp::KSeq& r2, uint64_t overlapLength,
                                         uint64_t minimumOverlap, double maximumMismatch, double acceptableMismatch) {
    return overlapSequences(r1.seq, r2.seq, overlapLength, minimumOverlap, maximumMismatch, acceptableMismatch);
}

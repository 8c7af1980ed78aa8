#pragma once

// Distance rules of the cell-label lists, shared by the generator and the property test.

#include <algorithm>
#include <array>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace celllabels {

inline constexpr std::size_t LABEL_LENGTH = 9;
inline constexpr std::size_t LABELS_PER_LIST_A = 96;
inline constexpr std::size_t LABELS_PER_LIST_B = 384;

// Minimum pairwise distances within one list of a version.
struct DistanceRule {
    std::size_t minHamming;
    std::size_t minLevenshtein;
};
inline constexpr DistanceRule RULE_VERSION_A = {4, 2};
inline constexpr DistanceRule RULE_VERSION_B = {3, 3};

// The rules of one list: its size and distances, its order, and the entries fixed in place.
struct ListRules {
    const char* name;  // name of the list's array in the generated data
    char version;      // 'A' or 'B'
    unsigned segment;  // 1, 2 or 3
    std::size_t size;
    DistanceRule rule;
    bool descending;
    std::array<const char*, 3> fixedHead;  // labels 1, 2 and 3
    const char* fixedLast;
};

inline constexpr std::array<ListRules, 6> LIST_RULES = {{
    {"CELL_LABELS_1_VERSION_A",
     'A',
     1,
     LABELS_PER_LIST_A,
     RULE_VERSION_A,
     false,
     {"GTCGCTATA", "CTTGTACTA", "CTTCACATA"},
     "TGCGATCTA"},
    {"CELL_LABELS_2_VERSION_A",
     'A',
     2,
     LABELS_PER_LIST_A,
     RULE_VERSION_A,
     false,
     {"TACAGGATA", "CACCAGGTA", "TGTGAAGAA"},
     "CAACAACGG"},
    {"CELL_LABELS_3_VERSION_A",
     'A',
     3,
     LABELS_PER_LIST_A,
     RULE_VERSION_A,
     false,
     {"AAGCCTTCT", "ATCATTCTG", "CACAAGTAT"},
     "CATAGGTCA"},
    {"CELL_LABELS_1_VERSION_B",
     'B',
     1,
     LABELS_PER_LIST_B,
     RULE_VERSION_B,
     true,
     {"TGTGTTCGC", "TGTGGCGCC", "TGTCTAGCG"},
     "ACACTAATT"},
    {"CELL_LABELS_2_VERSION_B",
     'B',
     2,
     LABELS_PER_LIST_B,
     RULE_VERSION_B,
     true,
     {"TTGTGTTGT", "TTGTGGTAG", "TTGTGCGGA"},
     "ACACATTCT"},
    {"CELL_LABELS_3_VERSION_B",
     'B',
     3,
     LABELS_PER_LIST_B,
     RULE_VERSION_B,
     true,
     {"TTGTGGCTG", "TTGTGGAGT", "TTGTGCGAC"},
     "ACACACCTA"},
}};

inline std::size_t hammingDistance(std::string_view a, std::string_view b) {
    std::size_t distance = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) distance += a[i] != b[i];
    return distance;
}

inline std::size_t levenshteinDistance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1] ? 1u : 0u)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

inline bool isLabelText(std::string_view label) {
    return label.size() == LABEL_LENGTH &&
           std::all_of(label.begin(), label.end(), [](char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; });
}

inline bool keepsDistance(std::string_view a, std::string_view b, const DistanceRule& rule) {
    return hammingDistance(a, b) >= rule.minHamming && levenshteinDistance(a, b) >= rule.minLevenshtein;
}

// The first pair of labels of a list that breaks the rule, as positions; {0, 0} when every pair keeps it.
inline std::array<std::size_t, 2> firstPairBreakingRule(const std::vector<std::string>& list,
                                                        const DistanceRule& rule) {
    for (std::size_t i = 0; i < list.size(); ++i)
        for (std::size_t j = i + 1; j < list.size(); ++j)
            if (!keepsDistance(list[i], list[j], rule)) return {i, j};
    return {0, 0};
}

inline bool isStrictlyDescending(const std::vector<std::string>& list) {
    return std::adjacent_find(list.begin(), list.end(), std::less_equal<>()) == list.end();
}

// Whether a list keeps every rule of its ListRules: size, alphabet, distances, order, fixed entries.
inline bool keepsRules(const std::vector<std::string>& list, const ListRules& rules) {
    const auto pair = firstPairBreakingRule(list, rules.rule);
    return list.size() == rules.size && std::all_of(list.begin(), list.end(), isLabelText) && pair[0] == pair[1] &&
           (!rules.descending || isStrictlyDescending(list)) &&
           std::equal(rules.fixedHead.begin(), rules.fixedHead.end(), list.begin()) && list.back() == rules.fixedLast;
}

}  // namespace celllabels

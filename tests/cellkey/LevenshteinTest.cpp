/*
 * Checks Levenshtein::editOperations against fixed scripts and against a plain dynamic-programming
 * distance on random strings. It also checks that applying each script to the first string
 * rebuilds the second. Every operation carries a source position in the first string and a
 * destination position in the second.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "Levenshtein.h"

using Levenshtein::EditOperation;
using Levenshtein::EditType;

namespace {

struct Case {
    std::string first;
    std::string second;
    std::vector<EditOperation> expected;
};

// Rebuilds the second string from the first and the operations.
std::string apply(const std::string& first, const std::string& second, const std::vector<EditOperation>& ops) {
    std::string out;
    size_t i = 0;
    for (const auto& op : ops) {
        out += first.substr(i, op.sourcePosition - i);
        i = op.sourcePosition;
        if (op.type == EditType::SUBSTITUTE) out += second.at(op.destinationPosition), ++i;
        if (op.type == EditType::DELETE) ++i;
        if (op.type == EditType::INSERT) out += second.at(op.destinationPosition);
    }
    return out + first.substr(i);
}

// A full table with unit costs for insert, delete and substitute.
size_t referenceDistance(const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j)
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
    return d[a.size()][b.size()];
}

}  // namespace

// The fixed cases pin down tie-breaking. Removing one C of "ACCGT" is reported at source 2, and
// inserts into an empty string all sit at source 0 with rising destinations.
TEST(Levenshtein, ScriptsOfTheTable) {
    const std::vector<Case> cases = {
        {"ACGT", "ACGT", {}},
        {"", "", {}},
        {"ACGT", "AGGT", {{EditType::SUBSTITUTE, 1, 1}}},
        {"ACGT", "AGT", {{EditType::DELETE, 1, 1}}},
        {"ACGT", "ACCGT", {{EditType::INSERT, 2, 2}}},
        {"", "GT", {{EditType::INSERT, 0, 0}, {EditType::INSERT, 0, 1}}},
        {"GT", "", {{EditType::DELETE, 0, 0}, {EditType::DELETE, 1, 0}}},
        {"AC", "ACGT", {{EditType::INSERT, 2, 2}, {EditType::INSERT, 2, 3}}},
        {"ACCGT", "ACGT", {{EditType::DELETE, 2, 2}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Levenshtein::editOperations(c.first, c.second), c.expected) << c.first << " -> " << c.second;
    }
}

TEST(Levenshtein, CountIsTheDistanceAndTheScriptRebuildsTheSecondString) {
    std::mt19937 generator(7);
    const char* letters = "ACGN";
    for (int trial = 0; trial < 3000; ++trial) {
        // Lengths run from 0 to 13 over A, C, G and N, so empty strings and N both occur.
        std::string a(generator() % 14, 'A'), b(generator() % 14, 'A');
        for (char& c : a) c = letters[generator() % 4];
        for (char& c : b) c = letters[generator() % 4];
        const auto ops = Levenshtein::editOperations(a, b);
        ASSERT_EQ(ops.size(), referenceDistance(a, b)) << a << " -> " << b;
        ASSERT_EQ(Levenshtein::distance(a, b), ops.size()) << a << " -> " << b;
        ASSERT_EQ(apply(a, b, ops), b) << a << " -> " << b;
        // Sorted source positions are what apply relies on to rebuild the string.
        for (size_t k = 1; k < ops.size(); ++k) ASSERT_LE(ops[k - 1].sourcePosition, ops[k].sourcePosition);
    }
}

/*
 * Computes the Levenshtein edit operations and distance between an expected text and a read
 * window. editOperations strips the common prefix and suffix, fills a full cost matrix in a
 * per-thread buffer, and walks back from the bottom-right cell, writing operations from the end of
 * the result so they come out in ascending order. Positions are shifted by the prefix length so
 * they refer to the unstripped texts. distance strips the same way but keeps only one matrix row.
 */
#include "Levenshtein.h"

#include <algorithm>
#include <cstdint>

namespace Levenshtein {
namespace {

// The cost matrix is kept per thread and only grows, so repeated calls allocate nothing.
std::vector<uint64_t>& costMatrixBuffer() {
    thread_local std::vector<uint64_t> buffer;
    return buffer;
}

EditOperation makeOperation(EditType type, uint64_t source, uint64_t destination) {
    EditOperation op{};
    op.type = type;
    op.sourcePosition = source;
    op.destinationPosition = destination;
    return op;
}

// Handles one empty side: every character of second is inserted at source 0, or every character of
// first is deleted at destination 0; "" against "AC" gives INSERT(0,0) and INSERT(0,1).
std::vector<EditOperation> trivialOperations(std::string_view first, std::string_view second) {
    std::vector<EditOperation> ops;
    if (first.empty()) {
        ops.reserve(second.size());
        for (uint64_t k = 0; k < second.size(); ++k) ops.push_back(makeOperation(EditType::INSERT, 0, k));
    } else {
        ops.reserve(first.size());
        for (uint64_t k = 0; k < first.size(); ++k) ops.push_back(makeOperation(EditType::DELETE, k, 0));
    }
    return ops;
}

}  // namespace

std::vector<EditOperation> editOperations(std::string_view first, std::string_view second) {
    if (first.empty() && second.empty()) return {};
    if (first.empty() || second.empty()) return trivialOperations(first, second);
    if (first == second) return {};

    // p counts the stripped prefix and is added to every position later; the suffix needs no shift
    // because positions count from the start.
    uint64_t p = 0;
    while (!first.empty() && !second.empty() && first.front() == second.front()) {
        first.remove_prefix(1);
        second.remove_prefix(1);
        ++p;
    }
    while (!first.empty() && !second.empty() && first.back() == second.back()) {
        first.remove_suffix(1);
        second.remove_suffix(1);
    }

    const uint64_t m = first.size();
    const uint64_t n = second.size();
    const uint64_t columns = n + 1;
    std::vector<uint64_t>& matrix = costMatrixBuffer();
    if (matrix.size() < (m + 1) * columns) matrix.resize((m + 1) * columns);
    auto at = [&](uint64_t i, uint64_t j) -> uint64_t& { return matrix[i * columns + j]; };
    // at(i, j) is the distance between the first i characters of first and the first j of second,
    // with row 0 and column 0 costing j and i pure edits; every cell read later is written here,
    // so stale buffer contents do no harm.
    for (uint64_t j = 0; j <= n; ++j) at(0, j) = j;
    for (uint64_t i = 1; i <= m; ++i) {
        at(i, 0) = i;
        for (uint64_t j = 1; j <= n; ++j) {
            const uint64_t cost = first[i - 1] == second[j - 1] ? 0 : 1;
            at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
        }
    }

    const uint64_t distance = at(m, n);
    std::vector<EditOperation> ops(distance);
    uint64_t slot = distance;
    uint64_t i = m;
    uint64_t j = n;
    // direction records whether the last step was an insertion (-1) or a deletion (1), so the walk
    // extends runs of the same gap; it is 0 after a match or substitution.
    int direction = 0;
    auto insertion = [&]() {
        ops[--slot] = makeOperation(EditType::INSERT, i + p, j - 1 + p);
        --j;
        direction = -1;
    };
    auto deletion = [&]() {
        ops[--slot] = makeOperation(EditType::DELETE, i - 1 + p, j + p);
        --i;
        direction = 1;
    };
    // Each step moves to a neighbour whose cost explains the current cell, preferring to continue
    // a gap run, then a match, a substitution, an insertion and a deletion; every step but a match
    // fills one slot, so slot reaches 0 as the walk ends. For "ACGT" against "AGT", p is 1, the
    // stripped texts are "C" and "", and the single deletion gives DELETE(1,1).
    while (i != 0 || j != 0) {
        const uint64_t here = at(i, j);
        const bool leftStep = j > 0 && here == at(i, j - 1) + 1;
        const bool upStep = i > 0 && here == at(i - 1, j) + 1;
        if (direction == -1 && leftStep) {
            insertion();
        } else if (direction == 1 && upStep) {
            deletion();
        } else if (i > 0 && j > 0 && here == at(i - 1, j - 1) && first[i - 1] == second[j - 1]) {
            --i;
            --j;
            direction = 0;
        } else if (i > 0 && j > 0 && here == at(i - 1, j - 1) + 1) {
            ops[--slot] = makeOperation(EditType::SUBSTITUTE, i - 1 + p, j - 1 + p);
            --i;
            --j;
            direction = 0;
        } else if (leftStep) {
            // Reached with direction 0; also taken after a deletion run that cannot continue.
            insertion();
        } else {
            deletion();
        }
    }
    return ops;
}

uint64_t distance(std::string_view first, std::string_view second) {
    while (!first.empty() && !second.empty() && first.front() == second.front()) {
        first.remove_prefix(1);
        second.remove_prefix(1);
    }
    while (!first.empty() && !second.empty() && first.back() == second.back()) {
        first.remove_suffix(1);
        second.remove_suffix(1);
    }
    // After stripping, an empty side means the distance is the length of the other.
    if (first.empty() || second.empty()) return first.size() + second.size();
    // One row of the cost matrix, kept per thread.
    thread_local std::vector<uint64_t> row;
    row.resize(second.size() + 1);
    for (uint64_t j = 0; j <= second.size(); ++j) row[j] = j;
    for (uint64_t i = 1; i <= first.size(); ++i) {
        // diagonal carries the previous row's value at j-1 before it is overwritten, which is all
        // the full matrix would add.
        uint64_t diagonal = row[0];
        row[0] = i;
        for (uint64_t j = 1; j <= second.size(); ++j) {
            const uint64_t up = row[j];
            const uint64_t cost = first[i - 1] == second[j - 1] ? 0 : 1;
            row[j] = std::min({up + 1, row[j - 1] + 1, diagonal + cost});
            diagonal = up;
        }
    }
    return row[second.size()];
}

}  // namespace Levenshtein

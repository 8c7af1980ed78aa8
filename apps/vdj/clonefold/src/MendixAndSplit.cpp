/*
 * Splits one input file's reads into tasks and spreads them over the split sets.
 * mendix_and_split() reads the table, corrects UMIs per (cell, chain) group, then walks the groups
 * from largest to smallest, choosing a split for each, building a SplitTask and handing it to the
 * queue. SplitState carries the per-split read totals, the next read label and the split chosen
 * for each (cell, chain) across calls, so several files share one layout.
 */
#include <algorithm>
#include <chrono>
#include <string>

#include "clonefold/Clonefold.h"
#include "support/PackageLogger.h"
#include "support/PyText.h"

namespace clonefold {

SplitState::SplitState(int num_splits) {
    // Split labels run from 0 to num_splits - 1, each starting with no reads.
    for (int label = 0; label < num_splits; ++label) reads_per_split.emplace_back(static_cast<std::uint32_t>(label), 0);
}

namespace {

// Groups by read count, largest first; equal counts keep (cell, chain) order.
std::vector<const ReadGroup*> groups_by_size(const CorrectedTable& corrected) {
    std::vector<const ReadGroup*> groups;
    for (const ReadGroup& group : corrected.groups) groups.push_back(&group);
    // stable_sort keeps ties in the order of corrected.groups.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const ReadGroup* a, const ReadGroup* b) { return a->size() > b->size(); });
    return groups;
}

// A linear search by label, because the vector is reordered by total and a position no longer
// equals a label; an unknown label is a logic error.
std::int64_t& total_of(ReadsPerSplit& reads_per_split, std::uint32_t label) {
    for (auto& [split, total] : reads_per_split)
        if (split == label) return total;
    throw std::logic_error("No split read set " + std::to_string(label));
}

SplitTask make_task(const ChainReadTable& table, const CorrectedTable& corrected, const ReadGroup& group,
                    std::uint64_t first_label) {
    SplitTask task;
    task.is_single_read = group.size() == 1;
    task.cell_index = group.cell_index;
    task.chain_type = table.text(group.chain_type);
    // Each label is first_label plus the read's position in the corrected order, which keeps
    // labels distinct across files as next_label advances.
    task.reads.reserve(group.size());
    for (std::size_t at = group.begin; at < group.end; ++at) {
        const ChainRead& row = table.rows[corrected.order[at]];
        task.reads.push_back(SplitRead{first_label + at, table.text(corrected.corrected_umi[at]), table.text(row.seq),
                                       table.text(row.qual)});
    }
    return task;
}

std::size_t reads_without_text(const ChainReadTable& table, const CorrectedTable& corrected) {
    std::size_t count = 0;
    for (std::uint32_t row : corrected.order)
        if (table.rows[row].seq.length == 0 || table.rows[row].qual.length == 0) ++count;
    return count;
}

}  // namespace

void mendix_and_split(const std::string& input_file, SplitState& state, TaskQueue& queue, int num_splits) {
    // state must have been built with the same num_splits.
    if (num_splits < 1 || state.reads_per_split.size() != static_cast<std::size_t>(num_splits))
        throw std::invalid_argument("The number of split read sets must be at least 1, not " +
                                    std::to_string(num_splits));
    const ChainReadTable table = read_chain_read_table(input_file);
    if (table.rows.empty()) {
        support::log::info("    No reads in this file");
        return;
    }
    support::log::info("    Number of reads: " + std::to_string(table.rows.size()));
    support::log::info("    Applying Mendix");
    const CorrectedTable corrected = apply_mendix_to_subpopulation(table);
    // Counted only for the warning; fastq_text() skips such reads when writing.
    if (const std::size_t empty = reads_without_text(table, corrected))
        support::log::warning(std::to_string(empty) + " reads of " + input_file +
                              " have an empty sequence or quality and are left out of the split read sets");

    support::log::info("    Splitting into sets");
    const auto start = std::chrono::steady_clock::now();
    std::size_t group_count = 0;
    std::size_t repeated = 0;
    const auto splits = static_cast<std::size_t>(num_splits);
    for (const ReadGroup* group : groups_by_size(corrected)) {
        // Limits the tasks waiting on workers to kMaxUndeliveredTasks before another task is
        // built.
        queue.wait_while_undelivered_above(kMaxUndeliveredTasks);
        // Every num_splits groups the splits are re-sorted by total, smallest first, and the next
        // groups go round-robin in that order: totals {0: 10, 1: 4, 2: 7} give the order 1, 2, 0.
        // With groups taken largest first, this keeps totals close.
        if (group_count % splits == 0)
            std::stable_sort(state.reads_per_split.begin(), state.reads_per_split.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
        std::uint32_t curr_split = state.reads_per_split[group_count % splits].first;
        ++group_count;
        SplitTask task = make_task(table, corrected, *group, state.next_label);
        const auto [earlier, first_time] =
            state.written.try_emplace({group->cell_index, std::string(task.chain_type)}, curr_split);
        if (!first_time) {
            curr_split = earlier->second;
            task.append = true;
            ++repeated;
        }
        task.curr_split = curr_split;
        // The total counts every read of the group, including those without sequence or quality.
        total_of(state.reads_per_split, curr_split) += static_cast<std::int64_t>(group->size());
        queue.put(task);
    }
    queue.join();
    // Advances by the rows placed in groups; rows with an empty chain type have no position and
    // take no label.
    state.next_label += corrected.order.size();
    if (repeated > 0)
        support::log::warning(std::to_string(repeated) + " (cell, chain) groups of " + input_file +
                              " were already written from an earlier file; their reads are added to the same sets");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    support::log::info("    Created and wrote " + std::to_string(group_count) + " tasks, which took " +
                       support::repr_real(seconds) + " seconds");
}

}  // namespace clonefold

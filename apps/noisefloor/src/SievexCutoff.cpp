/*
 * Chooses a minimum read depth per molecule for one sample. Counts from all cells are pooled.
 * Shallow or sparse samples, and samples without single-read molecules, get minDepth 0. Otherwise
 * the mixture fit's cutoff sets the depth and a distribution plot is saved. Every outcome is a
 * dict of minDepth, status, and read, molecule and mean-depth totals.
 */
#include <cmath>
#include <filesystem>
#include <limits>
#include <numeric>

#include "noisefloor/Noisefloor.h"

namespace noisefloor {

namespace {

// Fewer non-singleton molecules than this count as low depth, whatever their mean.
constexpr std::size_t kMinNonSingletons = 20;

struct Totals {
    std::int64_t reads = 0;
    std::int64_t molecules = 0;
    double depth = std::numeric_limits<double>::quiet_NaN();  // mean of no molecule
};

Totals totals_of(const std::vector<std::int64_t>& counts) {
    Totals t;
    t.reads = std::accumulate(counts.begin(), counts.end(), std::int64_t{0});
    t.molecules = static_cast<std::int64_t>(counts.size());
    if (!counts.empty()) t.depth = static_cast<double>(t.reads) / static_cast<double>(counts.size());
    return t;
}

// The totals passed in decide what reads, molecules and depth describe: all molecules, the
// non-singletons or the kept ones.
support::Dict result(support::Value min_depth, const char* status, const Totals& totals) {
    return support::Dict{{"minDepth", std::move(min_depth)},
                         {"status", status},
                         {"reads", totals.reads},
                         {"molecules", totals.molecules},
                         {"depth", totals.depth}};
}

// Where the plots of `name` and `suffix` go, and the sample their names start with.
std::string sievex_folder() { return std::filesystem::absolute(SIEVEX_FOLDER).string(); }
std::string sievex_sample(const std::string& name, const std::string& suffix) { return name + "_" + suffix; }

// Compared as doubles because the threshold is 10 raised to a log-scale cutoff and is in general
// not whole.
std::vector<std::int64_t> at_least(const std::vector<std::int64_t>& counts, double threshold) {
    std::vector<std::int64_t> kept;
    for (std::int64_t c : counts)
        if (static_cast<double>(c) >= threshold) kept.push_back(c);
    return kept;
}

}  // namespace

support::Dict si_error_correction(const ValidCounters& valid_counters, const std::string& name,
                                  const std::string& suffix, const std::string& gene, double lowdepth,
                                  const FigureSink& draw) {
    std::vector<std::int64_t> mi_reads;
    // Cells are not told apart; only the pooled per-molecule counts are used.
    for (const auto& [cell, counts] : valid_counters) mi_reads.insert(mi_reads.end(), counts.begin(), counts.end());
    std::vector<std::int64_t> non_sig;
    for (std::int64_t c : mi_reads)
        if (c > 1) non_sig.push_back(c);
    const Totals raw = totals_of(mi_reads);
    const Totals non_singleton = totals_of(non_sig);

    // The mean of no molecule is NaN, which is never below lowdepth: the count decides then.
    if (non_singleton.depth < lowdepth || non_sig.size() < kMinNonSingletons) return result(0, "low_depth", raw);
    // Without single-read molecules there is no noise population to cut away, so every molecule
    // passes.
    if (std::find(mi_reads.begin(), mi_reads.end(), 1) == mi_reads.end()) return result(0, "pass", raw);

    const ModelAttributes model_attributes = sievex_reads_per_mol(mi_reads, SIEVEX_BINS);
    // A failed separation reports minDepth 2 with the non-singleton totals.
    if (!model_attributes.valid) return result(2, "separation_failed", non_singleton);

    // Example: a cutoff of 0.6 gives min_depth of about 3.98, so molecules with 4 or more reads
    // are kept.
    const double min_depth = std::pow(10.0, model_attributes.cutoff);
    const std::vector<std::int64_t> adj_reads = at_least(mi_reads, min_depth);
    const std::string outdir = sievex_folder();
    std::filesystem::create_directory(outdir);  // an existing folder is used as it is
    save_plot_counts_per_mol_distribution(mi_reads, outdir, sievex_sample(name, suffix), gene, model_attributes,
                                          SIEVEX_BINS, draw);
    // These totals cover only the molecules that meet min_depth.
    return result(min_depth, "pass", totals_of(adj_reads));
}

std::vector<std::string> sievex_plots_present(const std::string& name, const std::string& suffix) {
    return depth_plots_in(sievex_folder(), sievex_sample(name, suffix));
}

}  // namespace noisefloor

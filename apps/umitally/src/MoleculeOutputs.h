#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/Value.h"

namespace umitally {

struct OutputPaths {
    std::string molecule_table;
    std::string corrected_molecules;
    std::string cell_summary;
    std::string bioproduct_stats;
    std::string run_totals = "stats.json";
};
OutputPaths output_paths(const std::string& name, const std::string& suffix);

// Statistics of one bioproduct, as the bioproduct statistics file carries them.
struct BioproductStats {
    std::int64_t raw_reads = 0;
    std::int64_t raw_molecules = 0;
    double raw_seq_depth = 0;
    std::int64_t mendix_molecules = 0;
    std::int64_t mendix_reads_non_singleton = 0;
    std::int64_t mendix_molecules_non_singleton = 0;
    double mendix_seq_depth = 0;
    std::int64_t sievex_reads = 0;
    std::int64_t sievex_molecules = 0;
    support::Value sievex_min_depth = 0;  // the cut-off as returned: an integer or a real
    double sievex_seq_depth = 0;
    std::string sievex_status = "not_detected";
    bool sievex_applied = true;  // false: the four numeric Sievex fields are "-"

    support::Dict to_dict() const;
};

// Per cell and bioproduct: the six counters of a summary line.
struct CellSummary {
    std::int64_t raw_reads = 0;
    std::int64_t mendix_reads_non_singleton = 0;
    std::int64_t sievex_reads = 0;
    std::int64_t raw_molecules = 0;
    std::int64_t mendix_molecules = 0;
    std::int64_t sievex_molecules = 0;
};

// "cell,bioproduct,<six counters>"
std::string cell_summary_line(const std::string& cell, const std::string& bioproduct, const CellSummary& summary);

// One JSON object, one line without a final line feed: bioproducts in the given order.
std::string bioproduct_stats_json(const std::vector<std::pair<std::string, BioproductStats>>& stats);
std::string run_totals_json(std::int64_t total_molecules, std::int64_t molecules_corrected);

}  // namespace umitally

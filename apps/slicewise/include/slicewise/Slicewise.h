#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/Value.h"

// Cutting a large headerless CSV table into numbered chunks on a key column, and joining
// per-cell annotation tables while keeping the wanted cells. Tables are RFC 4180 records ending
// in "\r\n", fields quoted only when needed.
namespace slicewise {

// Cuts `csv_fp` into "<output_prefix>.csv.<n>" files. Consecutive rows with equal keys (field
// `on_field`, negative from the end) stay in one chunk; the next group starts a new chunk once the
// current one holds more than `target_size` bytes. Every chunk is a new file: a chunk path that
// already names a file (an earlier split's chunk) throws std::runtime_error naming it, since the
// rows would be mixed with that split's. A row without the key field throws std::out_of_range
// naming the file and line. On any failure the chunks of this call are removed. Returns the chunk
// paths in order.
std::vector<std::string> split_csv(const std::string& csv_fp, long on_field, std::uintmax_t target_size,
                                   const std::string& output_prefix, bool drop_last_column = false);

// The field names of a cell annotation row.
inline const std::vector<std::string> mol_annot_header = {"cell",     "gene",        "reads",      "sievex_reads",
                                                          "raw_mols", "mendix_mols", "sievex_mols"};

// Entries labelled by an index: the wanted cells are the index labels, whatever the entries are.
struct LabelledSeries {
    std::vector<support::Value> index;
    std::vector<support::Value> values;
};

// Writes the rows of the wanted cells of every table, in order, to a new file in the temporary
// folder and returns its absolute path. A wanted row of more than seven fields throws
// std::invalid_argument naming the file and line; on any failure the new file is removed.
std::string combine_cell_annot_csvs_and_drop_undesired_cells(const std::vector<std::string>& cell_annot_csvs,
                                                             const std::vector<std::string>& desired_cells);
std::string combine_cell_annot_csvs_and_drop_undesired_cells(const std::vector<std::string>& cell_annot_csvs,
                                                             const std::vector<long long>& desired_cells);
std::string combine_cell_annot_csvs_and_drop_undesired_cells(const std::vector<std::string>& cell_annot_csvs,
                                                             const LabelledSeries& desired_cells);

}  // namespace slicewise

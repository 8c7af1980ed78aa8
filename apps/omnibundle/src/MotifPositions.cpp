/*
 * Reads a tab-separated motif-position table and stores it as a frame under the motifs modality's
 * uns "motif_positions". motif_positions_table reads the file and resolves each motif_name and
 * peak text to its position among the motif and peak feature names. It turns chrom, start, end,
 * score and strand into typed columns; other columns keep their inferred type.
 * import_motif_positions logs the record count and the numbers of distinct motifs and peaks. Any
 * exception becomes an error log instead of propagating, and an empty table only warns and stores
 * nothing.
 */
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "omnibundle/Omnibundle.h"
#include "support/PackageLogger.h"

namespace omnibundle {

namespace {

using support::table::Kind;
using support::table::TypedColumn;

// Turns a zero-based data row into a one-based file line past one header line, so row 0 gives
// "path:2".
std::string at_line(const std::string& path, std::size_t row) { return path + ":" + std::to_string(row + 2); }

// A whole-number column within [low, high], as T.
template <typename T>
std::vector<T> whole_numbers(const TypedColumn& column, std::int64_t low, std::int64_t high, const std::string& path) {
    std::vector<T> out;
    for (std::size_t row = 0; row < column.size(); ++row) {
        if (column.kind != Kind::Int || column.missing[row])
            throw std::runtime_error(at_line(path, row) + ": " + column.name + " is not a whole number");
        const std::int64_t value = column.ints[row];
        if (value < low || value > high)
            throw std::runtime_error(at_line(path, row) + ": " + column.name + " " + std::to_string(value) +
                                     " lies outside " + std::to_string(low) + ".." + std::to_string(high));
        out.push_back(static_cast<T>(value));
    }
    return out;
}

// Int and Real columns both become float, and only a Text column throws, naming the file but no
// line.
std::vector<float> reals(const TypedColumn& column, const std::string& path) {
    if (column.kind == Kind::Text) throw std::runtime_error(path + ": " + column.name + " holds texts, not numbers");
    std::vector<float> out;
    for (std::size_t row = 0; row < column.size(); ++row)
        out.push_back(static_cast<float>(column.kind == Kind::Int ? column.ints[row] : column.reals[row]));
    return out;
}

// Maps each feature name to its position. A repeated name throws, so each name resolves to exactly
// one position.
std::unordered_map<std::string, std::size_t> index_of(const std::vector<std::string>& names, const char* what) {
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (!index.emplace(names[i], i).second)
            throw std::runtime_error("the " + std::string(what) + " feature " + names[i] + " is not unique");
    return index;
}

// Each row's text must be one of the indexed names, or it throws with its line. limit is the
// largest value T holds: with 70000 motifs and uint16_t, a name at position 65536 throws.
template <typename T>
std::vector<T> positions(const TypedColumn& column, const std::unordered_map<std::string, std::size_t>& index,
                         std::size_t limit, const std::string& path, const char* modality) {
    std::vector<T> out;
    for (std::size_t row = 0; row < column.size(); ++row) {
        const auto found = index.find(column.text_of(row));
        if (found == index.end())
            throw std::runtime_error(at_line(path, row) + ": " + column.text_of(row) + " is not a feature of the " +
                                     modality + " modality");
        if (found->second > limit)
            throw std::runtime_error(at_line(path, row) + ": the position " + std::to_string(found->second) + " of " +
                                     column.text_of(row) + " does not fit the stored index");
        out.push_back(static_cast<T>(found->second));
    }
    return out;
}

// The file is read as tab-separated with no label column, and motif_name and peak are both
// required.
Frame motif_positions_table(const AnnData& motifs, const AnnData& peaks, const std::string& path) {
    support::table::ReadOptions options;
    options.delimiter = '\t';
    options.label_column = false;
    const support::table::TypedTable table = support::table::read_table(path, options);
    const TypedColumn* motif_name = table.find("motif_name");
    const TypedColumn* peak = table.find("peak");
    if (!motif_name || !peak) throw std::runtime_error(path + " lacks the column motif_name or peak");
    Frame frame;
    // The frame index is the row numbers as text: "0", "1", and so on.
    for (std::size_t row = 0; row < table.rows(); ++row) frame.index.push_back(std::to_string(row));
    // An empty table returns before positions are resolved, so duplicate feature names go
    // unchecked in that case.
    if (frame.rows() == 0) return frame;
    const auto motif_idx =
        positions<std::uint16_t>(*motif_name, index_of(motifs.var.index, "motif"), UINT16_MAX, path, "motif");
    const auto peak_idx =
        positions<std::uint32_t>(*peak, index_of(peaks.var.index, "peaks"), UINT32_MAX, path, "peaks");
    // Remaining columns keep file order. motif_name and peak are not copied; their positions are
    // appended last as motif_idx and peak_idx.
    for (const TypedColumn& column : table.columns) {
        if (column.name == "motif_name" || column.name == "peak") continue;
        if (column.name == "chrom") {
            TextColumn names;
            for (std::size_t row = 0; row < column.size(); ++row) names.values.push_back(column.text_of(row));
            // Category codes are built from the chrom texts of the rows.
            frame.set_column("chrom", Categorical::from_texts(names));
        } else if (column.name == "start" || column.name == "end") {
            frame.set_column(column.name, whole_numbers<std::uint32_t>(column, 0, UINT32_MAX, path));
        } else if (column.name == "score") {
            frame.set_column(column.name, reals(column, path));
        } else if (column.name == "strand") {
            frame.set_column(column.name, whole_numbers<std::int8_t>(column, INT8_MIN, INT8_MAX, path));
        } else {
            // Columns not named above keep the type the table reader inferred.
            frame.set_column(column.name, column_data(column));
        }
    }
    frame.set_column("motif_idx", motif_idx);
    frame.set_column("peak_idx", peak_idx);
    return frame;
}

// The column must hold std::vector<T>. Otherwise std::get throws std::bad_variant_access, which
// the caller's catch turns into an error log.
template <typename T>
std::size_t distinct(const Frame& frame, const std::string& name) {
    const auto& values = std::get<std::vector<T>>(frame.find(name)->data);
    return std::set<T>(values.begin(), values.end()).size();
}

}  // namespace

void import_motif_positions(AnnData& motifs, const AnnData& peaks, const std::string& motif_positions_file) {
    try {
        Frame table = motif_positions_table(motifs, peaks, motif_positions_file);
        if (table.rows() == 0) {
            support::log::warning("Motif positions file is empty");
            return;
        }
        // The message is built before the move below, since table is emptied into uns.
        const std::string message = "Imported " + std::to_string(table.rows()) + " motif position records for " +
                                    std::to_string(distinct<std::uint16_t>(table, "motif_idx")) + " motifs across " +
                                    std::to_string(distinct<std::uint32_t>(table, "peak_idx")) + " peaks";
        motifs.uns.set("motif_positions", std::move(table));
        support::log::info(message);
    } catch (const std::exception& e) {
        support::log::error(std::string("Failed to import motif positions: ") + e.what());
    }
}

}  // namespace omnibundle

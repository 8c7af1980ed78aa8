/*
 * Builds, checks and reorders the per-cell table that cell calling runs on, and turns the called
 * labels into the text of the command's list. read_cell_table reads the file line by line and
 * splits each line into four fields. It parses the two counts and the FRiP, relates them with
 * check_row, refuses repeated labels, and then adds the row; every error names the file and line
 * through Place. check_cell_table applies, to a table from any source, the checks that calling
 * relies on. sort_by_sites_in_peaks rebuilds the table in a new row order with only its label and
 * input columns.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <stdexcept>
#include <unordered_map>

#include "nucleisift/Nucleisift.h"
#include "support/Csv.h"
#include "support/Files.h"
#include "support/PyText.h"

namespace nucleisift {

const char* cell_type_text(CellType type) { return type == CellType::Cells ? "Cells" : "Non cells"; }

// Appends to the label and all three input columns together, which keeps them the same length; the
// stage columns are left as they are.
void CellTable::add_row(std::string label, std::int32_t sites_in_peaks, float frip, std::int32_t fragment_count) {
    labels.push_back(std::move(label));
    transposase_sites_in_peaks.push_back(sites_in_peaks);
    fraction_transposase_sites_in_peaks.push_back(frip);
    fragments.push_back(fragment_count);
}

// The label column is not named. The three input columns always lead, then each stage column whose
// optional holds a value.
std::vector<std::string> CellTable::column_names() const {
    std::vector<std::string> names = {"transposase_sites_in_peaks", "fraction_transposase_sites_in_peaks", "fragments"};
    const auto add = [&](bool present, const char* name) {
        if (present) names.emplace_back(name);
    };
    add(log_counts.has_value(), "log_counts");
    add(is_landmark.has_value(), "is_landmark");
    add(cluster_FRiP.has_value(), "cluster_FRiP");
    add(cellCluster.has_value(), "cellCluster");
    add(cellCluster_gmm1.has_value(), "cellCluster_gmm1");
    add(cellCluster_gmm2.has_value(), "cellCluster_gmm2");
    add(I_include.has_value(), "I_include");
    add(cellCluster_refit.has_value(), "cellCluster_refit");
    add(cellType.has_value(), "cellType");
    return names;
}

void check_cell_table(const CellTable& table, const std::string& what) {
    const std::size_t n = table.size();
    // The lengths are checked first, because the loop below indexes every column by the label's
    // position.
    if (table.transposase_sites_in_peaks.size() != n || table.fraction_transposase_sites_in_peaks.size() != n ||
        table.fragments.size() != n)
        throw std::invalid_argument(what + ": the input columns do not have one value per cell label");
    // Keys are views into table.labels, which stay in place while the map lives because the table
    // is const here.
    std::unordered_map<std::string_view, std::size_t> seen;
    seen.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Rows are numbered from 1, and the checks run row by row, so the first faulty row is the
        // one reported.
        const std::string row = what + ": row " + std::to_string(i + 1) + " (" + table.labels[i] + ")";
        if (table.transposase_sites_in_peaks[i] < 0 || table.fragments[i] < 0)
            throw std::invalid_argument(row + " has a negative count");
        if (!std::isfinite(table.fraction_transposase_sites_in_peaks[i]))
            throw std::invalid_argument(row + " has a fraction of transposase sites in peaks that is not a number (" +
                                        support::repr_float32(table.fraction_transposase_sites_in_peaks[i]) + ")");
        // On a repeat the map keeps the first row, so the message names where the label first
        // appeared.
        const auto [it, fresh] = seen.emplace(table.labels[i], i);
        if (!fresh)
            throw std::invalid_argument(what + ": cell label '" + table.labels[i] + "' is repeated in rows " +
                                        std::to_string(it->second + 1) + " and " + std::to_string(i + 1));
    }
}

namespace {

// Where a fault lies: "<path>: line <n>", made only when a fault is reported.
struct Place {
    // Refers to the caller's path, so a Place must not outlive it.
    const std::string& path;
    std::size_t line;
    std::string text() const { return path + ": line " + std::to_string(line); }
};

// Parsed as 64-bit so a value too large for 32 bits gets its own message: 3000000000 is out of
// range, while a value past 64 bits fails from_chars as not a whole number. from_chars accepts no
// '+' or blanks, so ' 5' and '+5' are refused, and '-5' parses and is then refused as negative.
std::int32_t parse_count(const std::string& field, const Place& where, const char* name) {
    std::int64_t value = 0;
    const char* end = field.data() + field.size();
    const auto [ptr, ec] = std::from_chars(field.data(), end, value);
    if (field.empty() || ec != std::errc() || ptr != end)
        throw std::invalid_argument(where.text() + ": " + name + " '" + field + "' is not a whole number");
    if (value < 0) throw std::invalid_argument(where.text() + ": " + name + " " + field + " is negative");
    if (value > INT32_MAX) throw std::invalid_argument(where.text() + ": " + name + " " + field + " is out of range");
    return static_cast<std::int32_t>(value);
}

// A finite real in the C locale's notation (leading blanks and a '+' allowed, as before); an empty
// field, "nan" and "inf" are refused.
float parse_frip(const std::string& field, const Place& where, const std::string& label) {
    float value = 0;
    const char* begin = field.data();
    const char* end = field.data() + field.size();
    while (begin != end && (*begin == ' ' || *begin == '\t')) ++begin;
    // A '+' is dropped only when something other than '-' follows it: '+0.5' gives 0.5, while '+'
    // alone and '+-0.5' reach from_chars with the '+' and fail.
    if (begin != end && *begin == '+' && end - begin > 1 && begin[1] != '-') ++begin;
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    const std::string what = ": fraction of transposase sites in peaks '" + field + "' of cell label '" + label + "'";
    if (begin == end || ec == std::errc::invalid_argument || ptr != end)
        throw std::invalid_argument(where.text() + what + " is not a number");
    // from_chars reads 'nan' and 'inf' as values, and they are refused here; '1e50' overflows a
    // float and is refused the same way.
    if (ec == std::errc::result_out_of_range || !std::isfinite(value))
        throw std::invalid_argument(where.text() + what + " is not a finite number");
    return value;
}

// Splits a line at commas; a line with a quote goes through the CSV parser.
void split_fields(const std::string& line, std::vector<std::string>& fields, const Place& where) {
    // A quoted field may hold a comma, so such a line needs the full CSV parser; its errors are
    // rethrown with the file and line.
    if (line.find('"') != std::string::npos) {
        try {
            fields = support::csv::parse_line(line);
        } catch (const std::invalid_argument& error) {
            throw std::invalid_argument(where.text() + ": " + error.what());
        }
        return;
    }
    // Plain split: 'c1,10,0.25,20' gives four fields, 'a,,b' an empty middle field, and a trailing
    // comma an empty last field, which the field count check then sees.
    fields.clear();
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = line.find(',', start);
        fields.emplace_back(line, start, comma == std::string::npos ? std::string::npos : comma - start);
        if (comma == std::string::npos) return;
        start = comma + 1;
    }
}

// The per-cell file holds, per cell label, its transposase sites in peaks, their fraction of all
// sites (two per fragment), and its fragments. A row that cannot be such a count (swapped columns,
// a FRiP of another table) is refused rather than called. The fraction may have been written
// rounded: to three decimals or more it is taken (half a unit of the third decimal, and a few
// steps of single precision at 1).
constexpr double kFripTolerance = 5e-4 + 1e-6;

void check_row(const std::string& label, std::int32_t sites, float frip, std::int32_t fragment_count,
               const Place& where) {
    if (label.empty()) throw std::invalid_argument(where.text() + ": the cell label is empty");
    const auto row = [&] { return where.text() + ": cell label '" + label + "'"; };
    // Counted in 64 bits because twice a fragment count near INT32_MAX would overflow 32 bits.
    const auto all_sites = 2 * static_cast<std::int64_t>(fragment_count);
    if (sites > all_sites)
        throw std::invalid_argument(row() + " has " + std::to_string(sites) +
                                    " transposase sites in peaks, more than twice its " +
                                    std::to_string(fragment_count) + " fragments");
    // Written as a negation so that a NaN, which fails both comparisons, is refused as well.
    if (!(frip >= 0 && frip <= 1))
        throw std::invalid_argument(row() + " has a fraction of transposase sites in peaks of " +
                                    support::repr_float32(frip) + ", outside [0, 1]");
    // With no fragments the sites must already be 0, so the expected fraction is 0. For 30 sites
    // and 40 fragments it is 30/80 = 0.375: a written 0.375 passes, while 0.38 is 0.005 off and is
    // refused.
    const double expected = all_sites == 0 ? 0.0 : static_cast<double>(sites) / static_cast<double>(all_sites);
    if (std::fabs(static_cast<double>(frip) - expected) > kFripTolerance)
        throw std::invalid_argument(row() + " has a fraction of transposase sites in peaks of " +
                                    support::repr_float32(frip) + ", but its " + std::to_string(sites) +
                                    " sites in peaks of " + std::to_string(all_sites) + " sites make " +
                                    support::repr_float32(static_cast<float>(expected)));
}

}  // namespace

CellTable read_cell_table(const std::string& path) {
    std::ifstream in(path);
    // A file that cannot be opened is a runtime_error, unlike faulty content, which is an
    // invalid_argument.
    if (!in) throw std::runtime_error("cannot read " + path);
    CellTable table;
    std::unordered_map<std::string, std::size_t> first_line;
    // Capacity only; the map grows past it for larger files.
    first_line.reserve(1 << 16);
    std::string line;
    std::vector<std::string> fields;
    std::size_t line_number = 0;
    while (std::getline(in, line)) {
        ++line_number;
        // A trailing carriage return is removed so CRLF line endings read the same. Blank lines
        // are skipped but still counted, so reported line numbers match the file.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const Place where{path, line_number};
        split_fields(line, fields, where);
        // There is no header line; a header of four names fails at parse_count.
        if (fields.size() != 4)
            throw std::invalid_argument(where.text() + ": expected 4 fields, found " + std::to_string(fields.size()));
        // Both counts and the FRiP must parse before check_row relates them; the label's emptiness
        // and repetition are checked only after.
        const std::int32_t sites = parse_count(fields[1], where, "transposase sites in peaks");
        const float frip = parse_frip(fields[2], where, fields[0]);
        const std::int32_t fragment_count = parse_count(fields[3], where, "fragments");
        check_row(fields[0], sites, frip, fragment_count, where);
        // The map keeps its own copy of the label, so the label can then be moved into the table.
        const auto [it, fresh] = first_line.emplace(fields[0], line_number);
        if (!fresh)
            throw std::invalid_argument(path + ": cell label '" + fields[0] + "' is repeated on lines " +
                                        std::to_string(it->second) + " and " + std::to_string(line_number));
        table.add_row(std::move(fields[0]), sites, frip, fragment_count);
    }
    // getline stops both at end of file and on a read failure; bad() tells the two apart.
    if (in.bad()) throw std::runtime_error("error while reading " + path);
    return table;
}

std::string called_cells_text(const std::vector<std::string>& called) {
    std::string text;
    // Each label, the last one included, ends in a newline; no labels give empty text.
    for (const std::string& label : called) text += label + "\n";
    return text;
}

void sort_by_sites_in_peaks(CellTable& table) {
    std::vector<std::size_t> order(table.size());
    std::iota(order.begin(), order.end(), 0);
    // A stable sort keeps file order among rows with equal counts.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return table.transposase_sites_in_peaks[a] > table.transposase_sites_in_peaks[b];
    });
    // Only the label and the three input columns are carried over, so any stage column present
    // before is dropped. Labels are moved out of the old table, which is then replaced.
    CellTable sorted;
    sorted.labels.reserve(order.size());
    for (std::size_t i : order)
        sorted.add_row(std::move(table.labels[i]), table.transposase_sites_in_peaks[i],
                       table.fraction_transposase_sites_in_peaks[i], table.fragments[i]);
    table = std::move(sorted);
}

}  // namespace nucleisift

/*
 * Builds the run summary from the per-cell summaries, the read quality metrics JSON, one row of
 * the sequencing metrics CSV and the saturation table. summarize_run picks the cells, adds up
 * their reads, molecules and genes, and takes medians. It reads the total, labelled and
 * gene-assigned read pairs and adds warnings when the shares look low. summary_text then lays the
 * resulting dictionary out as fixed text lines. Every reader throws std::runtime_error naming the
 * file when a member, column, row or number it needs is missing, so no partial summary is
 * returned.
 */
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "runreport/Runreport.h"
#include "stats/Percentile.h"
#include "support/Csv.h"
#include "support/GzipLines.h"
#include "support/PyText.h"

namespace runreport {

namespace {

// A real number is truncated toward zero by the cast, so 12.7 gives 12.
std::int64_t integer_member(const support::Value& object, const std::string& key, const std::string& path) {
    if (!object.is_dict() || !object.as_dict().contains(key))
        throw std::runtime_error(path + ": no member \"" + key + "\"");
    const support::Value& value = object.as_dict().at(key);
    if (!value.is_number()) throw std::runtime_error(path + ": \"" + key + "\" is not a number");
    return value.is_int() ? value.as_int() : static_cast<std::int64_t>(value.as_real());
}

// Follows "Read Quality Metrics", then "Combined_stats", then "Total number of reads", and throws
// at the first level that is missing.
std::int64_t total_read_pairs(const std::string& path) {
    const support::Value metrics = support::json_load_file(path);
    const std::string section = "Read Quality Metrics";
    if (!metrics.is_dict() || !metrics.as_dict().contains(section))
        throw std::runtime_error(path + ": no member \"" + section + "\"");
    const support::Value& libraries = metrics.as_dict().at(section);
    if (!libraries.is_dict() || !libraries.as_dict().contains("Combined_stats"))
        throw std::runtime_error(path + ": no member \"Combined_stats\" in \"" + section + "\"");
    return integer_member(libraries.as_dict().at("Combined_stats"), "Total number of reads", path);
}

// std::stoll throws invalid_argument or out_of_range, which both derive from logic_error, so empty
// text, text with trailing characters such as "12x", overflow and negatives (thrown here as
// invalid_argument) all end in one runtime_error naming the column.
std::int64_t count_of(const std::unordered_map<std::string, std::string>& row, const std::string& column,
                      const std::string& path) {
    const auto found = row.find(column);
    if (found == row.end()) throw std::runtime_error(path + ": no column " + column);
    try {
        std::size_t used = 0;
        const long long value = std::stoll(found->second, &used);
        if (used != found->second.size() || value < 0) throw std::invalid_argument(found->second);
        return value;
    } catch (const std::logic_error&) {
        throw std::runtime_error(path + ": column " + column + " holds '" + found->second + "', not a count");
    }
}

// Figures that point at a wrong reference or a wrong bead edition: the run succeeds, and says so.
support::List warnings_for(std::int64_t total, std::int64_t labelled, std::int64_t assigned) {
    support::List warnings;
    // A total of zero or below gives no warnings, which also keeps percent from dividing by zero.
    if (total <= 0) return warnings;
    // Share of the total in percent, rounded to two places: 300 of 1000 gives 30.
    const auto percent = [total](std::int64_t count) {
        return support::repr_real(
            support::py_round(100.0 * static_cast<double>(count) / static_cast<double>(total), 2));
    };
    // Strictly under half: with a total of 1000, 499 labelled pairs warn and 500 do not.
    if (static_cast<double>(labelled) < 0.5 * static_cast<double>(total))
        warnings.emplace_back("WARNING: only " + percent(labelled) +
                              " % of the read pairs carry a cell label (under 50 %): the bead edition of the lanes, "
                              "or which lane is R1 and which R2, may be wrong");
    // Strictly under a tenth: with a total of 1000, 99 assigned pairs warn and 100 do not.
    if (static_cast<double>(assigned) < 0.1 * static_cast<double>(total))
        warnings.emplace_back("WARNING: only " + percent(assigned) +
                              " % of the read pairs were assigned to genes (under 10 %): the genome or the GTF "
                              "may not be those of the sample's species");
    return warnings;
}

// No cells gives 0.0 rather than passing an empty list to the percentile.
double median(std::vector<double> values) { return values.empty() ? 0.0 : stats::percentile(std::move(values), 50); }

support::Value rounded(double value) { return support::py_round(value, 2); }

}  // namespace

// Looks for the first line that is exactly "#<section>#", takes the next line as the header, and
// reads rows up to a blank line or the next line starting with '#'. It returns the first row whose
// field count matches the header and whose last field is the library, mapped from column name to
// field. Only the first such section is searched, and anything else ends in the error below.
std::unordered_map<std::string, std::string> seq_metrics_row(const std::string& path, const std::string& section,
                                                             const std::string& library) {
    support::LineReader lines(path);
    std::string line;
    const std::string tag = "#" + section + "#";
    while (lines.next(line)) {
        if (line != tag) continue;
        std::vector<std::string> header;
        // A tag on the last line, with no header after it, falls through to the error.
        if (!lines.next(line)) break;
        header = support::csv::parse_line(line);
        while (lines.next(line) && !line.empty() && line.front() != '#') {
            const std::vector<std::string> fields = support::csv::parse_line(line);
            if (fields.size() != header.size() || fields.back() != library) continue;
            std::unordered_map<std::string, std::string> row;
            for (std::size_t i = 0; i < header.size(); ++i) row[header[i]] = fields[i];
            return row;
        }
        break;
    }
    throw std::runtime_error(path + ": no " + library + " row in section " + tag);
}

// The first line must begin with the "biop_type" and "ds_frac" columns, and every row must have
// six tab-separated fields. It returns the fifth field of the first row whose second field matches
// the fraction, whatever that row's biop_type.
double saturation_at(const std::string& path, double fraction) {
    support::LineReader lines(path);
    std::string line;
    if (!lines.next(line) || line.rfind("biop_type\tds_frac\t", 0) != 0)
        throw std::runtime_error(path + ": not a saturation table");
    while (lines.next(line)) {
        const std::vector<std::string> fields = support::csv::parse_line(line, '\t');
        if (fields.size() != 6)
            throw std::runtime_error(path + ", line " + std::to_string(lines.line_number()) +
                                     ": expected 6 tab-separated fields");
        try {
            // Compared within 1e-9 rather than exactly, so "0.9" and "0.900" both match; std::stod
            // reads only a leading number, and it parses the fifth field only for the matching
            // row.
            if (std::abs(std::stod(fields[1]) - fraction) < 1e-9) return std::stod(fields[4]);
        } catch (const std::logic_error&) {
            throw std::runtime_error(path + ", line " + std::to_string(lines.line_number()) + ": not a number");
        }
    }
    throw std::runtime_error(path + ": no row for the fraction " + support::repr_real(fraction));
}

// Every input is read before the dictionary is built, so a failure in any reader throws and
// returns nothing.
support::Dict summarize_run(const SummaryInputs& inputs) {
    CellTally tally;
    add_cell_summaries(inputs.cell_summaries, tally);
    const std::vector<std::string> cells = pick_cells(tally, inputs.min_cell_molecules);
    std::int64_t reads_in_cells = 0;
    std::int64_t molecules_in_cells = 0;
    std::vector<double> molecules_per_cell;
    std::vector<double> genes_per_cell;
    // The cells come from the tally, so at() always finds them, and they are summed in the order
    // pick_cells sorted them.
    for (const std::string& cell : cells) {
        const CellTotals& totals = tally.at(cell);
        reads_in_cells += totals.reads;
        molecules_in_cells += totals.molecules;
        molecules_per_cell.push_back(static_cast<double>(totals.molecules));
        genes_per_cell.push_back(static_cast<double>(totals.genes));
    }
    // The sequencing section's "Combined_stats" row supplies both the labelled and the
    // gene-assigned counts.
    const auto sequencing = seq_metrics_row(inputs.seq_metrics, "Sequencing", "Combined_stats");
    const double cell_count = static_cast<double>(cells.size());

    support::List outputs;
    std::vector<std::string> names;
    // Only file names are listed, sorted, so the summary does not depend on the folders or the
    // order the outputs were given in.
    for (const std::string& path : inputs.main_outputs) names.push_back(std::filesystem::path(path).filename());
    std::sort(names.begin(), names.end());
    for (std::string& name : names) outputs.emplace_back(std::move(name));

    const std::int64_t total = total_read_pairs(inputs.quality_metrics);
    const std::int64_t labelled = count_of(sequencing, "Cellular_Reads", inputs.seq_metrics);
    const std::int64_t assigned = count_of(sequencing, "Useful_Reads", inputs.seq_metrics);
    return support::Dict{
        {"read_pairs", support::Dict{{"total", total}, {"with_cell_label", labelled}, {"assigned_to_genes", assigned}}},
        {"min_cell_molecules", inputs.min_cell_molecules},
        {"cells", static_cast<std::int64_t>(cells.size())},
        {"molecules_in_cells", molecules_in_cells},
        {"reads_in_cells", reads_in_cells},
        {"mean_reads_per_cell", rounded(cells.empty() ? 0.0 : static_cast<double>(reads_in_cells) / cell_count)},
        {"median_molecules_per_cell", rounded(median(molecules_per_cell))},
        {"median_genes_per_cell", rounded(median(genes_per_cell))},
        {"sequencing_saturation_at_0.9", rounded(saturation_at(inputs.saturation, 0.9))},
        {"outputs", std::move(outputs)},
        {"warnings", warnings_for(total, labelled, assigned)}};
}

std::string summary_text(const support::Dict& summary) {
    const support::Dict& pairs = summary.at("read_pairs").as_dict();
    std::ostringstream text;
    text << "Read pairs:                 " << pairs.at("total").as_int() << "\n"
         << "  with a cell label:        " << pairs.at("with_cell_label").as_int() << "\n"
         << "  assigned to genes:        " << pairs.at("assigned_to_genes").as_int() << "\n"
         << "Cell labels with >= " << summary.at("min_cell_molecules").as_int()
         << " molecules: " << summary.at("cells").as_int() << "\n"
         << "  molecules in them:        " << summary.at("molecules_in_cells").as_int() << "\n"
         << "  mean reads per cell:      " << support::py_str(summary.at("mean_reads_per_cell")) << "\n"
         << "  median molecules per cell: " << support::py_str(summary.at("median_molecules_per_cell")) << "\n"
         << "  median genes per cell:    " << support::py_str(summary.at("median_genes_per_cell")) << "\n"
         << "Sequencing saturation at 0.9 of the reads: " << support::py_str(summary.at("sequencing_saturation_at_0.9"))
         << " %\n";
    if (summary.contains("warnings"))
        for (const support::Value& warning : summary.at("warnings").as_list()) text << warning.as_text() << "\n";
    return text.str();
}

}  // namespace runreport

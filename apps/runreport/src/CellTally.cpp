#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <stdexcept>

#include "runreport/Runreport.h"
#include "support/Files.h"
#include "support/GzipLines.h"
#include "support/PyText.h"

namespace runreport {

namespace {

constexpr std::size_t kCounterFields = 6;
constexpr std::size_t kCorrectedMoleculesField = 4;  // among the counters

std::int64_t parse_count(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0)
        throw std::invalid_argument("not a count: '" + std::string(text) + "'");
    return value;
}

// Cell label and the six counters of one row; the bioproduct between them is not needed.
void add_row(std::string_view line, CellTally& tally) {
    const std::size_t first_comma = line.find(',');
    if (first_comma == 0 || first_comma == std::string_view::npos) throw std::invalid_argument("no cell label");
    std::int64_t counters[kCounterFields];
    std::size_t end = line.size();
    for (std::size_t k = kCounterFields; k-- > 0;) {
        const std::size_t comma = line.rfind(',', end - 1);
        if (end == 0 || comma == std::string_view::npos || comma <= first_comma)
            throw std::invalid_argument("fewer than 8 fields");
        counters[k] = parse_count(line.substr(comma + 1, end - comma - 1));
        end = comma;
    }
    const std::string_view cell = line.substr(0, first_comma);
    parse_count(cell);
    CellTotals& totals = tally[std::string(cell)];
    totals.reads += counters[0];
    totals.molecules += counters[kCorrectedMoleculesField];
    if (counters[kCorrectedMoleculesField] > 0) ++totals.genes;
}

// Refuses an empty list, an empty name and a file given twice (by one name or two), which would
// count its cells twice.
void check_summary_list(const std::vector<std::string>& paths) {
    if (paths.empty()) throw std::invalid_argument("no per-cell summary given (--cell-summaries is empty)");
    std::map<std::pair<dev_t, ino_t>, std::string> seen;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        if (path.empty())
            throw std::invalid_argument("the list of per-cell summaries holds an empty name (item " +
                                        std::to_string(i + 1) + " of " + std::to_string(paths.size()) + ")");
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            throw std::runtime_error("cannot open " + path + ": " + support::errno_text(errno));
        const auto [at, fresh] = seen.emplace(std::make_pair(st.st_dev, st.st_ino), path);
        if (!fresh)
            throw std::invalid_argument("the per-cell summary " + path + " is given twice" +
                                        (at->second == path ? "" : " (also as " + at->second + ")") +
                                        ": its cells would be counted twice");
    }
}

}  // namespace

void add_cell_summaries(const std::vector<std::string>& paths, CellTally& tally) {
    check_summary_list(paths);
    for (const std::string& path : paths) {
        support::LineReader lines(path);
        std::string line;
        while (lines.next(line)) {
            if (line.empty()) continue;
            try {
                add_row(line, tally);
            } catch (const std::invalid_argument& error) {
                throw std::runtime_error(path + ", line " + std::to_string(lines.line_number()) +
                                         ": malformed per-cell summary row (" + error.what() + ")");
            }
        }
    }
}

std::vector<std::string> pick_cells(const CellTally& tally, std::int64_t min_molecules) {
    std::vector<std::string> cells;
    for (const auto& [cell, totals] : tally)
        if (totals.molecules >= min_molecules) cells.push_back(cell);
    std::sort(cells.begin(), cells.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return cells;
}

std::string putative_cells_json(const std::vector<std::string>& cells) {
    support::List labels;
    labels.reserve(cells.size());
    for (const std::string& cell : cells) labels.emplace_back(parse_count(cell));
    return support::json_dumps(support::Dict{{"Filtered", std::move(labels)}});
}

}  // namespace runreport

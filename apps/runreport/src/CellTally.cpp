#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <stdexcept>
#include <unordered_set>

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

// One row: cell label, bioproduct and the six counters.
struct Row {
    std::string_view cell;
    std::string_view bioproduct;
    std::int64_t counters[kCounterFields] = {};
};

// The bioproduct lies between the first comma and the six counters: it may hold commas itself.
Row parse_row(std::string_view line) {
    Row row;
    const std::size_t first_comma = line.find(',');
    if (first_comma == 0 || first_comma == std::string_view::npos) throw std::invalid_argument("no cell label");
    std::size_t end = line.size();
    for (std::size_t k = kCounterFields; k-- > 0;) {
        const std::size_t comma = line.rfind(',', end - 1);
        if (end == 0 || comma == std::string_view::npos || comma <= first_comma)
            throw std::invalid_argument("fewer than 8 fields");
        row.counters[k] = parse_count(line.substr(comma + 1, end - comma - 1));
        end = comma;
    }
    row.cell = line.substr(0, first_comma);
    parse_count(row.cell);
    row.bioproduct = line.substr(first_comma + 1, end - first_comma - 1);
    return row;
}

void add_row(const Row& row, CellTally& tally) {
    CellTotals& totals = tally[std::string(row.cell)];
    totals.reads += row.counters[0];
    totals.molecules += row.counters[kCorrectedMoleculesField];
    if (row.counters[kCorrectedMoleculesField] > 0) ++totals.genes;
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

// Hands each row of a part (its non-empty lines) and its line number to `take`; a malformed row
// fails naming the file and line.
template <typename Take>
void for_each_row(const std::string& path, Take&& take) {
    support::LineReader lines(path);
    std::string line;
    while (lines.next(line)) {
        if (line.empty()) continue;
        Row row;
        try {
            row = parse_row(line);
        } catch (const std::invalid_argument& error) {
            throw std::runtime_error(path + ", line " + std::to_string(lines.line_number()) +
                                     ": malformed per-cell summary row (" + error.what() + ")");
        }
        take(row, lines.line_number());
    }
}

// The part each bioproduct was first met in, and the bioproducts met in more than one part. Parts
// hold the valid reads of disjoint sets of bioproducts, so only a mistake puts one in two parts;
// only those need their cells kept.
class BioproductParts {
public:
    void add(std::string_view bioproduct, std::size_t part) {
        const auto [at, fresh] = first_part_.try_emplace(std::string(bioproduct), part);
        if (!fresh && at->second != part) shared_.insert(at->first);
    }
    const std::unordered_set<std::string>& shared() const { return shared_; }

private:
    std::unordered_map<std::string, std::size_t> first_part_;
    std::unordered_set<std::string> shared_;
};

}  // namespace

void add_cell_summaries(const std::vector<std::string>& paths, CellTally& tally) {
    check_summary_list(paths);
    BioproductParts parts;
    for (std::size_t part = 0; part < paths.size(); ++part)
        for_each_row(paths[part], [&](const Row& row, std::size_t) {
            add_row(row, tally);
            parts.add(row.bioproduct, part);
        });
    if (parts.shared().empty()) return;
    // A bioproduct in several parts: its cells must not meet again in another part.
    std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> first_seen;  // cell,bioproduct -> part, line
    for (std::size_t part = 0; part < paths.size(); ++part)
        for_each_row(paths[part], [&](const Row& row, std::size_t number) {
            if (!parts.shared().contains(std::string(row.bioproduct))) return;
            const auto [at, fresh] =
                first_seen.try_emplace(std::string(row.cell) + "," + std::string(row.bioproduct), part, number);
            if (fresh || at->second.first == part) return;
            throw std::invalid_argument("the per-cell summaries " + paths[at->second.first] + " (line " +
                                        std::to_string(at->second.second) + ") and " + paths[part] + " (line " +
                                        std::to_string(number) + ") both hold cell " + std::string(row.cell) +
                                        " and bioproduct " + std::string(row.bioproduct) +
                                        ": a part given twice (a copy under another name?) would count its "
                                        "cells twice");
        });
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

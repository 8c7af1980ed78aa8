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

// A cell label is the cell index in its plain decimal form, as the labelling writes it: one text for one cell, so
// that the tally (keyed by the text) and the repeat check (by the number) see the same cells.
std::int64_t parse_cell_label(std::string_view text) {
    const std::int64_t index = parse_count(text);
    if (std::to_string(index) != text)
        throw std::invalid_argument("cell label '" + std::string(text) +
                                    "' is not a cell index in its plain decimal form, which is " +
                                    std::to_string(index));
    return index;
}

// One row: cell label (and the cell index it writes), bioproduct and the six counters.
struct Row {
    std::string_view cell;
    std::int64_t cell_index = 0;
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
    row.cell_index = parse_cell_label(row.cell);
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

// Finds a cell-and-bioproduct row given twice, in one part or in two, in the one reading of the
// parts. A part holds the rows of each bioproduct together, one run of rows per bioproduct, and the
// parts hold disjoint sets of bioproducts. So the cells of a run are kept as a plain list, checked
// for a repeat when the run ends, and looked up row by row only while a run of a bioproduct met in
// an earlier run is read.
class RepeatedRows {
public:
    explicit RepeatedRows(const std::vector<std::string>& paths) : paths_(paths) {}

    // Refuses the row when its cell came with its bioproduct in an earlier run; remembers it.
    void add(const Row& row, std::size_t part, std::size_t line) {
        if (current_ == nullptr || part != current_->part || row.bioproduct != bioproduct_) {
            end_run();
            start_run(row.bioproduct, part, line);
        }
        const std::int64_t cell = row.cell_index;
        if (!earlier_->empty())
            if (const auto found = earlier_->find(cell); found != earlier_->end())
                refuse(cell, found->second, Origin{part, line});
        current_->add(cell, line);
    }

    // Refuses a cell given twice in the run read last.
    void end_run() {
        if (current_ == nullptr) return;
        const Run& run = *current_;
        std::vector<std::pair<std::int64_t, std::size_t>> order;  // cell, row of the run
        order.reserve(run.cells.size());
        for (std::size_t i = 0; i < run.cells.size(); ++i) order.emplace_back(run.cells[i], i);
        std::sort(order.begin(), order.end());
        for (std::size_t k = 1; k < order.size(); ++k)
            if (order[k].first == order[k - 1].first)
                refuse(order[k].first, Origin{run.part, run.line(order[k - 1].second)},
                       Origin{run.part, run.line(order[k].second)});
        current_->cells.shrink_to_fit();
        current_ = nullptr;
    }

private:
    struct Origin {
        std::size_t part;
        std::size_t line;
    };
    // The cells of one run of rows, in the order of their lines.
    struct Run {
        std::size_t part = 0;
        std::size_t first_line = 0;
        std::vector<std::int64_t> cells;
        std::vector<std::size_t> lines;  // empty while the lines follow each other from first_line

        void add(std::int64_t cell, std::size_t line) {
            if (lines.empty() && line != first_line + cells.size())
                for (std::size_t i = 0; i < cells.size(); ++i) lines.push_back(first_line + i);
            if (!lines.empty()) lines.push_back(line);
            cells.push_back(cell);
        }
        std::size_t line(std::size_t i) const { return lines.empty() ? first_line + i : lines[i]; }
    };

    // A bioproduct's earlier runs move into its look-up when it comes back, each once, so that rows
    // of bioproducts in turn (a part in the order of its cells) cost no more than rows in runs.
    void start_run(std::string_view bioproduct, std::size_t part, std::size_t line) {
        bioproduct_.assign(bioproduct);
        Bioproduct& earlier = bioproducts_[bioproduct_];
        for (const Run& run : earlier.runs)
            for (std::size_t i = 0; i < run.cells.size(); ++i)
                earlier.cells.try_emplace(run.cells[i], Origin{run.part, run.line(i)});
        earlier.runs.clear();
        earlier_ = &earlier.cells;
        earlier.runs.push_back(Run{.part = part, .first_line = line, .cells = {}, .lines = {}});
        current_ = &earlier.runs.back();
    }

    [[noreturn]] void refuse(std::int64_t cell, const Origin& first, const Origin& again) const {
        const std::string what = "cell " + std::to_string(cell) + " and bioproduct " + bioproduct_;
        if (first.part == again.part)
            throw std::invalid_argument("the per-cell summary " + paths_[again.part] + " holds " + what +
                                        " twice (lines " + std::to_string(first.line) + " and " +
                                        std::to_string(again.line) + "): its molecules would be counted twice");
        throw std::invalid_argument("the per-cell summaries " + paths_[first.part] + " (line " +
                                    std::to_string(first.line) + ") and " + paths_[again.part] + " (line " +
                                    std::to_string(again.line) + ") both hold " + what +
                                    ": a part given twice (a copy under another name?) would count its cells twice");
    }

    // The rows of one bioproduct read so far: the cells of its runs before the last one, looked up
    // by cell, and its last run.
    struct Bioproduct {
        std::unordered_map<std::int64_t, Origin> cells;
        std::vector<Run> runs;
    };

    const std::vector<std::string>& paths_;
    std::unordered_map<std::string, Bioproduct> bioproducts_;
    std::string bioproduct_;  // of the current run
    Run* current_ = nullptr;
    const std::unordered_map<std::int64_t, Origin>* earlier_ = nullptr;  // the cells of its earlier runs
};

}  // namespace

void add_cell_summaries(const std::vector<std::string>& paths, CellTally& tally) {
    check_summary_list(paths);
    RepeatedRows repeats(paths);
    for (std::size_t part = 0; part < paths.size(); ++part)
        for_each_row(paths[part], [&](const Row& row, std::size_t line) {
            repeats.add(row, part, line);
            add_row(row, tally);
        });
    repeats.end_run();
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

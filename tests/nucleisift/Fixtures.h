/*
 * Helpers shared by the nucleisift tests. table_of loads simulated rows into a CellTable, and
 * true_cells collects the labels simulated as cells. A run's called labels then go with that set
 * into accuracy, which gives precision and recall. CapturedFigures hands out a sink that keeps
 * each figure in a map by file name in place of rendering it.
 */
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "SimulateAtacCells.h"
#include "nucleisift/Nucleisift.h"

// Figures captured instead of rendered, by file name.
struct CapturedFigures {
    std::map<std::string, plot::Figure> by_name;
    // The sink holds this, so the CapturedFigures must outlive every call made through it. The key
    // is the text after the last '/', or the whole path when there is none (npos + 1 wraps to 0).
    // A second figure under the same name replaces the first.
    plot::FigureSink sink() {
        return [this](plot::Figure figure, const std::string& path) {
            by_name[path.substr(path.rfind('/') + 1)] = std::move(figure);
        };
    }
    // The names come out sorted, because std::map orders its keys.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& [name, figure] : by_name) out.push_back(name);
        return out;
    }
};

inline nucleisift::CellTable table_of(const std::vector<simulate::AtacCellRow>& rows) {
    nucleisift::CellTable table;
    for (const auto& row : rows) table.add_row(row.label, row.sites_in_peaks, row.frip, row.fragments);
    return table;
}

inline std::set<std::string> true_cells(const std::vector<simulate::AtacCellRow>& rows) {
    std::set<std::string> out;
    for (const auto& row : rows)
        if (row.kind == simulate::AtacLabelKind::Cell) out.insert(row.label);
    return out;
}

struct Accuracy {
    double precision, recall;
};
// Precision is hits / called and recall is hits / truth, each 0 when its divisor is empty.
// Example: called {a, b, x} against truth {a, b, c, d} gives 2/3 and 1/2. A label called twice
// counts as two hits.
inline Accuracy accuracy(const std::vector<std::string>& called, const std::set<std::string>& truth) {
    const auto hits = static_cast<double>(
        std::count_if(called.begin(), called.end(), [&](const std::string& l) { return truth.count(l) > 0; }));
    return {called.empty() ? 0.0 : hits / static_cast<double>(called.size()),
            truth.empty() ? 0.0 : hits / static_cast<double>(truth.size())};
}

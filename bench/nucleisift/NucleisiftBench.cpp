// nucleisift on a generated library of a million cell labels (ten thousand cells). The floor is
// nucleisift's reader on the same file; the figures are times over that floor: call_cells with
// its figures captured (fixed and dynamic FRiP threshold) and the command with every PNG, whose
// peak resident memory is reported too. Precision and recall against the planted cells.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

#include "../common/BenchSupport.h"
#include "SimulateAtacCells.h"
#include "nucleisift/Nucleisift.h"
#include "support/PackageLogger.h"

namespace {

namespace fs = std::filesystem;

// Takes any callable by forwarding reference and returns its wall seconds on the steady clock.
template <typename F>
double seconds_of(F&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Precision is hits over labels called, or 0 when nothing is called; recall is hits over planted
// cells. For example, 9,900 called with 9,800 planted among them gives precision 0.9899 and recall
// 0.98.
void report_accuracy(const std::vector<std::string>& called, const std::set<std::string>& truth) {
    const auto hits =
        std::count_if(called.begin(), called.end(), [&](const std::string& label) { return truth.count(label) > 0; });
    std::printf("    called %zu, precision %.4f, recall %.4f\n", called.size(),
                called.empty() ? 0.0 : static_cast<double>(hits) / static_cast<double>(called.size()),
                static_cast<double>(hits) / static_cast<double>(truth.size()));
}

}  // namespace

int main() {
    const BenchScratch folder("nucleisiftbench");
    const fs::path scratch = folder.path;
    // Package logging goes to /dev/null so that printing does not add to the timed work.
    std::FILE* quiet = std::fopen("/dev/null", "w");
    support::log::set_stream(quiet);
    try {
        // 10,000 planted cells plus 990,000 background labels make the million labels.
        const auto rows = simulate::simulate_atac_cells({.cells = 10000, .background = 990000, .debris = 0, .seed = 1});
        std::set<std::string> truth;
        for (const auto& row : rows)
            if (row.kind == simulate::AtacLabelKind::Cell) truth.insert(row.label);
        const std::string data = (scratch / "cells.csv").string();
        simulate::write_atac_cells_csv(rows, data);

        nucleisift::CellTable table;
        // The floor times reading alone; the sort below happens outside any timing.
        const double floor = seconds_of([&] { table = nucleisift::read_cell_table(data); });
        nucleisift::sort_by_sites_in_peaks(table);
        std::printf("floor: reading %zu labels: %.3f s\n", table.size(), floor);

        for (const bool dynamic : {false, true}) {
            // Each threshold mode gets its own copy of the sorted table, made before timing
            // starts.
            nucleisift::CellTable copy = table;
            nucleisift::Seams seams;
            // A no-op draw means the figures are built but never rendered, which is what "figures
            // captured" refers to.
            seams.draw = [](plot::Figure, const std::string&) {};
            std::vector<std::string> called;
            const double t = seconds_of([&] {
                called = nucleisift::call_cells(copy, dynamic, std::nullopt, "bench", std::nullopt,
                                                (scratch / (dynamic ? "dynamic" : "fixed")).string(), seams);
            });
            std::printf("call_cells, figures captured, %s threshold: %.3f s = %.2f x floor (target <= 5)\n",
                        dynamic ? "dynamic" : "fixed", t, t / floor);
            report_accuracy(called, truth);
        }

        const ChildRun command = run_child(
            {NUCLEISIFT_PROGRAM, "--atac-cell-calling-data-file", data, "--run-base-name", "bench"}, scratch, true);
        std::printf("command with every PNG: %.3f s = %.2f x floor (target <= 30), peak RSS %.0f MB (target <= 400)\n",
                    command.seconds, command.seconds / floor, command.peak_rss_mb);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "nucleisift_bench: %s\n", error.what());
        return 1;
    }
    // The logger is pointed away from the /dev/null stream before that stream is closed.
    support::log::set_stream(nullptr);
    std::fclose(quiet);
    return 0;
}

/*
 * Recomputes depthgauge points straight from the text of the valid-read tables, so the program's
 * numbers can be checked against an independent count. `referencePoint` filters each line by
 * bioproduct type and keeps it when one draw from a generator seeded with `DEPTHGAUGE_SEED` falls
 * below the fraction. Kept reads are grouped into runs of consecutive lines with the same gene and
 * cell, and within a run molecules are counted by their corrected or raw UMI. `GeneratedRun`
 * writes a simulated set of tables into its own temporary folder, which lives as long as the
 * object. `expectedTable` repeats `referencePoint` over types and fractions to build the TSV that
 * `computeAllDepthgauge` must reproduce.
 */
#pragma once

// A plain restatement of depthgauge's subsampling with text keys, and a generated run to compare
// the library and the program against.

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "Depthgauge.h"
#include "SimulateTables.h"
#include "TestSupport.h"

namespace metrics_test {

// Numbers labels in order of first appearance, and a repeated label keeps its first number:
// {"a","b","a"} gives a=0, b=1. The size is read before the insert, so each new label gets the
// count so far.
inline PutativeCells cellsOf(const std::vector<std::string>& labels) {
    PutativeCells cells;
    for (const std::string& label : labels) cells.try_emplace(label, static_cast<uint32_t>(cells.size()));
    return cells;
}

// A plain restatement of the subsampling with text keys, to compare the program against.
inline DepthgaugeResult referencePoint(const std::vector<std::string>& files,
                                       const std::vector<std::string>& correctedLines,
                                       const std::vector<std::string>& putative, const std::string& type,
                                       double fraction) {
    // Keyed by "cell|gene|umi". The fourth field takes the rest of the line, commas included, and
    // try_emplace keeps the first line for a key.
    std::map<std::string, std::string> corrected;
    for (const std::string& line : correctedLines) {
        std::istringstream in(line);
        std::string cell, gene, umi, fixedUmi;
        std::getline(in, cell, ',');
        std::getline(in, gene, ',');
        std::getline(in, umi, ',');
        std::getline(in, fixedUmi, '\n');
        corrected.try_emplace(cell + "|" + gene + "|" + umi, fixedUmi);
    }
    // Putative cells are numbered the same way as in cellsOf, and each slot holds that cell's
    // bioproduct count.
    std::map<std::string, size_t> slots;
    for (const std::string& cell : putative) slots.try_emplace(cell, slots.size());
    // For Epitag no counters exist, so the median below stays 0.
    std::vector<uint32_t> bioproducts(type == "Epitag" ? 0 : slots.size());
    // One draw is taken per line that passes the type filter, in file order. The kept set matches
    // the program only if both skip the same lines without drawing.
    std::mt19937_64 generator(DEPTHGAUGE_SEED);
    uint64_t kept = 0, duplicates = 0, putativeReads = 0;
    for (const std::string& path : files) {
        // Declared per file, so a group never spans two files.
        std::string groupKey;
        std::map<std::string, uint64_t> molecules;
        std::istringstream in(readAnyFile(path));
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string cell, umi, gene, epitagUmi;
            std::getline(fields, cell, ',');
            std::getline(fields, umi, ',');
            std::getline(fields, gene, ',');
            std::getline(fields, epitagUmi);
            const bool epitag = gene.ends_with("|pAbO");
            if (gene == "*" || epitag != (type == "Epitag")) continue;
            // Scales the 64-bit draw by 2^-64 into [0,1), which keeps a line with probability
            // close to the fraction.
            if (static_cast<double>(generator()) * 0x1.0p-64 >= fraction) continue;
            // A change of gene or cell starts a new group, clears its molecules and adds one
            // bioproduct for a putative cell. G1, G2, G1 in one cell therefore counts three.
            if (gene + "|" + cell != groupKey) {
                groupKey = gene + "|" + cell;
                molecules.clear();
                if (type != "Epitag" && slots.count(cell)) ++bioproducts[slots[cell]];
            }
            if (type != "Epitag" && slots.count(cell)) ++putativeReads;
            std::string key = cell + "|" + gene + "|" + (epitag ? epitagUmi : umi);
            const auto fixed = corrected.find(key);
            // Uses the corrected UMI when the table has this cell, gene and UMI, and the UMI as
            // read otherwise. Epitag reads use the fourth field instead of the second.
            const uint64_t reads = ++molecules[fixed == corrected.end() ? (epitag ? epitagUmi : umi) : fixed->second];
            // The second read of a molecule adds 2 (itself and the first), and each later read
            // adds 1. Molecules of 1, 2 and 3 reads give 0 + 2 + 3 = 5 duplicates of 6 reads, or
            // 83.3333%.
            duplicates += reads == 2 ? 2 : reads > 2 ? 1 : 0;
            ++kept;
        }
    }
    std::sort(bioproducts.begin(), bioproducts.end());
    // Saturation is duplicates per kept read in percent, or 0 when nothing was kept.
    DepthgaugeResult result{type, fraction, kept ? duplicates * 100.0 / kept : 0.0, 0, 0, 0};
    const size_t n = bioproducts.size();
    if (n)
        result.medianBioproductsPerCell =
            n % 2 ? bioproducts[n / 2] : std::llround((bioproducts[n / 2 - 1] + bioproducts[n / 2]) * 0.5);
    if (!slots.empty()) {
        // Integer division over putative cells, counting reads of every cell: 10 kept reads over 4
        // cells give 2.
        result.meanReadsPerCell = kept / slots.size();
        // Only reads of putative cells count here, rounded: 10 over 4 is 2.5, which becomes 3.
        result.meanReadsPerCellPutative = std::llround(static_cast<double>(putativeReads) / slots.size());
    }
    return result;
}

// Holds a simulated truth, the paths of the valid-read tables written from it, and the corrected
// molecules as text lines for the reference.
struct GeneratedRun {
    TempFolder folder;
    simulate::TableTruth truth;
    std::vector<std::string> validFiles;
    std::vector<std::string> correctedLines;

    // Writes 60 cells (45 putative), 30 genes and 40 unassigned reads. The valid tables go out
    // through writeValidReadTables with 4, gzipped on request, and corrected.csv.gz is always
    // gzipped.
    explicit GeneratedRun(bool gzip) {
        simulate::TableSpec spec;
        spec.cells = 60;
        spec.putativeCells = 45;
        spec.genes = 30;
        spec.unassignedReads = 40;
        truth = simulate::simulateTables(spec);
        for (const auto& path : simulate::writeValidReadTables(truth, folder.file("valid.csv"), 4, gzip))
            validFiles.push_back(path.string());
        simulate::writeCorrectedMolecules(truth, folder.path / "corrected.csv.gz");
        for (const auto& line : truth.corrections)
            correctedLines.push_back(simulate::formatCorrectedMoleculeLine(line));
    }

    // The std::set sorts and removes repeated types, so "Epitag" comes before "mRNA". Each type
    // listed k times yields k copies of every fraction's point.
    std::string expectedTable(const std::vector<std::string>& types) const {
        std::vector<DepthgaugeResult> results;
        for (const std::string& type : std::set<std::string>(types.begin(), types.end()))
            for (double fraction : DEPTHGAUGE_FRACTIONS)
                for (size_t copies = std::count(types.begin(), types.end(), type); copies > 0; --copies)
                    results.push_back(referencePoint(validFiles, correctedLines, truth.putativeCells, type, fraction));
        return formatResultTsv(results);
    }
};

}  // namespace metrics_test

/*
 * Builds seeded valid-read and corrected-molecule truth and writes it as text tables. TableBuilder
 * draws distinct cell indices and names the genes and epitag bioproducts. For each gene and cell
 * that passes the detection chance it draws molecules with distinct UMIs and their reads; some
 * reads carry one-base UMI variants, which are recorded as corrections. Unassigned reads are then
 * appended and all reads sorted. Every draw comes from one SimRandom in a fixed order, so
 * reordering any draw changes every later value for the same seed. The writers split reads over
 * tables by gene index and write plain or gzip text according to the path's suffix.
 */
#include "SimulateTables.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <stdexcept>
#include <tuple>

#include "SimRandom.h"

namespace simulate {

namespace {

// Pads to three digits: ("GENE", 7, "") gives "GENE007", and ("AB", 2, "|pAbO") gives
// "AB002|pAbO".
std::string numberedName(const char* stem, uint32_t number, const char* suffix) {
    char text[64];
    snprintf(text, sizeof(text), "%s%03u%s", stem, number, suffix);
    return text;
}

// Picks one position uniformly from 0..size-1 and replaces its base with rng.otherBase of it.
std::string oneBaseVariant(SimRandom& rng, const std::string& umi) {
    std::string variant = umi;
    const size_t position = rng.between(0, umi.size() - 1);
    variant[position] = rng.otherBase(variant[position]);
    return variant;
}

// Gene comes first, so each gene's reads are contiguous. Unassigned reads have gene "*" (0x2A),
// which sorts before "AB…" and "GENE…".
bool readOrder(const ValidReadLine& a, const ValidReadLine& b) {
    return std::tie(a.gene, a.cell, a.umi, a.epitagUmi) < std::tie(b.gene, b.cell, b.umi, b.epitagUmi);
}

class TableBuilder {
public:
    explicit TableBuilder(const TableSpec& spec) : _spec(spec), _rng(spec.seed) {}

    // Draw order is cells, then one chance per gene-cell pair (gene-major), then unassigned reads.
    // Epitags follow the genes in truth.genes, which fixes their table index in
    // writeValidReadTables.
    TableTruth build() {
        drawCells();
        for (uint32_t g = 1; g <= _spec.genes; ++g) _truth.genes.push_back(numberedName("GENE", g, ""));
        for (uint32_t e = 1; e <= _spec.epitags; ++e) _truth.genes.push_back(numberedName("AB", e, "|pAbO"));
        for (const std::string& gene : _truth.genes)
            for (const std::string& cell : _truth.cells)
                if (_rng.chance(_spec.detectionRate)) addGroup(cell, gene);
        for (uint32_t i = 0; i < _spec.unassignedReads; ++i)
            _truth.reads.push_back(
                {_truth.cells[_rng.between(0, _truth.cells.size() - 1)], _rng.bases(_spec.umiLength), "*", ""});
        // The sort is stable, so identical lines from one molecule keep their generation order.
        std::stable_sort(_truth.reads.begin(), _truth.reads.end(), readOrder);
        // Moving _truth out leaves the builder empty, so build serves one call; simulateTables
        // makes a fresh builder each time.
        return std::move(_truth);
    }

private:
    // Rejection sampling draws until `cells` distinct indices exist. The guard above ensures the
    // loop can finish. Cells keep draw order, and with cells 40 and putativeCells 30 the first 30
    // drawn are putative.
    void drawCells() {
        if (_spec.cells > _spec.cellIndexMax) throw std::invalid_argument("TableSpec asks for more cells than indices");
        std::set<uint64_t> seen;
        while (_truth.cells.size() < _spec.cells) {
            const uint64_t index = _rng.between(1, _spec.cellIndexMax);
            if (seen.insert(index).second) _truth.cells.push_back(std::to_string(index));
        }
        const size_t putative = std::min<size_t>(_spec.putativeCells, _truth.cells.size());
        _truth.putativeCells.assign(_truth.cells.begin(), _truth.cells.begin() + static_cast<long>(putative));
    }

    // A maximum of 0 is treated as 1. UMIs collect in a std::set, so the molecules of a group are
    // emitted in byte order of their UMI.
    void addGroup(const std::string& cell, const std::string& gene) {
        std::set<std::string> umis;
        const uint64_t molecules = _rng.between(1, std::max<uint32_t>(1, _spec.maxMoleculesPerGroup));
        while (umis.size() < molecules) umis.insert(_rng.bases(_spec.umiLength));
        // Shared by all molecules of the group, so a variant never equals another molecule's true
        // UMI or variant. Each corrected line therefore maps to exactly one true UMI.
        std::set<std::string> taken = umis;  // a variant must not collide with another UMI of the group
        for (const std::string& umi : umis) {
            MoleculeTruth molecule{cell, gene, umi, 0, {}};
            molecule.reads = static_cast<uint32_t>(_rng.between(1, std::max<uint32_t>(1, _spec.maxReadsPerMolecule)));
            for (uint32_t r = 0; r < molecule.reads; ++r) addRead(molecule, taken);
            for (const std::string& variant : molecule.variantUmis)
                _truth.corrections.push_back({cell, gene, variant, umi});
            _truth.molecules.push_back(std::move(molecule));
        }
    }

    void addRead(MoleculeTruth& molecule, std::set<std::string>& taken) {
        std::string umi = molecule.umi;
        // Single-read molecules never get a variant. A variant already known to this molecule is
        // reused. A variant that clashes with another molecule's UMI is dropped, and the read
        // keeps the true UMI, though its draws are still consumed.
        if (molecule.reads > 1 && _rng.chance(_spec.umiErrorRate)) {
            std::string variant = oneBaseVariant(_rng, molecule.umi);
            const bool known = std::find(molecule.variantUmis.begin(), molecule.variantUmis.end(), variant) !=
                               molecule.variantUmis.end();
            if (known || taken.insert(variant).second) {
                if (!known) molecule.variantUmis.push_back(variant);
                umi = variant;
            }
        }
        // An epitag read repeats its UMI, variant included, as epitagUmi.
        _truth.reads.push_back({molecule.cell, umi, molecule.gene, molecule.epitag() ? umi : ""});
    }

    const TableSpec& _spec;
    SimRandom _rng;
    TableTruth _truth;
};

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool MoleculeTruth::epitag() const { return endsWith(gene, "|pAbO"); }

std::string formatValidReadLine(const ValidReadLine& line) {
    return line.cell + "," + line.umi + "," + line.gene + "," + line.epitagUmi + "\n";
}

std::string formatCorrectedMoleculeLine(const CorrectedMoleculeLine& line) {
    return line.cell + "," + line.gene + "," + line.umi + "," + line.correctedUmi + "\n";
}

TableTruth simulateTables(const TableSpec& spec) { return TableBuilder(spec).build(); }

// Empty lines are skipped because gzwrite of zero bytes returns 0, which would count as failure.
// After the first failure no more writes are made, and gzclose still runs. In the plain branch,
// checking the stream after flush also catches a file that failed to open.
void writeTextLines(const std::filesystem::path& path, const std::vector<std::string>& lines) {
    if (endsWith(path.string(), ".gz")) {
        gzFile out = gzopen(path.c_str(), "wb");
        if (!out) throw std::runtime_error("Cannot open " + path.string() + " for writing");
        bool good = true;
        for (const std::string& line : lines)
            good = good && (line.empty() || gzwrite(out, line.data(), static_cast<unsigned>(line.size())) > 0);
        if (gzclose(out) != Z_OK || !good) throw std::runtime_error("Failed writing " + path.string());
        return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines) out << line;
    out.flush();
    if (!out) throw std::runtime_error("Failed writing " + path.string());
}

// A read's table is its gene's index in truth.genes modulo files, and "*" reads go to table 0.
// With 12 genes, 3 epitags and 4 files, GENE006 (index 5) lands in table 1 and AB001|pAbO (index
// 12) in table 0. Appending keeps the sorted order, and empty tables are still written.
std::vector<std::filesystem::path> writeValidReadTables(const TableTruth& truth, const std::string& prefix,
                                                        uint32_t files, bool gzip) {
    if (files == 0) throw std::invalid_argument("writeValidReadTables needs at least one file");
    std::vector<std::vector<std::string>> tables(files);
    for (const ValidReadLine& read : truth.reads) {
        const auto gene = std::find(truth.genes.begin(), truth.genes.end(), read.gene);
        const size_t table = gene == truth.genes.end() ? 0 : static_cast<size_t>(gene - truth.genes.begin()) % files;
        tables[table].push_back(formatValidReadLine(read));
    }
    std::vector<std::filesystem::path> paths;
    for (uint32_t k = 0; k < files; ++k) {
        paths.push_back(prefix + "." + std::to_string(k) + (gzip ? ".gz" : ""));
        writeTextLines(paths.back(), tables[k]);
    }
    return paths;
}

void writeCorrectedMolecules(const TableTruth& truth, const std::filesystem::path& path) {
    std::vector<std::string> lines;
    for (const CorrectedMoleculeLine& line : truth.corrections) lines.push_back(formatCorrectedMoleculeLine(line));
    writeTextLines(path, lines);
}

void writePutativeCellsJson(const TableTruth& truth, const std::filesystem::path& path) {
    std::string text = "{\"Filtered\": [";
    // Cells are decimal strings written unquoted, so they read as JSON numbers.
    for (size_t i = 0; i < truth.putativeCells.size(); ++i) text += (i ? ", " : "") + truth.putativeCells[i];
    writeTextLines(path, {text + "]}\n"});
}

}  // namespace simulate

/*
 * Simulates a whole single-cell run in a folder from one spec. The reference genome leaves out
 * antisense, overlapping and VDJ genes; distinct cells get read budgets; molecules are drawn by
 * weighted gene expression, with UMIs kept apart within each cell and gene. Each read pairs an R1
 * cell-label read with an R2 cDNA read from the molecule's transcript. RunBuilder::build runs the
 * steps in a fixed order, because read names are set only while lanes are written and the truth
 * tables need them; files go through temporary names and are renamed when complete.
 */
#include "SimulateRun.h"

#include <htslib/bgzf.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>

#include "BeadReadSimulator.h"
#include "SimRandom.h"
#include "SimulateGenome.h"

namespace simulate {
namespace {

// id is the molecule's position in _molecules plus one, which reads store and look up as molecule
// - 1; calledReads counts those of its reads whose label read is expected to be called.
struct Molecule {
    size_t id = 0;
    size_t library = 0;
    size_t cell = 0;  // position in the cell list
    const GeneTruth* gene = nullptr;
    const TranscriptTruth* transcript = nullptr;
    std::string umi;
    uint64_t reads = 0;
    uint64_t calledReads = 0;
};

// name stays empty until writeLane numbers the read within its library and lane files.
struct RunRead {
    std::string name;
    size_t molecule = 0;
    uint32_t lane = 1;
    SimulatedRead labelRead;  // r1 and its description
    TranscriptRead cdna;      // r2
};

// Parallel vectors with one entry per gene that has a usable transcript; weights run from 1 to 10,
// and total is their sum, as drawGene needs.
struct Expression {
    std::vector<const GeneTruth*> genes;
    std::vector<std::vector<const TranscriptTruth*>> transcripts;  // those long enough for a read
    std::vector<uint64_t> weights;
    uint64_t total = 0;
};

void check(const RunSpec& spec) {
    if (spec.editions.empty()) throw std::invalid_argument("At least one bead edition is needed");
    if (spec.libraries == 0 || spec.lanesPerLibrary == 0)
        throw std::invalid_argument("Libraries and lanes must be >= 1");
    if (spec.cells == 0) throw std::invalid_argument("At least one cell is needed");
    if (spec.readsPerMolecule < 1.0) throw std::invalid_argument("Reads per molecule must be >= 1");
    if (spec.r2Length == 0) throw std::invalid_argument("The R2 length must be >= 1");
}

// Draws one weight per kept gene in GTF order, so the same seed gives the same expression; throws
// when the R2 length exceeds every transcript.
Expression expressionOf(const GenomeTruth& genome, uint32_t readLength, SimRandom& random) {
    Expression expression;
    for (const GeneTruth& gene : genome.genes) {
        std::vector<const TranscriptTruth*> usable;
        for (const TranscriptTruth& transcript : gene.transcripts)
            if (transcript.length() >= readLength) usable.push_back(&transcript);
        if (usable.empty()) continue;
        expression.genes.push_back(&gene);
        expression.transcripts.push_back(std::move(usable));
        expression.weights.push_back(random.between(1, 10));
        expression.total += expression.weights.back();
    }
    if (expression.genes.empty()) throw std::invalid_argument("No transcript is long enough for a read");
    return expression;
}

// Weighted pick, e.g. weights {3,5,2} with total 10: a pick of 4 passes gene 0 (4 ≥ 3), leaves 1,
// and 1 < 5 selects gene 1. The final return is reached only if the pick were not below total.
size_t drawGene(const Expression& expression, SimRandom& random) {
    uint64_t pick = random.between(0, expression.total - 1);
    for (size_t g = 0; g < expression.weights.size(); ++g) {
        if (pick < expression.weights[g]) return g;
        pick -= expression.weights[g];
    }
    return expression.weights.size() - 1;
}

// Counts the differing positions over the length of a.
size_t hamming(const std::string& a, const std::string& b) {
    size_t distance = 0;
    for (size_t i = 0; i < a.size(); ++i) distance += a[i] != b[i];
    return distance;
}

// A UMI at least three substitutions away from those the cell already has for the gene, so that molecule
// correction never merges two simulated molecules.
std::string distinctUmi(std::vector<std::string>& taken, size_t length, SimRandom& random) {
    // Gives up after 1000 random draws, which happens only when this cell already holds many UMIs
    // for the gene.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string umi = random.bases(length);
        if (std::all_of(taken.begin(), taken.end(), [&](const std::string& t) { return hamming(t, umi) >= 3; })) {
            taken.push_back(umi);
            return umi;
        }
    }
    throw std::invalid_argument("Too many molecules of one gene in one cell for distinct UMIs");
}

// Splits readPairs over the cells by random weights from 1 to 4, then hands out the rounding
// remainder one read at a time from cell 0. Example: 10 pairs with weights {1,2,1} give floors 2,
// 5, 2, that is 9, and the spare read goes to cell 0, giving {3,5,2}. The budgets always add up to
// readPairs; a cell's budget can be zero when readPairs is small.
std::vector<uint64_t> readsPerCell(const RunSpec& spec, SimRandom& random) {
    std::vector<uint64_t> weights(spec.cells);
    uint64_t total = 0;
    for (uint64_t& weight : weights) total += weight = random.between(1, 4);
    std::vector<uint64_t> reads(spec.cells);
    uint64_t given = 0;
    for (size_t c = 0; c < spec.cells; ++c) given += reads[c] = spec.readPairs * weights[c] / total;
    for (size_t c = 0; given < spec.readPairs; c = (c + 1) % spec.cells, ++given) ++reads[c];
    return reads;
}

// Writes BGZF to "<path>.tmp" and renames it only in finish; if finish is never reached, the
// destructor closes and deletes the temporary, so no partial file appears under the final name.
// finish is called once, after the last write.
class BgzfFile {
public:
    explicit BgzfFile(const std::filesystem::path& path) : _path(path), _temporary(path.string() + ".tmp") {
        _file = bgzf_open(_temporary.c_str(), "w");
        if (!_file) throw std::runtime_error("Cannot write " + _temporary);
    }
    ~BgzfFile() {
        if (_file) bgzf_close(_file);
        if (!_done) std::remove(_temporary.c_str());
    }
    BgzfFile(const BgzfFile&) = delete;
    BgzfFile& operator=(const BgzfFile&) = delete;

    void write(const std::string& text) {
        if (bgzf_write(_file, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("Cannot write " + _temporary);
    }
    void finish() {
        const int status = bgzf_close(_file);
        _file = nullptr;
        if (status != 0) throw std::runtime_error("Cannot write " + _temporary);
        std::filesystem::rename(_temporary, _path);
        _done = true;
    }

private:
    std::filesystem::path _path;
    std::string _temporary;
    BGZF* _file = nullptr;
    bool _done = false;
};

// The same temporary-then-rename scheme for plain text; a failed write removes the temporary and
// throws.
void writeText(const std::filesystem::path& path, const std::string& text) {
    const std::string temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) {
            std::remove(temporary.c_str());
            throw std::runtime_error("Cannot write " + temporary);
        }
    }
    std::filesystem::rename(temporary, path);
}

// Two blocks give "101-150;301-325"; no blocks give an empty text.
std::string blocksText(const std::vector<Interval>& blocks) {
    std::string text;
    for (const Interval& block : blocks)
        text += (text.empty() ? "" : ";") + std::to_string(block.start) + "-" + std::to_string(block.end);
    return text;
}

std::string fastqRecord(const std::string& name, const std::string& comment, const std::string& sequence,
                        const std::string& quality) {
    return "@" + name + " " + comment + "\n" + sequence + "\n+\n" + quality + "\n";
}

class RunBuilder {
public:
    RunBuilder(const RunSpec& spec, const std::filesystem::path& folder)
        : _spec(spec),
          _folder(folder),
          _random(spec.seed * 1000003 + 17),
          _labelGenerator(static_cast<uint32_t>(spec.seed)) {
        for (uint32_t l = 0; l < spec.libraries; ++l)
            _layouts.push_back(BeadLayout::forEdition(spec.editions[std::min<size_t>(l, spec.editions.size() - 1)]));
        _labelOptions.substitutionRate = spec.substitutionRate;
        _labelOptions.indelRate = spec.indelRate;
        _labelOptions.junkFraction = spec.junkFraction;
    }

    RunFiles build() {
        RunFiles files;
        const GenomeFiles genomeFiles = writeSimulatedGenome(genomeSpec(), _folder / "reference", _genome);
        writeGeneTruth(_genome, _folder / "reference" / "genes.tsv");
        files.fasta = genomeFiles.fasta;
        files.gtf = genomeFiles.gtf;
        // Cells are drawn with the first library's layout and shared by every library.
        _cells = drawDistinctCells(_labelGenerator, _layouts.front(), _spec.cells);
        const Expression expression = expressionOf(_genome, _spec.r2Length, _random);
        const std::vector<uint64_t> budgets = readsPerCell(_spec, _random);
        // Cells are simulated in order, so _molecules and _reads come out grouped by cell until
        // writeLanes shuffles the reads.
        for (size_t cell = 0; cell < _cells.size(); ++cell) simulateCell(cell, budgets[cell], expression);
        files.lanes = writeLanes();
        std::filesystem::create_directories(_folder / "truth");
        files.readTruth = _folder / "truth" / "reads.tsv";
        files.moleculeTruth = _folder / "truth" / "molecules.tsv";
        files.cellTruth = _folder / "truth" / "cells.tsv";
        // The truth is written after writeLanes because read names are assigned there.
        writeReadTruth(files.readTruth);
        writeMoleculeTruth(files.moleculeTruth);
        writeCellTruth(files.cellTruth);
        return files;
    }

private:
    GenomeSpec genomeSpec() const {
        GenomeSpec genome;
        genome.seed = _spec.seed;
        genome.contigLengths = _spec.contigLengths;
        genome.mitoLength = _spec.mitoLength;
        genome.genesPerContig = _spec.genesPerContig;
        genome.antisensePair = false;  // every read belongs to exactly one gene
        genome.overlappingPair = false;
        genome.vdjGenes = false;
        return genome;
    }

    // Geometric count: a read is added with probability 1 − 1/readsPerMolecule, so the mean is
    // readsPerMolecule when left does not cut it short; readsPerMolecule 1 always gives 1, and 4
    // goes on with chance 0.75. The count never exceeds left.
    uint64_t drawReadCount(uint64_t left) {
        uint64_t count = 1;
        const double more = 1.0 - 1.0 / _spec.readsPerMolecule;
        while (count < left && _random.chance(more)) ++count;
        return count;
    }

    // Every molecule takes between 1 and budget reads, so the loop ends with the budget exactly
    // spent. UMIs are kept apart per gene within this cell only; each molecule's library is drawn
    // uniformly.
    void simulateCell(size_t cell, uint64_t budget, const Expression& expression) {
        std::map<size_t, std::vector<std::string>> umisByGene;
        while (budget > 0) {
            Molecule molecule;
            molecule.id = _molecules.size() + 1;
            molecule.cell = cell;
            molecule.library = _random.between(0, _spec.libraries - 1);
            const size_t gene = drawGene(expression, _random);
            molecule.gene = expression.genes[gene];
            const auto& transcripts = expression.transcripts[gene];
            molecule.transcript = transcripts[_random.between(0, transcripts.size() - 1)];
            molecule.umi = distinctUmi(umisByGene[gene], _layouts[molecule.library].umiLength, _random);
            molecule.reads = drawReadCount(budget);
            budget -= molecule.reads;
            for (uint64_t r = 0; r < molecule.reads; ++r) _reads.push_back(readOf(molecule));
            _molecules.push_back(molecule);
        }
    }

    // Takes the molecule by reference so that it can count its called reads. R2 start example:
    // length 1000, r2Length 75 and threePrimeWindow 300 give last 925 and first 700, so the read
    // lies within the last 300 bases; a window at least as long as the transcript allows any start
    // from 0. last cannot underflow, because expressionOf keeps only transcripts of at least
    // r2Length.
    RunRead readOf(Molecule& molecule) {
        RunRead read;
        read.molecule = molecule.id;
        read.lane = static_cast<uint32_t>(_random.between(1, _spec.lanesPerLibrary));
        const BeadLayout& layout = _layouts[molecule.library];
        const CellLabelDraw draw =
            drawCellLabelRead(_labelGenerator, layout, _labelOptions, _cells[molecule.cell], {molecule.umi});
        read.labelRead.spec = draw.spec;
        read.labelRead.r1 = draw.read;
        read.labelRead.r1Quality.assign(draw.read.size(), 'I');
        describeRead(read.labelRead, layout, draw.junk, false);
        const uint32_t length = molecule.transcript->length();
        const uint32_t last = length - _spec.r2Length;
        const uint32_t first = length > _spec.threePrimeWindow ? std::min(last, length - _spec.threePrimeWindow) : 0;
        read.cdna = transcriptRead(_genome, *molecule.gene, *molecule.transcript,
                                   static_cast<uint32_t>(_random.between(first, last)), _spec.r2Length);
        if (read.labelRead.expected == Expected::CALL) ++molecule.calledReads;
        return read;
    }

    std::vector<LaneFiles> writeLanes() {
        // Reads of all cells mixed, as a sequencer reports them.
        for (size_t i = _reads.size(); i > 1; --i) std::swap(_reads[i - 1], _reads[_random.between(0, i - 1)]);
        const std::vector<std::string> libraries = libraryNames(_spec);
        const std::filesystem::path fastqFolder = _folder / "fastq";
        std::filesystem::create_directories(fastqFolder);
        std::vector<LaneFiles> lanes;
        for (size_t l = 0; l < libraries.size(); ++l) {
            for (uint32_t lane = 1; lane <= _spec.lanesPerLibrary; ++lane) {
                char stem[64];
                // Gives names like "<library>_S1_L001_R1_001.fastq.gz": S is the library number
                // from 1, and L is the lane in three digits.
                std::snprintf(stem, sizeof(stem), "_S%zu_L%03u_", l + 1, lane);
                LaneFiles files{libraries[l], lane, fastqFolder / (libraries[l] + stem + "R1_001.fastq.gz"),
                                fastqFolder / (libraries[l] + stem + "R2_001.fastq.gz")};
                writeLane(files, l);
                lanes.push_back(files);
            }
        }
        return lanes;
    }

    // Scans all reads for each library and lane; R1 and R2 records are written in the same order
    // under the same name, so the two files pair record by record. The serial restarts at 1 for
    // each pair of files.
    void writeLane(const LaneFiles& files, size_t library) {
        BgzfFile r1(files.r1), r2(files.r2);
        size_t serial = 0;
        for (RunRead& read : _reads) {
            if (_molecules[read.molecule - 1].library != library || read.lane != files.lane) continue;
            char name[96];
            std::snprintf(name, sizeof(name), "SIMRUN:%zu:%u:%zu", library + 1, files.lane, ++serial);
            read.name = name;
            r1.write(fastqRecord(read.name, "1:N:0:1", read.labelRead.r1, read.labelRead.r1Quality));
            r2.write(fastqRecord(read.name, "2:N:0:1", read.cdna.sequence, read.cdna.quality));
        }
        r1.finish();
        r2.finish();
    }

    // Rows follow the shuffled order; every read has a name by now, because its library index and
    // lane both fall inside the loops of writeLanes.
    void writeReadTruth(const std::filesystem::path& path) const {
        const std::vector<std::string> libraries = libraryNames(_spec);
        std::string text =
            "read_name\tlibrary\tlane\tcell_index\tgene\ttranscript\tmolecule\tumi\tobserved_umi\tcontig\tstrand\t"
            "blocks\tcell_label_region_edits\texpected\n";
        for (const RunRead& read : _reads) {
            const Molecule& molecule = _molecules[read.molecule - 1];
            text += read.name + "\t" + libraries[molecule.library] + "\t" + std::to_string(read.lane) + "\t" +
                    std::to_string(read.labelRead.cellIndex) + "\t" + molecule.gene->name + "\t" +
                    molecule.transcript->id + "\t" + std::to_string(molecule.id) + "\t" + molecule.umi + "\t" +
                    read.labelRead.observedUmi + "\t" + read.cdna.contig + "\t" + read.cdna.genomicStrand + "\t" +
                    blocksText(read.cdna.blocks) + "\t" + std::to_string(read.labelRead.cellLabelRegionEdits) + "\t" +
                    expectedName(read.labelRead.expected) + "\n";
        }
        writeText(path, text);
    }

    void writeMoleculeTruth(const std::filesystem::path& path) const {
        const std::vector<std::string> libraries = libraryNames(_spec);
        std::string text = "molecule\tlibrary\tcell_index\tgene\tumi\treads\tcalled_reads\n";
        for (const Molecule& molecule : _molecules) {
            text += std::to_string(molecule.id) + "\t" + libraries[molecule.library] + "\t" +
                    std::to_string(cellIndexOf(_cells[molecule.cell])) + "\t" + molecule.gene->name + "\t" +
                    molecule.umi + "\t" + std::to_string(molecule.reads) + "\t" + std::to_string(molecule.calledReads) +
                    "\n";
        }
        writeText(path, text);
    }

    // Per-cell totals summed from the molecules; a cell with a zero budget gets a row of zeros.
    void writeCellTruth(const std::filesystem::path& path) const {
        std::vector<uint64_t> molecules(_cells.size()), reads(_cells.size()), called(_cells.size());
        for (const Molecule& molecule : _molecules) {
            ++molecules[molecule.cell];
            reads[molecule.cell] += molecule.reads;
            called[molecule.cell] += molecule.calledReads;
        }
        std::string text = "cell_index\tlabel_1\tlabel_2\tlabel_3\tmolecules\treads\tcalled_reads\n";
        for (size_t c = 0; c < _cells.size(); ++c) {
            text += std::to_string(cellIndexOf(_cells[c])) + "\t" + std::to_string(_cells[c][0]) + "\t" +
                    std::to_string(_cells[c][1]) + "\t" + std::to_string(_cells[c][2]) + "\t" +
                    std::to_string(molecules[c]) + "\t" + std::to_string(reads[c]) + "\t" + std::to_string(called[c]) +
                    "\n";
        }
        writeText(path, text);
    }

    // Held by reference, so the spec must outlive the builder, as it does within
    // writeSimulatedRun.
    const RunSpec& _spec;
    std::filesystem::path _folder;
    SimRandom _random;
    std::mt19937 _labelGenerator;
    std::vector<BeadLayout> _layouts;
    CohortOptions _labelOptions;
    GenomeTruth _genome;
    // The three cell labels of each cell, in the order drawDistinctCells returned them; molecules
    // refer to cells by their position here.
    std::vector<std::array<size_t, 3>> _cells;
    std::vector<Molecule> _molecules;
    std::vector<RunRead> _reads;
};

}  // namespace

std::vector<std::string> libraryNames(const RunSpec& spec) {
    std::vector<std::string> names;
    for (uint32_t l = 1; l <= spec.libraries; ++l) names.push_back(spec.libraryPrefix + std::to_string(l));
    return names;
}

// The spec is checked before any file is written.
RunFiles writeSimulatedRun(const RunSpec& spec, const std::filesystem::path& folder) {
    check(spec);
    return RunBuilder(spec, folder).build();
}

}  // namespace simulate

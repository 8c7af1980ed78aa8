/*
 * Simulates VDJ valid-read tables from a known genome. For each file, RunBuilder makes one group
 * per cell and chain, whose contig is the chain's transcripts joined around a random junction.
 * Each group gets molecules whose UMIs stay at least minUmiDistance apart, and reads that are
 * substituted windows of the contig. Empty-chain rows are added and each file's reads shuffled.
 * File 1 also re-reads the first repeatedGroups groups of file 0, so those groups appear in two
 * files. One SimRandom drives every draw, so the order of calls fixes the output for a seed.
 * writeVdjRun writes the per-file tables, one FASTA per group and a read truth TSV.
 */
#include "SimulateVdj.h"

#include <algorithm>
#include <stdexcept>

#include "SimRandom.h"
#include "SimulateTables.h"

namespace simulate {

namespace {

struct ChainGenes {
    const char* chain;
    std::vector<const char*> genes;  // joined in this order, the junction after the first
};

// The genome must contain every gene named here, since chainContig looks each one up by name.
std::vector<ChainGenes> chainsOf(const std::string& family) {
    if (family == "TCR") return {{"TRA", {"TRAV1", "TRAJ1", "TRAC"}}, {"TRB", {"TRBV1", "TRBC1"}}};
    if (family == "IG") return {{"IGH", {"IGHV1", "IGHJ1", "IGHM"}}, {"IGK", {"IGKC"}}};
    throw std::invalid_argument("Unknown VDJ chain family: " + family);
}

// Concatenates the first transcript of each gene and inserts 12 to 30 random bases after the first
// gene. TRB therefore becomes TRBV1 + junction + TRBC1, and IGK with only IGKC ends in its
// junction. The junction makes every group's contig differ.
std::string chainContig(const GenomeTruth& genome, const ChainGenes& chain, SimRandom& random) {
    std::string contig;
    for (std::size_t i = 0; i < chain.genes.size(); ++i) {
        const GeneTruth& gene = genome.geneByName(chain.genes[i]);
        contig += transcriptSequence(genome, gene, gene.transcripts.front());
        if (i == 0) contig += random.bases(random.between(12, 30));
    }
    return contig;
}

// Hamming distance over a's length; it is only called on UMIs that share umiLength.
uint32_t distance(const std::string& a, const std::string& b) {
    uint32_t d = 0;
    for (std::size_t i = 0; i < a.size(); ++i) d += a[i] != b[i];
    return d;
}

// Makes one chance draw per base whatever the rate, so the number of draws depends only on the
// length.
std::string withSubstitutions(std::string bases, double rate, SimRandom& random) {
    for (char& b : bases)
        if (random.chance(rate)) b = random.otherBase(b);
    return bases;
}

// '#' plus 0..39 spans '#' to 'J', which are Phred+33 scores 2 to 41; the initial 'I' is always
// overwritten.
std::string qualities(std::size_t length, SimRandom& random) {
    std::string qual(length, 'I');
    for (char& q : qual) q = static_cast<char>('#' + random.between(0, 39));
    return qual;
}

class RunBuilder {
public:
    RunBuilder(const GenomeTruth& genome, const VdjSpec& spec) : _genome(genome), _spec(spec), _random(spec.seed) {}

    VdjRun build() {
        const std::vector<ChainGenes> chains = chainsOf(_spec.family);
        for (uint32_t file = 0; file < _spec.files; ++file) {
            std::vector<std::size_t> groupsOfFile;
            for (uint32_t c = 0; c < _spec.cells; ++c) {
                // Cell numbers are spaced by 3 and never repeat across files: with 5 cells, file 1
                // and c 2 give 1000 + 7 * 3 = 1021.
                const uint32_t cell = 1000 + (file * _spec.cells + c) * 3;
                for (const ChainGenes& chain : chains) groupsOfFile.push_back(newGroup(cell, chain));
            }
            // Repeats are appended after the new groups of file 1 only. _firstFileGroups is filled
            // once file 0 finishes, so it is ready at this point.
            if (file == 1)
                for (uint32_t g = 0; g < _spec.repeatedGroups && g < _firstFileGroups.size(); ++g)
                    groupsOfFile.push_back(_firstFileGroups[g]);
            std::vector<VdjReadTruth> reads;
            for (std::size_t index = 0; index < groupsOfFile.size(); ++index) {
                // The first singleReadGroups groups of each file get one molecule with one read.
                // Repeated groups sit last, so they are single only when singleReadGroups exceeds
                // the new groups.
                const bool single = index < _spec.singleReadGroups;
                addGroupReads(groupsOfFile[index], file, single, reads);
            }
            for (uint32_t e = 0; e < _spec.emptyChainRows; ++e) reads.push_back(emptyChainRead(file));
            // Each file is shuffled on its own, so _run.reads stays grouped by file in file order.
            shuffle(reads);
            _run.reads.insert(_run.reads.end(), reads.begin(), reads.end());
            if (file == 0) _firstFileGroups = groupsOfFile;
        }
        return std::move(_run);
    }

private:
    std::size_t newGroup(uint32_t cell, const ChainGenes& chain) {
        VdjGroupTruth group;
        group.cell = cell;
        group.chain = chain.chain;
        group.contig = chainContig(_genome, chain, _random);
        _run.groups.push_back(std::move(group));
        return _run.groups.size() - 1;
    }

    // Draws until the UMI is at least minUmiDistance from every molecule already in the group.
    // That includes molecules from file 0 when a repeated group is read again in file 1.
    std::string newMolecule(VdjGroupTruth& group) {
        std::string umi;
        do {
            umi = _random.bases(_spec.umiLength);
        } while (!std::all_of(group.molecules.begin(), group.molecules.end(),
                              [&](const std::string& other) { return distance(umi, other) >= _spec.minUmiDistance; }));
        group.molecules.push_back(umi);
        return umi;
    }

    void addGroupReads(std::size_t groupIndex, uint32_t file, bool single, std::vector<VdjReadTruth>& reads) {
        VdjGroupTruth& group = _run.groups[groupIndex];
        group.files.push_back(file);
        const uint32_t molecules = single ? 1 : static_cast<uint32_t>(_random.between(1, _spec.maxMolecules));
        for (uint32_t m = 0; m < molecules; ++m) {
            const std::string molecule = newMolecule(group);
            const uint32_t count = single ? 1 : static_cast<uint32_t>(_random.between(1, _spec.maxReadsPerMolecule));
            // Only molecules with at least 3 reads can have a variant, and only their last read
            // changes one base. Two or more reads keep the true UMI, and read.molecule always
            // does.
            const bool variant = count >= 3 && _random.chance(_spec.variantChance);
            for (uint32_t r = 0; r < count; ++r) {
                VdjReadTruth read = windowRead(group, file);
                read.molecule = molecule;
                read.umi = molecule;
                if (variant && r == count - 1) {
                    const std::size_t at = _random.between(0, molecule.size() - 1);
                    read.umi[at] = _random.otherBase(read.umi[at]);
                }
                reads.push_back(std::move(read));
            }
        }
    }

    // The window fits the contig: with a contig of 500 and readLength 150, start is drawn from
    // 0..350. Start and length are taken before substitutions are applied.
    VdjReadTruth windowRead(const VdjGroupTruth& group, uint32_t file) {
        VdjReadTruth read;
        read.file = file;
        read.cell = group.cell;
        read.chain = group.chain;
        const uint32_t length = std::min<uint32_t>(_spec.readLength, static_cast<uint32_t>(group.contig.size()));
        read.start = static_cast<uint32_t>(_random.between(0, group.contig.size() - length));
        read.seq = withSubstitutions(group.contig.substr(read.start, length), _spec.substitutionRate, _random);
        read.qual = qualities(length, _random);
        return read;
    }

    // Gives a random cell and UMI with an empty chain and start 0, and belongs to no group.
    VdjReadTruth emptyChainRead(uint32_t file) {
        VdjReadTruth read;
        read.file = file;
        read.cell = static_cast<uint32_t>(_random.between(1, 999999));
        read.umi = read.molecule = _random.bases(_spec.umiLength);
        read.seq = _random.bases(_spec.readLength);
        read.qual = qualities(_spec.readLength, _random);
        return read;
    }

    // A Fisher–Yates shuffle: position i-1 swaps with a uniform index in 0..i-1.
    void shuffle(std::vector<VdjReadTruth>& reads) {
        for (std::size_t i = reads.size(); i > 1; --i) std::swap(reads[i - 1], reads[_random.between(0, i - 1)]);
    }

    const GenomeTruth& _genome;
    const VdjSpec& _spec;
    SimRandom _random;
    VdjRun _run;
    std::vector<std::size_t> _firstFileGroups;
};

}  // namespace

VdjRun simulateVdjRun(const GenomeTruth& genome, const VdjSpec& spec) { return RunBuilder(genome, spec).build(); }

// Fields are joined by '|' with the UMI as read. An empty-chain row gives "cell|umi||seq|qual".
std::string formatVdjReadLine(const VdjReadTruth& read) {
    return std::to_string(read.cell) + "|" + read.umi + "|" + read.chain + "|" + read.seq + "|" + read.qual;
}

// lines.at throws when a read's file is not below spec.files, so spec must match the one
// simulated. Any family other than "TCR" gets the BCR marker. Truth columns are file, cell, chain,
// UMI as read, true UMI, start and qualities, with no sequence. Each group's FASTA name is unique
// because cell numbers never repeat.
std::vector<std::filesystem::path> writeVdjRun(const VdjRun& run, const VdjSpec& spec,
                                               const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const std::string marker = spec.family == "TCR" ? "_VDJ_TCR_Valid_Reads." : "_VDJ_BCR_Valid_Reads.";
    std::vector<std::filesystem::path> tables;
    std::vector<std::vector<std::string>> lines(spec.files);
    std::vector<std::string> truth;
    for (const VdjReadTruth& read : run.reads) {
        lines.at(read.file).push_back(formatVdjReadLine(read) + "\n");
        truth.push_back(std::to_string(read.file) + "\t" + std::to_string(read.cell) + "\t" + read.chain + "\t" +
                        read.umi + "\t" + read.molecule + "\t" + std::to_string(read.start) + "\t" + read.qual + "\n");
    }
    for (uint32_t file = 0; file < spec.files; ++file) {
        tables.push_back(folder / (spec.sample + marker + std::to_string(file) + ".csv" + (spec.gzip ? ".gz" : "")));
        writeTextLines(tables.back(), lines[file]);
    }
    for (const VdjGroupTruth& group : run.groups)
        writeTextLines(folder / (spec.sample + "_" + std::to_string(group.cell) + "_" + group.chain + ".fa"),
                       {">" + std::to_string(group.cell) + "_" + group.chain + "\n", group.contig + "\n"});
    writeTextLines(folder / "vdj_read_truth.tsv", truth);
    return tables;
}

}  // namespace simulate

/*
 * Builds the reference inputs of a test run from a simulated genome. buildReferenceArchive writes
 * the genome once, assembles a top folder of annotation, aligner indexes and side files, then
 * packs it with tar through pigz. simulatePanel draws separate amplicons from transcripts and
 * random Epitag sequences. samplePanelReads and the two writers turn panel records into FASTA and
 * into FASTQ reads of known origin with uniform quality.
 */
#include "SimulateReference.h"

#include <fstream>
#include <stdexcept>

#include "SimRandom.h"
#include "support/Shell.h"

namespace fs = std::filesystem;

namespace simulate {

namespace {

void run(const std::vector<std::string>& argv) { support::shell::shell_command_log_stderr(argv); }

// Binary mode keeps the text byte for byte; a failed flush throws with the path in the message.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

ReferenceArchive buildReferenceArchive(const ReferenceArchiveSpec& spec, const fs::path& folder) {
    if (spec.topFolder.empty()) throw std::invalid_argument("ReferenceArchiveSpec.topFolder must be named");
    ReferenceArchive result;
    const fs::path source = folder / "source";
    result.top = source / spec.topFolder;
    fs::create_directories(result.top);
    // The genome files go to folder/genome, outside folder/source, so only what is copied or built
    // under the top folder ends up in the archive.
    const GenomeFiles files = writeSimulatedGenome(spec.genome, folder / "genome", result.truth);
    fs::copy_file(files.gtf, result.top / spec.gtfName, fs::copy_options::overwrite_existing);
    if (spec.starIndex) {
        const fs::path index = result.top / "star_index";
        fs::create_directories(index);
        run(starIndexCommand(files, index));
        // STAR's scratch folder is removed before packing so that it is not archived.
        fs::remove_all(index / "_STARtmp");
    }
    if (spec.bwaIndex) {
        const fs::path index = result.top / "bwa-mem2_index";
        fs::create_directories(index);
        // The index is built on a copy inside its own folder, so bwa's index files land next to
        // that genome.fa.
        fs::copy_file(files.fasta, index / "genome.fa");
        run({"bwa", "index", (index / "genome.fa").string()});
    }
    if (spec.mitochondrialContigs) {
        std::string names;
        // One name per line; without a mitochondrial contig the file is written empty.
        for (const auto& name : result.truth.mitochondrialContigs()) names += name + "\n";
        writeText(result.top / "mitochondrial_contigs.txt", names);
    }
    if (spec.genomeFasta) {
        // pipefail makes a bgzip failure fail the whole command; the two paths arrive as $0 and $1
        // instead of being pasted into the script text.
        run({"bash", "-o", "pipefail", "-c", "bgzip -c \"$0\" > \"$1\"", files.fasta.string(),
             (result.top / "genome.fasta.gz").string()});
    }
    if (spec.motifs)
        writeText(result.top / "motifs.pfm", ">MA0001.1 SIM1\nA [ 1 0 0 ]\nC [ 0 1 0 ]\nG [ 0 0 1 ]\nT [ 0 0 0 ]\n");
    result.archive = folder / "reference.tar.gz";
    // -C source makes every entry start with topFolder, which is why an empty topFolder is refused
    // at the top.
    run({"tar", "-C", source.string(), "--use-compress-program", "pigz", "-cf", result.archive.string(),
         spec.topFolder});
    return result;
}

Panel simulatePanel(const PanelSpec& spec) {
    GenomeSpec genomeSpec = spec.genome;
    // Antisense and overlapping partners share sequence: their amplicons would not tell reads apart.
    genomeSpec.antisensePair = false;
    genomeSpec.overlappingPair = false;
    const GenomeTruth genome = simulateGenome(genomeSpec);
    SimRandom random(spec.seed);
    Panel panel;
    for (const GeneTruth& gene : genome.genes) {
        if (gene.transcripts.empty()) continue;
        const std::string sequence = transcriptSequence(genome, gene, gene.transcripts.front());
        // Each amplicon from its own stretch of the transcript, so that no two share sequence.
        const std::size_t stretch = sequence.size() / std::max<uint32_t>(1, spec.ampliconsPerGene);
        if (stretch < spec.ampliconLength) continue;
        for (uint32_t k = 1; k <= spec.ampliconsPerGene; ++k) {
            const auto start = (k - 1) * stretch + random.between(0, stretch - spec.ampliconLength);
            panel.amplicons.push_back(
                {gene.name + "|amplicon_" + std::to_string(k), sequence.substr(start, spec.ampliconLength)});
        }
    }
    for (uint32_t k = 1; k <= spec.epitags; ++k) {
        const std::string name = "EPI" + std::to_string(k);
        panel.epitags.push_back({k == 1 ? name : name + "|pAbO", random.bases(spec.epitagLength)});
    }
    return panel;
}

void writePanelFasta(const std::vector<PanelRecord>& records, const fs::path& path) {
    std::string text;
    for (const auto& record : records) {
        text += ">" + record.id + "\n";
        for (std::size_t at = 0; at < record.seq.size(); at += 60) text += record.seq.substr(at, 60) + "\n";
    }
    writeText(path, text);
}

// One generator serves all records, so adding or reordering records changes every later read;
// names count up across the whole result, from panelread1.
std::vector<PanelRead> samplePanelReads(const std::vector<PanelRecord>& records, uint32_t perRecord, uint32_t length,
                                        uint64_t seed) {
    SimRandom random(seed);
    std::vector<PanelRead> reads;
    for (const auto& record : records) {
        if (record.seq.size() < length) continue;
        for (uint32_t i = 0; i < perRecord; ++i) {
            const auto offset = static_cast<uint32_t>(random.between(0, record.seq.size() - length));
            reads.push_back(
                {"panelread" + std::to_string(reads.size() + 1), record.seq.substr(offset, length), record.id, offset});
        }
    }
    return reads;
}

void writePanelReadsFastq(const std::vector<PanelRead>& reads, const fs::path& path) {
    std::string text;
    for (const auto& read : reads)
        text += "@" + read.name + "\n" + read.sequence + "\n+\n" + std::string(read.sequence.size(), 'I') + "\n";
    writeText(path, text);
}

}  // namespace simulate

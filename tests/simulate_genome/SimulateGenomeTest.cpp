/*
 * Checks the genome simulator from several sides. Writing the same spec twice must give
 * byte-identical FASTA and GTF files, and a different seed must give a different FASTA. The
 * in-memory truth is checked for its contigs, its sense/antisense and same-strand overlapping gene
 * pairs, the V(D)J types and the splice donor motifs, and the GTF flavors are checked by searching
 * the written text. Sampled reads must match the genome at their truth blocks. The last test runs
 * the STAR aligner as a child process on the written files and compares each primary alignment
 * with its read's truth.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "SimulateGenome.h"

// Passed to posix_spawnp so the child inherits this process's environment, including the PATH used
// to find STAR.
extern char** environ;

namespace {

using namespace simulate;
namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    // Binary mode keeps every byte as written, so the equality checks compare the exact bytes of
    // the files.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A uniquely named folder under the system temp directory, removed with everything in it when the
// object goes out of scope.
struct TempFolder {
    fs::path path;
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "simgenome.XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of pattern, and
        // the resulting name is read back from that buffer.
        path = mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path); }
};

// The vector is taken by value so the char pointers into its strings stay valid until the spawn
// has used them. The pointer array must end with nullptr. The result is -1 when the spawn fails or
// the child does not exit normally, for example when a signal kills it; otherwise it is the
// child's exit code.
int runProgram(std::vector<std::string> argv, const fs::path& workDir) {
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The directory change and the stdout redirect apply only in the child. Relative paths in the
    // command therefore resolve against workDir, and the program's stdout is discarded while
    // stderr still reaches the test log.
    posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Intervals are closed at both ends, so touching counts: [10,20] and [20,30] overlap, but [10,20]
// and [21,30] do not.
bool overlaps(Interval a, Interval b) { return a.start <= b.end && b.start <= a.end; }

TEST(SimulateGenome, SameSeedSameFilesOtherSeedOtherGenome) {
    TempFolder a, b, c;
    GenomeSpec spec;
    GenomeTruth truth;
    // The same truth object is reused as an out-parameter, and each call overwrites it.
    writeSimulatedGenome(spec, a.path, truth);
    writeSimulatedGenome(spec, b.path, truth);
    spec.seed = 2;
    writeSimulatedGenome(spec, c.path, truth);
    EXPECT_EQ(readFile(a.path / "genome.fa"), readFile(b.path / "genome.fa"));
    EXPECT_EQ(readFile(a.path / "genes.gtf"), readFile(b.path / "genes.gtf"));
    EXPECT_NE(readFile(a.path / "genome.fa"), readFile(c.path / "genome.fa"));
}

TEST(SimulateGenome, ContigsGenesAndSpecialCasesAreThere) {
    GenomeSpec spec;
    spec.contigLengths = {90000, 60000};
    const GenomeTruth genome = simulateGenome(spec);
    // Only two lengths are given, yet three contigs are expected, because the simulator adds chrM
    // after the listed contigs.
    ASSERT_EQ(genome.contigs.size(), 3u);
    EXPECT_EQ(genome.contigs[0].name, "chr1");
    EXPECT_EQ(genome.contigs[0].sequence.size(), 90000u);
    EXPECT_EQ(genome.contigs[2].name, "chrM");
    EXPECT_EQ(genome.mitochondrialContigs(), std::vector<std::string>{"chrM"});

    const GeneTruth& sense = genome.geneByName("PAIRA");
    const GeneTruth& antisense = genome.geneByName("PAIRA-AS1");
    EXPECT_NE(sense.strand, antisense.strand);
    // Comparing PAIRA's last exon with PAIRA-AS1's first exon expects the antisense gene to begin
    // inside PAIRA's final exon. Exon order is ascending, as the loop below asserts.
    EXPECT_TRUE(overlaps(sense.transcripts[0].exons.back(), antisense.transcripts[0].exons.front()));
    const GeneTruth& first = genome.geneByName("OVLA");
    const GeneTruth& second = genome.geneByName("OVLB");
    EXPECT_EQ(first.strand, second.strand);
    EXPECT_TRUE(overlaps(first.transcripts[0].exons.back(), second.transcripts[0].exons.front()));

    std::map<std::string, std::string> vdjTypes;
    for (const GeneTruth& gene : genome.genes) {
        if (gene.kind == GeneKind::Vdj) vdjTypes[gene.name] = gene.type;
        // Spans are 1-based and inclusive, so a span may end exactly at the contig length but not
        // beyond it.
        EXPECT_LE(gene.span.end, genome.contig(gene.contig).sequence.size()) << gene.name;
        for (const TranscriptTruth& transcript : gene.transcripts)
            for (size_t e = 0; e + 1 < transcript.exons.size(); ++e) {
                // An exon ending at 100 needs the next one to start at 102 or later, which leaves
                // at least one intron base. This is an ASSERT so that a bad order stops the test
                // before the substr below.
                ASSERT_LT(transcript.exons[e].end + 1, transcript.exons[e + 1].start) << gene.name;
                // Canonical motif on the transcribed strand.
                const std::string& sequence = genome.contig(gene.contig).sequence;
                // Because exon ends are 1-based, end used as a 0-based index lands on the first
                // intron base. On '+' these two bases are the donor GT; on '-' they are the
                // reverse complement of the acceptor AG, which reads CT.
                const std::string donor = sequence.substr(transcript.exons[e].end, 2);
                EXPECT_EQ(donor, gene.strand == '+' ? "GT" : "CT") << gene.name;
            }
    }
    // operator[] yields an empty string for a name that was never stored, so a missing gene fails
    // the comparison instead of throwing.
    EXPECT_EQ(vdjTypes["TRAV1"], "TR_V_gene");
    EXPECT_EQ(vdjTypes["TRBC1"], "TR_C_gene");
    EXPECT_EQ(vdjTypes["IGHV1"], "IG_V_gene");
    EXPECT_EQ(genome.geneByName("MT-CO1").contig, "chrM");
}

TEST(SimulateGenome, GtfFlavorsNameTheTypeAttribute) {
    TempFolder folder;
    GenomeSpec spec;
    spec.flavor = GtfFlavor::GeneBiotype;
    GenomeTruth truth;
    const GenomeFiles files = writeSimulatedGenome(spec, folder.path, truth);
    const std::string gtf = readFile(files.gtf);
    EXPECT_NE(gtf.find("gene_biotype \"TR_V_gene\"; gene_name \"TRAV1\";"), std::string::npos);
    EXPECT_EQ(gtf.find("gene_type"), std::string::npos);
    // Rewrites the truth filled above with the Both flavor, which puts gene_type before
    // gene_biotype on the same line.
    writeGtf(truth, folder.path / "both.gtf", GtfFlavor::Both);
    EXPECT_NE(readFile(folder.path / "both.gtf").find("gene_type \"IG_C_gene\"; gene_biotype \"IG_C_gene\";"),
              std::string::npos);
}

TEST(SimulateGenome, ReadsMatchTheGenomeAtTheirTruthBlocks) {
    const GenomeTruth genome = simulateGenome(GenomeSpec{});
    ReadSpec spec;
    spec.intronicReadsPerGene = 1;
    spec.intergenicReads = 10;
    spec.antisense = true;
    const std::vector<TranscriptRead> reads = sampleReads(genome, spec);
    size_t spliced = 0, intronic = 0, intergenic = 0;
    for (const TranscriptRead& read : reads) {
        std::string genomic;
        // Blocks are 1-based and inclusive: a block 101–150 takes substr(100, 50). Concatenating
        // the blocks rebuilds the read's genomic text.
        for (const Interval& block : read.blocks)
            genomic += genome.contig(read.contig).sequence.substr(block.start - 1, block.length());
        // Read sequences are in read orientation, so reads on '-' are reverse-complemented before
        // they are compared with the forward genomic text.
        EXPECT_EQ(read.genomicStrand == '+' ? read.sequence : reverseComplement(read.sequence), genomic) << read.name;
        if (read.source == ReadSource::Exonic) {
            // Antisense reads align to the opposite strand of their gene.
            EXPECT_NE(read.genomicStrand, genome.geneByName(read.geneName).strand);
        }
        spliced += read.spliced();
        intronic += read.source == ReadSource::Intronic;
        intergenic += read.source == ReadSource::Intergenic;
    }
    // The spliced and intronic counts come from sampling, so they get lower bounds only;
    // intergenic reads are asked for by count and must match exactly.
    EXPECT_GT(spliced, 20u);
    EXPECT_GT(intronic, 10u);
    EXPECT_EQ(intergenic, 10u);
}

// The generated genome, GTF and reads with the real aligner: every read lands where its truth says.
TEST(SimulateGenome, StarAlignsReadsToTheirTruth) {
    TempFolder folder;
    GenomeSpec genomeSpec;
    genomeSpec.contigLengths = {60000, 50000};
    genomeSpec.genesPerContig = 4;
    GenomeTruth genome;
    const GenomeFiles files = writeSimulatedGenome(genomeSpec, folder.path, genome);
    ReadSpec readSpec;
    readSpec.readsPerTranscript = 10;
    const std::vector<TranscriptRead> reads = sampleReads(genome, readSpec);
    writeFastq(reads, folder.path / "reads.fastq");
    fs::create_directories(folder.path / "index");
    // Because runProgram changes into folder.path, the relative names index, reads.fastq and
    // tmp_align resolve there, and STAR writes Aligned.out.sam in that folder.
    ASSERT_EQ(runProgram(starIndexCommand(files, folder.path / "index"), folder.path), 0);
    ASSERT_EQ(runProgram({"STAR", "--genomeDir", "index", "--readFilesIn", "reads.fastq", "--runThreadN", "2",
                          "--outSAMtype", "SAM", "--outTmpDir", "tmp_align"},
                         folder.path),
              0);
    std::map<std::string, const TranscriptRead*> byName;
    for (const TranscriptRead& read : reads) byName[read.name] = &read;
    std::ifstream sam(folder.path / "Aligned.out.sam");
    std::string line;
    size_t placed = 0, splicedPlaced = 0;
    while (std::getline(sam, line)) {
        if (line.empty() || line[0] == '@') continue;
        std::istringstream fields(line);
        std::string name, contig, cigar;
        int flag = 0;
        uint32_t position = 0;
        // SAM columns are read in order: QNAME, FLAG, RNAME, POS, MAPQ, CIGAR.
        fields >> name >> flag >> contig >> position;
        fields.ignore(1);
        std::string mapq;
        fields >> mapq >> cigar;
        // Flag 0x100 marks a secondary alignment. Skipping it counts each read once, by its
        // primary alignment.
        if (flag & 0x100) continue;
        // at() throws if STAR reports a name that the truth does not have.
        const TranscriptRead& truth = *byName.at(name);
        // A placement is right when the contig matches, the 1-based leftmost position equals the
        // first block start, and flag 0x10 (reverse strand) agrees with a '-' truth strand.
        const bool right = contig == truth.contig && position == truth.blocks.front().start &&
                           ((flag & 0x10) != 0) == (truth.genomicStrand == '-');
        placed += right;
        // A spliced read also needs an N (skipped region) in its CIGAR to count as spliced and
        // placed.
        if (right && truth.spliced() && cigar.find('N') != std::string::npos) ++splicedPlaced;
    }
    // Integer division floors the bound: 1000 reads need at least 980 right placements.
    EXPECT_GE(placed, reads.size() * 98 / 100);
    size_t splicedTruth = std::count_if(reads.begin(), reads.end(), [](const auto& r) { return r.spliced(); });
    // A nonzero spliced count keeps the 90% check below from passing with nothing to check.
    EXPECT_GT(splicedTruth, 0u);
    EXPECT_GE(splicedPlaced, splicedTruth * 9 / 10);
}

}  // namespace

/*
 * End-to-end tests that run the built Chainsmith executable as a child process with five
 * arguments: contig FASTA, alignment file, read count, dsLimit and the extend flag. They check its
 * exit status, standard output and standard error. Inputs are written into the ScratchDir
 * fixture's directory, and both streams are captured to files there. Standard output can be sent
 * elsewhere to make writes fail. Records are FASTA with headers
 * "label1,label1_label2_rank,reads,molecules". Simulated samples supply known contigs, reads and
 * molecules, and one test aligns reads with bwa when it is installed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "../common/ProgramRun.h"
#include "ContigSimulation.h"
#include "ScratchDir.h"

namespace fs = std::filesystem;

namespace {

// CHAINSMITH_PROGRAM is a compile-time macro holding the path of the executable under test.
std::string chainsmith() { return CHAINSMITH_PROGRAM; }

struct FastaRecord {
    std::string header;
    std::string sequence;
};

// Each record is read as exactly one header line and one sequence line. A header with no following
// line is dropped, and an empty sequence line still forms a record.
std::vector<FastaRecord> fastaRecords(const std::string& text) {
    std::vector<FastaRecord> records;
    std::istringstream in(text);
    std::string header, sequence;
    while (std::getline(in, header) && std::getline(in, sequence)) records.push_back({header, sequence});
    return records;
}

class ChainsmithProgram : public ScratchDir {
protected:
    // The program path goes first as argv[0]. Standard output goes to outPath, or to stdout.txt in
    // the scratch directory, and standard error goes to stderr.txt.
    ProgramRun chainsmithRun(const std::vector<std::string>& arguments, std::string outPath = "") {
        std::vector<std::string> argv{chainsmith()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return runProgramCapturing(argv, outPath.empty() ? dir / "stdout.txt" : fs::path(outPath), dir / "stderr.txt");
    }
};

// The exact text expected on standard error when the argument count is wrong.
const std::string USAGE =
    "Error. Run as: Chainsmith <inchworm_assembly.fa> <aligned_sam> <numReadsFastq> <dsLimit> "
    "<true/false for whether to extend contigs or not>\n";

}  // namespace

TEST_F(ChainsmithProgram, WrongArgumentCountPrintsUsageAndEnds255) {
    // Zero, four and six arguments are each rejected; only five are accepted.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"a", "b", "1", "2"}, {"a", "b", "1", "2", "true", "x"}}) {
        const ProgramRun result = chainsmithRun(arguments);
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, USAGE);
    }
}

TEST_F(ChainsmithProgram, ContigFileNameWithoutLabelsEnds255) {
    // Neither file exists, yet the label error is reported. This shows the file name is checked
    // before any file is opened, and the message uses the base name without its extension.
    const ProgramRun result = chainsmithRun({(dir / "asm_X1.fa").string(), "reads.sam", "1", "1", "true"});
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Chainsmith: ERROR    asm_X1 does not match expected format"), std::string::npos);
}

TEST_F(ChainsmithProgram, PrintsRankedContigsByteExact) {
    const std::string contigs = write("asm_X1_Y2.fa", ">c1 len=12\nACGTACGTACGT\n>c2\nGGGGCCCCAAAA\n>c3\nTTTTT\n");
    // c1 has reads 1 and 2 (U1), and read 5 is reverse-strand and uncounted. c2 has reads 3 and 4
    // (U2, U3). c4 is absent from the FASTA and gets read 6. c3 has no reads.
    const std::string sam = write("reads.sam",
                                  "@SQ\tSN:c1\tLN:12\n@SQ\tSN:c2\tLN:12\n@SQ\tSN:c3\tLN:5\n@SQ\tSN:c4\tLN:4\n"
                                  "1,cell,U1,/1\t0\tc1\t1\t60\t12M\t*\t0\t0\tACGTACGTACGT\t*\n"
                                  "2,cell,U1,/1\t0\tc1\t1\t60\t12M\t*\t0\t0\tACGTACGTACGT\t*\n"
                                  "3,cell,U2,/1\t0\tc2\t1\t60\t12M\t*\t0\t0\tGGGGCCCCAAAA\t*\n"
                                  "4,cell,U3,/1\t256\tc2\t1\t60\t2S10M\t*\t0\t0\tTTGGGGCCCCAA\t*\n"
                                  "5,cell,U4,/1\t16\tc1\t1\t60\t12M\t*\t0\t0\tACGTACGTACGT\t*\n"
                                  "6,cell,U5,/1\t0\tc4\t1\t60\t4M\t*\t0\t0\tACGT\t*\n");
    ProgramRun result = chainsmithRun({contigs, sam, "250", "100", "false"});
    EXPECT_EQ(result.status, 0);
    // 250/100 gives a scale factor of 2. c2 has 2 molecules and 4 reads, so it ranks first. c1 (1
    // molecule, 4 reads) ranks ahead of c4 (1 molecule, 2 reads). c4 has no sequence, so its
    // sequence line is empty.
    EXPECT_EQ(result.out, ">X1,X1_Y2_1,4,2\nGGGGCCCCAAAA\n>X1,X1_Y2_2,4,1\nACGTACGTACGT\n>X1,X1_Y2_3,2,1\n\n");
    EXPECT_NE(result.err.find("Skipped contig: c3 with no mapped reads."), std::string::npos);

    // 0x10 is 16 and "abc" is 0, so the factor is 1 and the counts are not scaled.
    result = chainsmithRun({contigs, sam, "0x10", "abc", "true"});
    EXPECT_EQ(result.status, 0);
    // With extension, read 4's 2S clip hangs before c2's start and "TT" is prepended. c4 is
    // rebuilt from read 6 alone.
    EXPECT_EQ(result.out, ">X1,X1_Y2_1,2,2\nTTGGGGCCCCAAAA\n>X1,X1_Y2_2,2,1\nACGTACGTACGT\n>X1,X1_Y2_3,1,1\nACGT\n");

    // Only the exact lowercase "true" turns extension on, so these runs print c2 without the "TT".
    for (const char* notTrue : {"TRUE", "True", "1"}) {
        EXPECT_EQ(chainsmithRun({contigs, sam, "1", "1", notTrue}).out.substr(0, 33),
                  ">X1,X1_Y2_1,2,2\nGGGGCCCCAAAA\n>X1,");
    }
}

// With no alignments every contig is skipped, so the run succeeds with empty output.
TEST_F(ChainsmithProgram, MissingAlignmentFileEndsWithStatusZeroAndNoRecords) {
    const std::string contigs = write("asm_X1_Y2.fa", ">c1\nACGT\n");
    const ProgramRun result = chainsmithRun({contigs, (dir / "missing.sam").string(), "1", "1", "true"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("INFO     Done"), std::string::npos);
}

// A contig file that cannot be opened ends the run with status 1, naming the file and the cause,
// before the alignments are read and with nothing on standard output.
TEST_F(ChainsmithProgram, ContigFileThatCannotBeOpenedIsAFailure) {
    const std::string sam = write("reads.sam", "@SQ\tSN:c1\tLN:4\n1,c,U1\t0\tc1\t1\t60\t4M\t*\t0\t0\tACGT\t*\n");
    const std::string file = write("asm_X1_Y2.fa", ">c1\nACGT\n");
    // A link to a file that does not exist, so opening through it fails the same way as a missing
    // file.
    std::filesystem::create_symlink(dir / "asm_gone_Y2.fa", dir / "asm_link_Y2.fa");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {(dir / "asm_A_B.fa").string(), "No such file or directory"},
        {(dir / "asm_link_Y2.fa").string(), "No such file or directory"},
        {file + "/asm_A_B.fa", "Not a directory"},
    };
    for (const auto& [contigs, cause] : cases) {
        const ProgramRun result = chainsmithRun({contigs, sam, "1", "1", "false"});
        EXPECT_EQ(result.status, 1) << contigs;
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("Failed to open file: " + contigs + ": " + cause), std::string::npos) << result.err;
        // Neither later message appears, which shows the run stops before the alignments are
        // parsed.
        EXPECT_EQ(result.err.find("Parsed read alignments."), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("INFO     Done"), std::string::npos) << result.err;
    }
}

TEST_F(ChainsmithProgram, DamagedInputsAndNegativeCountsEndWithStatusOneAndNoRecords) {
    const std::string contigs = write("asm_X1_Y2.fa", ">c1\nACGT\n");
    const std::string sam = write("reads.sam", "@SQ\tSN:c1\tLN:4\n1,c,U1\t0\tc1\t1\t60\t4M\t*\t0\t0\tACGT\t*\n");
    std::string cutGzip;
    {
        std::string text;
        // 2000 records are compressed by the gzip tool, and the result is cut to half its size.
        for (int i = 0; i < 2000; ++i) text += ">c" + std::to_string(i) + "\nACGTACGTTTGACCA\n";
        const std::string plain = write("many.fa", text);
        ASSERT_EQ(std::system(("gzip -c " + plain + " > " + (dir / "asm_X1_Y3.fa.gz").string()).c_str()), 0);
        cutGzip = (dir / "asm_X1_Y3.fa.gz").string();
        fs::resize_file(cutGzip, fs::file_size(cutGzip) / 2);
    }
    // The POS field "x" is not a number.
    const std::string badLine = write("bad.sam", "@SQ\tSN:c1\tLN:4\n1,c,U1\t0\tc1\tx\t60\t4M\t*\t0\t0\tACGT\t*\n");
    const std::string binary = write("binary.sam", std::string("\x01\x02\xff\xfe\n\x00\x7f", 7));
    // Each failure must leave standard output empty, so no partial records are printed.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{cutGzip, sam, "1", "1", "false"}, "Failed to read file: " + cutGzip},
        {{contigs, badLine, "1", "1", "false"}, badLine},
        {{contigs, binary, "1", "1", "false"}, binary},
        {{contigs, sam, "-5", "1", "false"}, "A count may not be negative: -5"},
    };
    for (const auto& [arguments, message] : cases) {
        const ProgramRun result = chainsmithRun(arguments);
        EXPECT_EQ(result.status, 1) << message;
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    }
}

TEST_F(ChainsmithProgram, FailedOutputWriteIsAFailure) {
    const std::string contigs = write("asm_X1_Y2.fa", ">c1\nACGT\n");
    const std::string sam = write("reads.sam", "@SQ\tSN:c1\tLN:4\n1,c,U1\t0\tc1\t1\t60\t4M\t*\t0\t0\tACGT\t*\n");
    // Every write to /dev/full fails, so the output error must turn into status 1 without the
    // finishing message.
    const ProgramRun result = chainsmithRun({contigs, sam, "1", "1", "false"}, "/dev/full");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("ERROR    Failed to write the contigs to standard output"), std::string::npos);
    EXPECT_EQ(result.err.find("INFO     Done"), std::string::npos);
}

TEST_F(ChainsmithProgram, CountsReadsAndMoleculesOfSimulatedSample) {
    // Counts "0" and "0" give a factor of 1, so headers carry the raw simulated counts.
    const contig_simulation::Sample sample = contig_simulation::simulate({.contigs = 40, .reads = 3000, .seed = 5});
    const std::string contigs = write("asm_C7_TRB.fa", sample.fasta);
    const std::string sam = write("reads.sam", sample.sam);
    const ProgramRun result = chainsmithRun({contigs, sam, "0", "0", "false"});
    ASSERT_EQ(result.status, 0) << result.err;

    std::vector<const contig_simulation::ContigTruth*> expected;
    for (const auto& c : sample.contigs) {
        if (c.reads > 0) expected.push_back(&c);
    }
    // The expected order follows the ranking rule, and ties keep simulation order, which the
    // program must match. Without extension only sequence lengths are compared.
    std::stable_sort(expected.begin(), expected.end(), [](const auto* a, const auto* b) {
        return std::make_tuple(a->molecules.size(), a->reads, a->sequence.size()) >
               std::make_tuple(b->molecules.size(), b->reads, b->sequence.size());
    });
    const std::vector<FastaRecord> records = fastaRecords(result.out);
    ASSERT_EQ(records.size(), expected.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].header, ">C7,C7_TRB_" + std::to_string(i + 1) + "," + std::to_string(expected[i]->reads) +
                                         "," + std::to_string(expected[i]->molecules.size()));
        EXPECT_EQ(records[i].sequence.size(), expected[i]->sequence.size());
    }
}

TEST_F(ChainsmithProgram, RebuildsSimulatedContigsAndExtendsThemIntoTheirFlanks) {
    const contig_simulation::Sample sample = contig_simulation::simulate({.contigs = 8, .reads = 1500, .seed = 9});
    const std::string contigs = write("asm_C7_IGH.fa", sample.fasta);
    const std::string sam = write("reads.sam", sample.sam);
    // 3000/1500 gives a factor of 2, hence the doubled read count in each header.
    const ProgramRun result = chainsmithRun({contigs, sam, "3000", "1500", "true"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<FastaRecord> records = fastaRecords(result.out);
    ASSERT_EQ(records.size(), sample.contigs.size());
    for (const FastaRecord& record : records) {
        SCOPED_TRACE(record.header);
        // Each printed sequence must contain a true contig exactly, so read errors were voted out.
        // It must lie inside that contig's molecule, so extension adds only true flank, and it
        // must be longer than the contig.
        const auto truth = std::find_if(sample.contigs.begin(), sample.contigs.end(), [&](const auto& c) {
            return record.sequence.find(c.sequence) != std::string::npos;
        });
        ASSERT_NE(truth, sample.contigs.end()) << "read errors must not survive the consensus";
        EXPECT_NE(truth->molecule.find(record.sequence), std::string::npos);
        EXPECT_GT(record.sequence.size(), truth->sequence.size());
        EXPECT_NE(record.header.find("," + std::to_string(2 * truth->reads) + ","), std::string::npos);
    }
}

TEST_F(ChainsmithProgram, NonAsciiContigIsPrintedUnrefinedWithWarning) {
    const std::string contigs = write("asm_X1_Y2.fa", ">c1\nACGT\xe9GGTACC\n");
    const std::string sam =
        write("reads.sam", "@SQ\tSN:c1\tLN:10\n1,c,U1\t0\tc1\t1\t60\t10M\t*\t0\t0\tACGTAGGTAC\t*\n");
    const ProgramRun result = chainsmithRun({contigs, sam, "1", "1", "true"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, ">X1,X1_Y2_1,1,1\nACGT\xe9GGTACC\n");
    EXPECT_NE(result.err.find("WARNING  Contig c1"), std::string::npos);
}

// Reads of a known sequence, aligned by bwa to a contig that carries a planted error and lacks
// both ends of that sequence: the consensus repairs the error and grows into the ends.
TEST_F(ChainsmithProgram, ConsensusRepairsPlantedErrorAndExtendsWithRealAligner) {
    if (std::system("command -v bwa > /dev/null 2>&1") != 0) GTEST_SKIP() << "bwa not installed";
    // A fixed seed makes the truth reproducible. The contig is truth[60,340), so it lacks 60 bases
    // at each end, and the planted error sits at truth position 200.
    std::mt19937_64 random(17);
    const std::string truth = contig_simulation::randomBases(random, 400);
    std::string contig = truth.substr(60, 280);
    const std::size_t planted = 140;
    contig[planted] = contig[planted] == 'A' ? 'C' : 'A';
    const std::string contigs = write("asm_X1_TRA.fa", ">c1\n" + contig + "\n");

    std::string fastq;
    // 100-base reads every 4 bases give 76 reads starting at 0 through 300. Molecule ids cycle
    // through U0..U8.
    for (std::size_t start = 0; start + 100 <= truth.size(); start += 4) {
        fastq += "@" + std::to_string(start) + ",cell,U" + std::to_string(start % 9) + ",/1\n" +
                 truth.substr(start, 100) + "\n+\n" + std::string(100, 'I') + "\n";
    }
    write("reads.fq", fastq);
    const std::string sam = (dir / "reads.sam").string();
    // bwa indexes the contig and aligns the reads inside the scratch directory, writing the SAM
    // that the program reads.
    const std::string command = "cd '" + dir.string() + "' && bwa index asm_X1_TRA.fa 2>/dev/null && " +
                                "bwa mem -v 0 asm_X1_TRA.fa reads.fq > reads.sam 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);

    const ProgramRun result = chainsmithRun({contigs, sam, "1", "1", "true"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<FastaRecord> records = fastaRecords(result.out);
    ASSERT_EQ(records.size(), 1u);
    const std::string& refined = records[0].sequence;
    // The refined contig must grow by more than 40 bases in total.
    EXPECT_GT(refined.size(), contig.size() + 40);
    // Being an exact substring of the truth shows the planted error was repaired. The offset then
    // shows growth on both sides.
    const std::size_t at = truth.find(refined);
    ASSERT_NE(at, std::string::npos) << refined;
    EXPECT_LT(at, 60u);                    // grown to the left
    EXPECT_GT(at + refined.size(), 340u);  // and to the right
    // Truth position 200 sits at index 60+140-at in the refined sequence.
    EXPECT_EQ(refined[60 - at + planted], truth[60 + planted]);
}

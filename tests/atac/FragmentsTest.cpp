/*
 * Tests for the fragment-table routine. Each test builds small coordinate-sorted BAMs from
 * hand-written SAM pairs and compares the table written by fragments::write_fragments with the
 * expected text. The table has one tab-separated row per contig, start, end and cell, followed by
 * a count. Every case runs both with one worker on large chunks and with several workers on
 * one-record chunks, so splitting the work must not change the result. Damaged inputs, bad options
 * and an unwritable output must throw and leave no file whose name begins with the output name.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "AtacTestSupport.h"
#include "SimulateAtac.h"
#include "fragments/Fragments.h"

namespace {

// Case-insensitive, and it matches any contig name except exactly chrM or MT. The $ inside the
// lookahead lets longer names such as chrM_random pass, while mt is still dropped.
const std::string kNuclear = "(?i)^(?!(?:chrM|MT)$)";
// The header declares coordinate order and every contig the cases use, each 20000 bases long, so
// records on chrM, MT, mt and chrM_random are valid and only the chromosome filter drops them.
const std::string kHeader =
    "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:20000\n@SQ\tSN:chr2\tLN:20000\n@SQ\tSN:chrM\tLN:20000\n"
    "@SQ\tSN:MT\tLN:20000\n@SQ\tSN:mt\tLN:20000\n@SQ\tSN:chrM_random\tLN:20000\n";

// One mate of a pair of 10-base reads: the fragment of a pair at forward position F and reverse
// position R (1-based) runs from F - 1 + 4 to R - 1 + 10 - 5 = R + 4, so its length is R - F + 1.
struct Mate {
    int flag;
    int pos;
    // The defaults make a kept mate: MAPQ 30 is the lowest quality kept (29 is dropped below), on
    // chr1, with a CB tag for cell C1 and a 10-base match.
    int mapq = 30;
    std::string contig = "chr1";
    std::string tags = "\tCB:Z:C1";
    std::string cigar = "10M";
};

std::string samLine(const std::string& name, const Mate& self, const Mate& mate) {
    // SAM writes "=" in the mate-contig column when both mates share a contig; otherwise it writes
    // the mate's contig name, which the across-contigs case relies on.
    const std::string mateContig = mate.contig == self.contig ? "=" : mate.contig;
    // The template length is written as 0 and SEQ/QUAL as "*". The tags are appended as given, so
    // an empty tag string yields a record with no CB at all.
    return name + "\t" + std::to_string(self.flag) + "\t" + self.contig + "\t" + std::to_string(self.pos) + "\t" +
           std::to_string(self.mapq) + "\t" + self.cigar + "\t" + mateContig + "\t" + std::to_string(mate.pos) +
           "\t0\t*\t*" + self.tags + "\n";
}

// Writes the forward mate first, then the reverse one. Each line carries the other mate's
// position, so the two lines describe one pair.
std::string pair(const std::string& name, Mate forward, Mate reverse) {
    return samLine(name, forward, reverse) + samLine(name, reverse, forward);
}

// SAM flag 99 marks a paired, properly paired first mate whose mate is reversed; 147 marks the
// reversed second mate. with_flag ORs extra bits onto these.
Mate fwd(int pos) { return {99, pos}; }
Mate rev(int pos) { return {147, pos}; }
Mate with_flag(Mate m, int extra) {
    m.flag |= extra;
    return m;
}
Mate with_mapq(Mate m, int mapq) {
    m.mapq = mapq;
    return m;
}
Mate on(Mate m, const std::string& contig) {
    m.contig = contig;
    return m;
}
Mate long_read(Mate m) {
    m.cigar = "30M";
    return m;
}
Mate tagged(Mate m, const std::string& tags) {
    m.tags = tags;
    return m;
}

// Runs the routine on the nuclear contigs with the given worker count and records per unit of
// work, then returns the whole output table.
std::string runRoutine(const std::string& bam, const std::string& out, int nproc, std::int64_t chunksize) {
    fragments::Options options;
    options.chromosomes = kNuclear;
    options.nproc = nproc;
    options.chunksize = chunksize;
    fragments::write_fragments(bam, out, options);
    return readWholeFile(out);
}

}  // namespace

// Worked limits from the Mate formula: fwd(1001)/rev(1200) gives 1004..1204. Length R - F + 1 is
// kept from 10 to 5000 and dropped at 9 or 5001. A 30M reverse mate at 1001 ends at 1001 - 1 + 30
// - 5 = 1025. Identical fragments of one cell merge into one row with count 2.
TEST(FragmentRoutine, OneLinePerKeptPairAndNoneForEachDroppedCase) {
    ScratchDirectory scratch;
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"both MAPQ 30", pair("a", fwd(1001), rev(1200)), "chr1\t1004\t1204\tC1\t1\n"},
        {"forward MAPQ 29", pair("a", with_mapq(fwd(1001), 29), rev(1200)), ""},
        {"reverse MAPQ 29", pair("a", fwd(1001), with_mapq(rev(1200), 29)), ""},
        {"length 9", pair("a", fwd(1001), rev(1009)), ""},
        {"length 10", pair("a", fwd(1001), rev(1010)), "chr1\t1004\t1014\tC1\t1\n"},
        {"length 5000", pair("a", fwd(1001), rev(6000)), "chr1\t1004\t6004\tC1\t1\n"},
        {"length 5001", pair("a", fwd(1001), rev(6001)), ""},
        {"reverse mate left of the forward one", pair("a", fwd(1001), rev(995)), ""},
        {"unmapped", pair("a", with_flag(fwd(1001), 0x4), with_flag(rev(1200), 0x8)), ""},
        {"mate unmapped", pair("a", with_flag(fwd(1001), 0x8), rev(1200)), ""},
        {"secondary", pair("a", with_flag(fwd(1001), 0x100), rev(1200)), ""},
        {"supplementary", pair("a", fwd(1001), with_flag(rev(1200), 0x800)), ""},
        {"QC fail", pair("a", with_flag(fwd(1001), 0x200), rev(1200)), ""},
        // A BAM none of whose reads carries the tag is refused (see the cut-site tests); here another pair has it.
        {"no CB", pair("a", tagged(fwd(1001), ""), tagged(rev(1200), "")) + pair("b", fwd(2001), rev(2200)),
         "chr1\t2004\t2204\tC1\t1\n"},
        {"CB of the wrong type",
         pair("a", tagged(fwd(1001), "\tCB:i:5"), tagged(rev(1200), "\tCB:i:5")) + pair("b", fwd(2001), rev(2200)),
         "chr1\t2004\t2204\tC1\t1\n"},
        {"across contigs", pair("a", fwd(1001), on(rev(1200), "chr2")), ""},
        {"same strand", pair("a", {67, 1001}, {131, 1200}), ""},
        {"duplicates", pair("a", fwd(1001), rev(1200)) + pair("b", fwd(1001), rev(1200)), "chr1\t1004\t1204\tC1\t2\n"},
        {"two cells",
         pair("a", fwd(1001), rev(1200)) + pair("b", tagged(fwd(1001), "\tCB:Z:C2"), tagged(rev(1200), "\tCB:Z:C2")),
         "chr1\t1004\t1204\tC1\t1\nchr1\t1004\t1204\tC2\t1\n"},
        {"first mate reverse", pair("a", {163, 1001}, {83, 1200}), "chr1\t1004\t1204\tC1\t1\n"},
        {"mates at one position", pair("a", fwd(1001), long_read(rev(1001))), "chr1\t1004\t1025\tC1\t1\n"},
        {"chrM", pair("a", on(fwd(1001), "chrM"), on(rev(1200), "chrM")), ""},
        {"MT", pair("a", on(fwd(1001), "MT"), on(rev(1200), "MT")), ""},
        {"mt (case ignored)", pair("a", on(fwd(1001), "mt"), on(rev(1200), "mt")), ""},
        {"chrM_random", pair("a", on(fwd(1001), "chrM_random"), on(rev(1200), "chrM_random")),
         "chrM_random\t1004\t1204\tC1\t1\n"},
        // With one record per unit of work chr1's four records give span edges every 5000 bases; the
        // first pair's reverse mate starts left of that edge, the second pair's mates right of it.
        {"one fragment, one reverse mate across a span edge",
         pair("a", fwd(5003), long_read(rev(4997))) + pair("b", fwd(5003), rev(5017)), "chr1\t5006\t5021\tC1\t2\n"},
    };
    // Every case overwrites the same case.bam and case.tsv, so each run sees only that case's
    // records.
    for (const auto& [what, records, expected] : cases) {
        writeSortedBam(kHeader + records, "case.bam");
        EXPECT_EQ(runRoutine("case.bam", "case.tsv", 1, 500000), expected) << what;
        // Every record its own unit of work: pairs across span edges still count once.
        EXPECT_EQ(runRoutine("case.bam", "case.tsv", 3, 1), expected) << what;
    }
}

// Builds a simulated BAM from seed 5 and requires the simulator's own expected table, which must
// not be empty. It is compared for 1, 3 and 8 workers on 40-record chunks and for 2 workers on one
// large chunk.
TEST(FragmentRoutine, TheTableIsTheTruthForAnyWorkerCount) {
    ScratchDirectory scratch;
    simulate::AtacSpec spec;
    spec.seed = 5;
    const simulate::AtacTruth truth = simulate::simulateAtac(spec);
    simulate::writeAtacBam(truth, "sim.bam");
    const std::string expected = truth.expectedTable();
    ASSERT_FALSE(expected.empty());
    for (int nproc : {1, 3, 8}) EXPECT_EQ(runRoutine("sim.bam", "sim.tsv", nproc, 40), expected) << nproc;
    EXPECT_EQ(runRoutine("sim.bam", "sim.tsv", 2, 500000), expected);
}

TEST(FragmentRoutine, DamagedInputsFailNamingTheFileAndLeaveNoTable) {
    ScratchDirectory scratch;
    std::string records;
    // 200 pairs, 50 bases apart, give enough records for the truncated copy and the 50-record
    // chunks to matter.
    for (int i = 0; i < 200; ++i) records += pair("p" + std::to_string(i), fwd(100 + 50 * i), rev(300 + 50 * i));
    writeSortedBam(kHeader + records, "good.bam");

    const std::string bytes = readWholeFile("good.bam");
    // Cutting the last 40 bytes damages the end of the compressed file. The good index is copied
    // so that only the data is damaged.
    writeWholeFile("truncated.bam", bytes.substr(0, bytes.size() - 40));
    std::filesystem::copy_file("good.bam.bai", "truncated.bam.bai");
    std::filesystem::copy_file("good.bam", "unindexed.bam");
    // Pair z at 9001 comes before records that start at 100. Converting this to BAM without
    // sorting gives an out-of-order file, and the good index is copied next to it.
    writeWholeFile("unsorted.sam", kHeader + pair("z", fwd(9001), rev(9200)) + records);
    support::shell::shell_command_log_stderr(
        std::vector<std::string>{"samtools", "view", "-b", "-o", "unsorted.bam", "unsorted.sam"});
    std::filesystem::copy_file("good.bam.bai", "unsorted.bam.bai");

    // Each input must raise a runtime_error whose message contains the file name. Finishing
    // without throwing counts as a failure, and out.tsv must not exist afterwards.
    for (const std::string bam : {"truncated.bam", "unindexed.bam", "unsorted.bam", "missing.bam"}) {
        try {
            runRoutine(bam, "out.tsv", 2, 50);
            ADD_FAILURE() << bam;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(bam), std::string::npos) << e.what();
        }
        EXPECT_FALSE(fileExists("out.tsv")) << bam;
    }
    fragments::Options options;
    // A regular expression that cannot be compiled is rejected with invalid_argument.
    options.chromosomes = "(unclosed";
    EXPECT_THROW(fragments::write_fragments("good.bam", "out.tsv", options), std::invalid_argument);
    EXPECT_ANY_THROW(runRoutine("good.bam", "no/such/folder/out.tsv", 2, 50));
    // rfind with position 0 is a prefix test: no file in the folder may begin with out.tsv,
    // including any partial output.
    for (const auto& entry : std::filesystem::directory_iterator("."))
        EXPECT_NE(entry.path().filename().string().rfind("out.tsv", 0), 0u) << entry.path();
}

TEST(AtacGenerator, TruthFilesThatCannotBeWrittenFail) {
    ScratchDirectory scratch;
    const simulate::AtacTruth truth = simulate::simulateAtac(simulate::AtacSpec{});
    // A truth folder that does not exist must make writing the truth files throw.
    EXPECT_THROW(simulate::writeAtacTruth(truth, "no/such/folder"), std::runtime_error);
}

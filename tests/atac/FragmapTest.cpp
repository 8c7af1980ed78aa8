/*
 * Tests the fragmap step: alignment with bwa-mem2 piped into samtools fixmate, then sorting and
 * chromastat metrics. Thread budget splits and full command lines are checked as exact values.
 * Processes run against fake programs put first on PATH or against the real samtools and built
 * tools. Other tests cover finding the index prefix from its .ann file, probing bwa-mem2 builds in
 * order, refusing names that would need shell quoting, choosing bai or csi from the BAM header,
 * and reporting failed commands with their logs while the input files stay.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "../support/LogCapture.h"
#include "AtacTestSupport.h"
#include "fragmap/Fragmap.h"
#include "support/Shell.h"

using namespace fragmap;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // Searching again one past each match counts overlapping hits: "aa" occurs 3 times in "aaaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A header-only BAM written by samtools from SAM header text.
void writeHeaderBam(const std::string& header, const std::string& bam) {
    // The .sam text stays beside the BAM; samtools view -b converts it.
    writeWholeFile(bam + ".sam", header);
    support::shell::shell_command_log_stderr(
        std::vector<std::string>{"samtools", "view", "-b", "-o", bam, bam + ".sam"});
}

}  // namespace

TEST(ThreadSplit, FollowsTheTableWithExactFloors) {
    // Each row maps a thread budget to (bwa-mem2 threads, samtools threads). Budgets below 2 give
    // (1,1). From 2 up, the pair adds up to the budget in every row, and the samtools share stops
    // at 16 for 128 and 256.
    const std::vector<std::pair<std::int64_t, std::pair<int, int>>> rows = {
        {-5, {1, 1}},     {0, {1, 1}},     {1, {1, 1}},    {2, {1, 1}},     {8, {7, 1}},     {16, {15, 1}},
        {20, {19, 1}},    {23, {22, 1}},   {24, {22, 2}},  {29, {27, 2}},   {30, {27, 3}},   {32, {29, 3}},
        {36, {32, 4}},    {40, {36, 4}},   {47, {42, 5}},  {48, {42, 6}},   {56, {50, 6}},   {64, {58, 6}},
        {72, {65, 7}},    {80, {72, 8}},   {96, {86, 10}}, {104, {93, 11}}, {112, {99, 13}}, {127, {112, 15}},
        {128, {112, 16}}, {256, {240, 16}}};
    for (const auto& [budget, split] : rows) EXPECT_EQ(get_bwa_samtools_threads(budget), split) << budget;
    // Budgets up to 16 leave samtools a single thread.
    for (int budget = 1; budget <= 16; ++budget) EXPECT_EQ(get_bwa_samtools_threads(budget).second, 1) << budget;
}

TEST(SortMetrics, ThreadSplitAndCommandLines) {
    // Metrics get one thread below 4 and two from 4 up, and sort gets the rest up to 24; at 27,
    // sort stays at 24, so one thread goes unused.
    const std::vector<std::tuple<std::int64_t, int, int>> rows = {{0, 1, 1},   {1, 1, 1},   {2, 1, 1},   {3, 2, 1},
                                                                  {4, 2, 2},   {5, 3, 2},   {16, 14, 2}, {26, 24, 2},
                                                                  {27, 24, 2}, {100, 24, 2}};
    for (const auto& [budget, sort, metrics] : rows) {
        EXPECT_EQ(sort_and_metrics_threads(budget).sort, sort) << budget;
        EXPECT_EQ(sort_and_metrics_threads(budget).metrics, metrics) << budget;
    }
    // Sort uses 1G per thread and writes the index during the sort through the ##idx## form. The
    // trailing touch ensures the .bai exists even when the index written is of another kind.
    EXPECT_EQ(sort_command("L1", 6, "bai"),
              "samtools sort -m 1G -@ 6 --write-index -o L1.sort.bam##idx##L1.sort.bam.bai L1.fixmate.bam 2> "
              "L1.samtools-sort.log.txt && touch L1.sort.bam.bai");
    EXPECT_EQ(metrics_command("L1", "chrM,MT", 2),
              "chromastat L1.fixmate.bam chrM,MT 2 > L1.alignment.metrics.txt 2> L1.chromastat.log.txt");
    // An empty mitochondrial list is passed as '' so chromastat still sees that argument, and a
    // word with shell characters is single-quoted.
    EXPECT_EQ(metrics_command("L1", "", 1),
              "chromastat L1.fixmate.bam '' 1 > L1.alignment.metrics.txt 2> L1.chromastat.log.txt");
    EXPECT_EQ(metrics_command("L1", "chrM;rm x", 1),
              "chromastat L1.fixmate.bam 'chrM;rm x' 1 > L1.alignment.metrics.txt 2> L1.chromastat.log.txt");
}

TEST(AlignmentCommand, WorkedExampleAndQuotedWords) {
    // With no extra options, two spaces follow -t 29. The aligner's stderr goes to its log, and
    // fixmate reads the SAM stream from "-", drops supplementary records and writes
    // L1.fixmate.bam.
    EXPECT_EQ(bwa_mem2_command("bwa-mem2.avx2", 29, "", "/ref/bwa-mem2_index/genome.fa", "L1", 3),
              "bwa-mem2.avx2 mem -C -t 29  /ref/bwa-mem2_index/genome.fa L1_R1.annotated.fastq.gz "
              "L1_R2.annotated.fastq.gz 2>L1.bwa-mem2.alignment.log.txt  | samtools fixmate -m -u --input-fmt-option "
              "'filter= ! flag.supplementary' -@ 3 - L1.fixmate.bam 2>L1.samtools-fixmate.log.txt");
    // Extra options are appended after one space, so a leading space shows as two. Each word that
    // needs it is single-quoted, so ;, $( ) and spaces reach the aligner as literal text and the
    // shell runs nothing of them.
    const std::vector<std::pair<std::string, std::string>> options = {
        {" -K 4000000", "-t 1  -K 4000000 /r/g.fa "},
        {"-K 4000000", "-t 1 -K 4000000 /r/g.fa "},
        {" -R '@RG\\tID:a b' -v 1", "-t 1  -R '@RG\\tID:a b' -v 1 /r/g.fa "},
        {" -v 1;touch pwned", "-t 1  -v '1;touch' pwned /r/g.fa "},
        {" $(id)", "-t 1  '$(id)' /r/g.fa "},
    };
    for (const auto& [extra, part] : options)
        EXPECT_TRUE(contains(bwa_mem2_command("bwa-mem2", 1, extra, "/r/g.fa", "L1", 1), part)) << extra;
    EXPECT_TRUE(contains(bwa_mem2_command("bwa-mem2", 1, "", "/my ref/g.fa", "L1", 1), " '/my ref/g.fa' "));
}

TEST(IndexPrefix, FoundFromTheOneVisibleAnnFile) {
    ScratchDirectory scratch;
    std::filesystem::create_directories("ref/bwa-mem2_index");
    writeWholeFile("ref/bwa-mem2_index/genome.fa.ann", "");
    writeWholeFile("ref/bwa-mem2_index/genome.fa.bwt", "");
    // The prefix is the .ann path without its suffix; a trailing slash is accepted, and an empty
    // folder means the current one.
    EXPECT_EQ(find_bwa_mem2_index_prefix("ref"), "ref/bwa-mem2_index/genome.fa");
    EXPECT_EQ(find_bwa_mem2_index_prefix("ref/"), "ref/bwa-mem2_index/genome.fa");
    std::filesystem::current_path("ref");
    EXPECT_EQ(find_bwa_mem2_index_prefix(""), "bwa-mem2_index/genome.fa");
    std::filesystem::current_path("..");

    // A hidden .ann and an upper-case .ANN are both ignored, so this folder holds no index and the
    // lookup fails with runtime_error, as it does for a folder that does not exist.
    std::filesystem::create_directories("hidden/bwa-mem2_index");
    writeWholeFile("hidden/bwa-mem2_index/.genome.fa.ann", "");
    writeWholeFile("hidden/bwa-mem2_index/genome.fa.ANN", "");
    EXPECT_THROW(find_bwa_mem2_index_prefix("hidden"), std::runtime_error);
    EXPECT_THROW(find_bwa_mem2_index_prefix("missing"), std::runtime_error);

    // A second .ann makes the prefix ambiguous. Both paths are listed quoted, in brackets, in no
    // fixed order, so each is checked separately.
    writeWholeFile("ref/bwa-mem2_index/other.fa.ann", "");
    try {
        find_bwa_mem2_index_prefix("ref");
        FAIL();
    } catch (const std::invalid_argument& e) {
        const std::string message = e.what();
        EXPECT_TRUE(
            message.rfind("Found multiple index files in the bwa-mem2 index directory: ['ref/bwa-mem2_index/", 0) == 0)
            << message;
        EXPECT_TRUE(contains(message, "'ref/bwa-mem2_index/genome.fa.ann'")) << message;
        EXPECT_TRUE(contains(message, "'ref/bwa-mem2_index/other.fa.ann'")) << message;
        EXPECT_TRUE(contains(message, ".ann', 'ref/")) << message;
        EXPECT_TRUE(contains(message, "'] ! Please ensure there is only 1.")) << message;
    }
}

TEST(BuildSelection, ProbesInOrderAndLogsEachFailure) {
    ScratchDirectory scratch;
    FakePrograms fakes;
    const std::string started = scratch.file("started");
    // Each fake first appends its own name to the started file, which records which builds were
    // probed and in what order.
    auto build = [&](const std::string& name, const std::string& behaviour) {
        fakes.add(name, "echo " + name + " >> " + started + "\n" + behaviour);
    };
    build("bwa-mem2", "exit 0");
    {
        LogCapture log;
        // The plain build works, so it is chosen and no other build is started.
        EXPECT_EQ(select_bwa_mem2_bin(), "bwa-mem2");
        EXPECT_TRUE(contains(log.text(), "Checking bwa-mem2 compatibility\n")) << log.text();
        EXPECT_TRUE(contains(log.text(), "INFO - bwa-mem2 works\n")) << log.text();
        EXPECT_EQ(readWholeFile(started), "bwa-mem2\n");
    }
    std::filesystem::remove(started);
    // Failed probes are logged with their stderr indented by four spaces, while empty and blank
    // lines are kept as they are. A build killed by SIGILL counts as failed, and probing stops at
    // the first build that works.
    build("bwa-mem2", "printf 'first line\\n\\n  \\nlast line\\n' >&2; exit 1");
    build("bwa-mem2.avx512bw", "kill -ILL $$");
    build("bwa-mem2.avx2", "echo 2.2.1");
    for (const char* later : {"bwa-mem2.avx", "bwa-mem2.sse42", "bwa-mem2.sse41"}) build(later, "exit 0");
    {
        LogCapture log;
        EXPECT_EQ(select_bwa_mem2_bin(), "bwa-mem2.avx2");
        EXPECT_TRUE(contains(log.text(), "bwa-mem2 failed, stderr:\n    first line\n\n  \n    last line\n"))
            << log.text();
        EXPECT_TRUE(contains(log.text(), "bwa-mem2.avx512bw failed, stderr:\n")) << log.text();
        EXPECT_TRUE(contains(log.text(), "bwa-mem2.avx2 works")) << log.text();
        EXPECT_EQ(readWholeFile(started), "bwa-mem2\nbwa-mem2.avx512bw\nbwa-mem2.avx2\n");
    }
    // When every build fails, the error has a fixed message.
    for (const char* name : {"bwa-mem2.avx2", "bwa-mem2.avx", "bwa-mem2.sse42", "bwa-mem2.sse41"})
        build(name, "exit 1");
    EXPECT_THROW(
        {
            try {
                select_bwa_mem2_bin();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "bwa-mem2 cannot be run on this processor");
                throw;
            }
        },
        std::runtime_error);
    // A build that is missing from PATH raises CommandStartError instead of being skipped; PATH is
    // narrowed so that no installed copy is found.
    std::filesystem::remove(fakes.dir() + "/bwa-mem2.avx512bw");
    const char* path = std::getenv("PATH");
    setenv("PATH", fakes.dir().c_str(), 1);  // nothing else may answer for the missing build
    EXPECT_THROW(select_bwa_mem2_bin(), support::shell::CommandStartError);
    setenv("PATH", path, 1);
}

// The fake aligner answers the version probe and then dies after one record. The pipeline still
// fails, the library error wraps the CalledProcessError, and the read files are kept for a rerun.
TEST(Alignment, AnAlignerDyingMidStreamFailsTheLibraryAndKeepsTheReads) {
    ScratchDirectory scratch;
    FakePrograms fakes;
    // Half a SAM stream, then death: fixmate itself ends normally on what it got.
    fakes.add("bwa-mem2",
              "[ \"$1\" = version ] && exit 0\n"
              "printf '@SQ\\tSN:chr1\\tLN:1000\\n'\n"
              "printf 'r1\\t99\\tchr1\\t1\\t60\\t10M\\t=\\t50\\t59\\tAAAAAAAAAA\\tIIIIIIIIII\\n'\n"
              "echo 'aligner lost its mind' >&2\nkill -KILL $$");
    std::filesystem::create_directories("ref/bwa-mem2_index");
    writeWholeFile("ref/bwa-mem2_index/genome.fa.ann", "");
    writeWholeFile("L1_R1.annotated.fastq.gz", "r1");
    writeWholeFile("L1_R2.annotated.fastq.gz", "r2");
    LogCapture log;
    try {
        run_bwa_mem2("ref", 4, "L1");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Alignment with bwa-mem2 failed for library: L1");
        EXPECT_THROW(std::rethrow_if_nested(e), support::shell::CalledProcessError);
    }
    EXPECT_TRUE(fileExists("L1_R1.annotated.fastq.gz"));
    EXPECT_TRUE(fileExists("L1_R2.annotated.fastq.gz"));
    EXPECT_TRUE(contains(log.text(), "Aligning cell barcode annotated fastqs using bwa-mem2")) << log.text();
    // Each tool's log is copied into the error log, indented by four spaces.
    EXPECT_TRUE(contains(log.text(), "ERROR -     bwa-mem2 logfile contents:\n    aligner lost its mind\n"))
        << log.text();
    EXPECT_TRUE(contains(log.text(), "ERROR -     samtools logfile contents:\n    ")) << log.text();
}

TEST(Alignment, RefusesNamesThatWouldNeedQuotingBeforeAnythingRuns) {
    ScratchDirectory scratch;
    // Empty names, spaces, a leading dash or dot, slashes, quotes and semicolons are all refused
    // with invalid_argument by both steps.
    for (const std::string name : {"", "a b", "-x", ".hidden", "a/b", "it's", "L1;rm"}) {
        EXPECT_THROW(run_bwa_mem2("ref", 1, name), std::invalid_argument) << name;
        EXPECT_THROW(sort_and_generate_metrics(1, "chrM", name), std::invalid_argument) << name;
    }
    // Extra options with an unbalanced quote are refused as well.
    EXPECT_THROW(run_bwa_mem2("ref", 1, "L1", "-R 'open"), std::invalid_argument);
}

TEST(IndexType, ChosenFromTheHeaderAlone) {
    ScratchDirectory scratch;
    // csi is chosen only when some @SQ length is strictly above the threshold: 500000001 against
    // 500000000 gives csi, while an equal length gives bai. LN may come before SN, and a threshold
    // of 0 makes any contig too long.
    const std::vector<std::tuple<std::string, std::int64_t, std::string>> rows = {
        {"@HD\tVN:1.6\n", 500000000, "bai"},
        {"@SQ\tSN:a\tLN:500000000\n", 500000000, "bai"},
        {"@SQ\tSN:a\tLN:500000001\n", 500000000, "csi"},
        {"@SQ\tLN:600000000\tSN:a\tM5:0123456789abcdef0123456789abcdef\n", 500000000, "csi"},
        {"@SQ\tSN:a\tLN:5\n", 0, "csi"},
    };
    for (const auto& [header, threshold, kind] : rows) {
        writeHeaderBam(header, "h.bam");
        EXPECT_EQ(choose_bam_idx_type("h.bam", threshold), kind) << header;
    }
    writeHeaderBam("@SQ\tSN:big1\tLN:600000000\n@SQ\tSN:big2\tLN:700000000\n", "two.bam");
    {
        LogCapture log;
        EXPECT_EQ(choose_bam_idx_type("two.bam"), "csi");
        // Only the first oversized contig is logged, so the second one adds no line.
        EXPECT_EQ(occurrences(log.text(), "Contig larger than"), 1u);
        EXPECT_TRUE(contains(log.text(), "Contig larger than 500000000: @SQ\tSN:big1\tLN:600000000\n")) << log.text();
    }
    LogCapture log;
    try {
        // A BAM that cannot be read raises a fixed message and logs the underlying error.
        choose_bam_idx_type("missing.bam");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error extracting BAM header from missing.bam");
    }
    EXPECT_TRUE(contains(log.text(), "ERROR - Error extracting BAM header: ")) << log.text();
}

class SortMetricsRun : public ::testing::Test {
protected:
    // The pair carries CB:Z:7 on a 1000-base contig. samtools view -u writes an uncompressed BAM
    // under the name fixmate would give it.
    void SetUp() override {
        writeWholeFile("L1.fixmate.sam",
                       "@SQ\tSN:chr1\tLN:1000\n"
                       "p1\t99\tchr1\t101\t60\t20M\t=\t301\t220\t*\t*\tCB:Z:7\n"
                       "p1\t147\tchr1\t301\t60\t20M\t=\t101\t-220\t*\t*\tCB:Z:7\n");
        support::shell::shell_command_log_stderr(
            std::vector<std::string>{"samtools", "view", "-u", "-o", "L1.fixmate.bam", "L1.fixmate.sam"});
    }
    ScratchDirectory scratch;
};

TEST_F(SortMetricsRun, SortsMeasuresAndRemovesTheFixmateBam) {
    BuiltProgramsOnPath built;
    // A budget of 3 gives sort 2 threads and metrics 1. With no mitochondrial contig named, the
    // pair counts as nuclear.
    sort_and_generate_metrics(3, "", "L1");
    EXPECT_FALSE(fileExists("L1.fixmate.bam"));
    EXPECT_TRUE(fileExists("L1.sort.bam"));
    EXPECT_TRUE(fileExists("L1.sort.bam.bai"));
    EXPECT_TRUE(fileExists("L1.samtools-sort.log.txt"));
    EXPECT_TRUE(fileExists("L1.chromastat.log.txt"));
    // No mitochondrial contigs named: the pair is measured as nuclear.
    EXPECT_TRUE(contains(readWholeFile("L1.alignment.metrics.txt"), "Reads_Nuclear_Fragments\t1\n"));
}

TEST_F(SortMetricsRun, LongContigsGetACsiIndexBesideAnEmptyBai) {
    BuiltProgramsOnPath built;
    writeWholeFile("L1.fixmate.sam",
                   "@SQ\tSN:chr1\tLN:600000000\n"
                   "p1\t99\tchr1\t101\t60\t20M\t=\t301\t220\t*\t*\tCB:Z:7\n"
                   "p1\t147\tchr1\t301\t60\t20M\t=\t101\t-220\t*\t*\tCB:Z:7\n");
    support::shell::shell_command_log_stderr(
        std::vector<std::string>{"samtools", "view", "-u", "-o", "L1.fixmate.bam", "L1.fixmate.sam"});
    // 600,000,000 is above the 500000000 default seen in the header test, so a csi index is
    // written and the .bai exists only as the empty file that touch makes.
    sort_and_generate_metrics(2, "chrM", "L1");
    EXPECT_TRUE(fileExists("L1.sort.bam.csi"));
    EXPECT_EQ(std::filesystem::file_size("L1.sort.bam.bai"), 0u);
}

TEST_F(SortMetricsRun, EveryFailedCommandIsReportedWithItsLogAndTheInputStays) {
    FakePrograms fakes;
    // Only chromastat fails here; the thrown error quotes its full command with the 2 threads that
    // a budget of 4 gives metrics.
    fakes.add("chromastat", "echo 'metrics broke' >&2; exit 3");
    {
        LogCapture log;
        try {
            sort_and_generate_metrics(4, "chrM", "L1");
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Command Failed: " + metrics_command("L1", "chrM", 2));
        }
        EXPECT_EQ(occurrences(log.text(), "Command Failed: "), 1u) << log.text();
        EXPECT_TRUE(contains(log.text(),
                             "ERROR - \n    Command Failed: chromastat L1.fixmate.bam chrM 2 > "
                             "L1.alignment.metrics.txt 2> L1.chromastat.log.txt:\n    metrics broke\n\n"))
            << log.text();
        // The sort still finishes, and the fixmate BAM is kept so the step can run again.
        EXPECT_TRUE(fileExists("L1.fixmate.bam"));
        EXPECT_TRUE(fileExists("L1.sort.bam"));
    }
    // The fake fails only for sort and hands every other samtools call to the system samtools.
    fakes.add("samtools", "[ \"$1\" = sort ] && { echo 'sort broke' >&2; exit 1; }\nexec /usr/bin/samtools \"$@\"");
    LogCapture log;
    try {
        sort_and_generate_metrics(4, "chrM", "L1");
        FAIL();
    } catch (const std::runtime_error& e) {
        // With both commands failing, the exception names the sort, and the log reports both
        // failures with the sort first.
        EXPECT_EQ(std::string(e.what()), "Command Failed: " + sort_command("L1", 2, "bai"));
    }
    const std::string text = log.text();
    EXPECT_EQ(occurrences(text, "Command Failed: "), 2u) << text;
    EXPECT_LT(text.find("sort broke"), text.find("metrics broke")) << text;
    EXPECT_TRUE(fileExists("L1.fixmate.bam"));
}

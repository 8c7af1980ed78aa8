#include <gtest/gtest.h>

#include <stdexcept>

#include "../support/LogCapture.h"
#include "AtacTestSupport.h"
#include "SimulateAtac.h"
#include "cutsitemaker/Cutsitemaker.h"

using namespace cutsitemaker;

namespace {

support::shell::CapturedRun runCommand(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(std::getenv("PROJECT_BIN_DIR")) + "/cutsitemaker");
    return support::shell::run_captured(args);
}

const std::vector<std::string> kOutputs = {"R1_ATAC_Transposase_Sites.bed.gz", "R1_ATAC_Transposase_Sites.bed.gz.tbi",
                                           "R1_ATAC_Fragments.bed.gz",         "R1_ATAC_Fragments.bed.gz.tbi",
                                           "R1_ATAC_Fragment_Ends.bed.gz",     "R1_ATAC_Fragment_Ends.bed.gz.tbi"};

}  // namespace

TEST(PostProcessing, CommandLinesOfTheWorkedExample) {
    const std::vector<std::string> commands = post_process_commands("R1.fragments.tsv", "R1", 8);
    ASSERT_EQ(commands.size(), 9u);
    EXPECT_EQ(commands[0], "sort --parallel 8 -S20G -k1,1V -k2,2n -k3,3n R1.fragments.tsv -s > R1_ATAC_Fragments.bed");
    EXPECT_EQ(commands[1],
              "<R1_ATAC_Fragments.bed awk -v OFS=\"\\t\" ' { print $1, $2, $2 + 1, $4, $5, \"+\" > "
              "\"R1_ATAC_Transposase_Sites_Left.bed\" ; print $1, $3 - 1, $3, $4, $5, \"-\" } ' | sort -k1,1V -k2,2n "
              "-k3,3n -s > \"R1_ATAC_Transposase_Sites_Right.bed\"");
    EXPECT_EQ(commands[2],
              "sort -k1,1V -k2,2n -k3,3n --merge -s R1_ATAC_Transposase_Sites_Left.bed "
              "R1_ATAC_Transposase_Sites_Right.bed | tee R1_ATAC_Fragment_Ends.bed | awk -v OFS=\"\\t\" ' { print $1, "
              "$2, $3, $4, $5 } ' > \"R1_ATAC_Transposase_Sites.bed\"");
    EXPECT_EQ(commands[3], "bgzip -f R1_ATAC_Transposase_Sites.bed -@ 8");
    EXPECT_EQ(commands[4], "tabix -p bed R1_ATAC_Transposase_Sites.bed.gz");
    EXPECT_EQ(commands[5], "bgzip -f R1_ATAC_Fragments.bed -@ 8");
    EXPECT_EQ(commands[6], "tabix -p bed R1_ATAC_Fragments.bed.gz");
    EXPECT_EQ(commands[7], "bgzip -f R1_ATAC_Fragment_Ends.bed -@ 8");
    EXPECT_EQ(commands[8], "tabix -p bed R1_ATAC_Fragment_Ends.bed.gz");
    EXPECT_EQ(post_process_commands("my table's.tsv", "R1", 1)[0],
              "sort --parallel 1 -S20G -k1,1V -k2,2n -k3,3n 'my table'\"'\"'s.tsv' -s > R1_ATAC_Fragments.bed");
}

TEST(PostProcessing, WorkedExampleFiles) {
    ScratchDirectory scratch;
    writeWholeFile("R1.fragments.tsv", "chr1\t100\t250\t7781\t2\n");
    LogCapture log;
    EXPECT_EQ(post_process_fragments_tsv("R1.fragments.tsv", "R1", 8), kOutputs);
    for (const auto& name : kOutputs) EXPECT_TRUE(fileExists(name)) << name;
    EXPECT_EQ(gunzipText("R1_ATAC_Fragments.bed.gz"), "chr1\t100\t250\t7781\t2\n");
    EXPECT_EQ(gunzipText("R1_ATAC_Fragment_Ends.bed.gz"), "chr1\t100\t101\t7781\t2\t+\nchr1\t249\t250\t7781\t2\t-\n");
    EXPECT_EQ(gunzipText("R1_ATAC_Transposase_Sites.bed.gz"), "chr1\t100\t101\t7781\t2\nchr1\t249\t250\t7781\t2\n");
    EXPECT_TRUE(fileExists("R1.fragments.tsv"));
    for (const char* gone : {"R1_ATAC_Transposase_Sites_Left.bed", "R1_ATAC_Transposase_Sites_Right.bed",
                             "R1_ATAC_Fragments.bed", "R1_ATAC_Fragment_Ends.bed", "R1_ATAC_Transposase_Sites.bed"})
        EXPECT_FALSE(fileExists(gone)) << gone;
    const std::string text = log.text();
    std::size_t at = 0;
    for (const char* message : {"Getting fragments BED file...", "Getting left and right transposase cut sites...",
                                "Merge sort left and right transposase cut sites...", "bgzip transposase cut sites...",
                                "tabix transposase cut sites...", "bgzip fragments BED file...",
                                "tabix fragments BED file...", "bgzip fragment ends BED file...",
                                "tabix fragment ends BED file...", "ATAC: Done Generating Fragments Files"}) {
        at = text.find(message, at);
        EXPECT_NE(at, std::string::npos) << message;
    }
}

TEST(PostProcessing, VersionOrderStableTiesAndLeftBeforeRightAlsoOnARerun) {
    ScratchDirectory scratch;
    writeWholeFile("t.tsv",
                   "chr10\t5\t20\tA\t1\n"
                   "chr2\t5\t20\tA\t1\n"
                   "chr1_KI270706v1_random\t5\t20\tA\t1\n"
                   "chr1\t100\t101\tL\t3\n"
                   "chr1\t5\t20\tB\t1\n"
                   "chr1\t5\t20\tA\t1\n"
                   "chr1\t19\t30\tC\t1\n");
    const std::string fragments =
        "chr1\t5\t20\tB\t1\nchr1\t5\t20\tA\t1\nchr1\t19\t30\tC\t1\nchr1\t100\t101\tL\t3\n"
        "chr1_KI270706v1_random\t5\t20\tA\t1\nchr2\t5\t20\tA\t1\nchr10\t5\t20\tA\t1\n";
    const std::string ends =
        "chr1\t5\t6\tB\t1\t+\nchr1\t5\t6\tA\t1\t+\nchr1\t19\t20\tC\t1\t+\nchr1\t19\t20\tB\t1\t-\n"
        "chr1\t19\t20\tA\t1\t-\nchr1\t29\t30\tC\t1\t-\nchr1\t100\t101\tL\t3\t+\nchr1\t100\t101\tL\t3\t-\n"
        "chr1_KI270706v1_random\t5\t6\tA\t1\t+\nchr1_KI270706v1_random\t19\t20\tA\t1\t-\n"
        "chr2\t5\t6\tA\t1\t+\nchr2\t19\t20\tA\t1\t-\nchr10\t5\t6\tA\t1\t+\nchr10\t19\t20\tA\t1\t-\n";
    std::string sites;
    for (std::size_t start = 0; start < ends.size();) {
        const std::size_t end = ends.find('\n', start);
        sites += ends.substr(start, end - start - 2) + "\n";
        start = end + 1;
    }
    for (int run = 0; run < 2; ++run) {
        post_process_fragments_tsv("t.tsv", "R1", 1);
        EXPECT_EQ(gunzipText("R1_ATAC_Fragments.bed.gz"), fragments) << run;
        EXPECT_EQ(gunzipText("R1_ATAC_Fragment_Ends.bed.gz"), ends) << run;
        EXPECT_EQ(gunzipText("R1_ATAC_Transposase_Sites.bed.gz"), sites) << run;
    }
    support::shell::RunOptions out;
    out.out_return = true;
    EXPECT_EQ(support::shell::shell_command_log_stderr(
                  std::vector<std::string>{"tabix", "R1_ATAC_Fragment_Ends.bed.gz", "chr1:101-101"}, out),
              (std::vector<std::string>{"chr1\t100\t101\tL\t3\t+", "chr1\t100\t101\tL\t3\t-"}));
}

TEST(PostProcessing, ARunWithoutFragmentsGetsValidEmptyFiles) {
    ScratchDirectory scratch;
    writeWholeFile("empty.tsv", "");
    EXPECT_EQ(post_process_fragments_tsv("empty.tsv", "R1", 2), kOutputs);
    for (const auto& name : kOutputs) EXPECT_TRUE(fileExists(name)) << name;
    EXPECT_EQ(gunzipText("R1_ATAC_Fragment_Ends.bed.gz"), "");
    EXPECT_FALSE(fileExists("R1_ATAC_Transposase_Sites_Left.bed"));
}

TEST(PostProcessing, BadRunNamesAndMissingTablesFail) {
    ScratchDirectory scratch;
    for (const std::string name : {"R 1", "R'1", "-R", "", "a/b", "R$x"})
        EXPECT_THROW(post_process_fragments_tsv("t.tsv", name, 1), std::invalid_argument) << name;
    EXPECT_THROW(post_process_fragments_tsv("missing.tsv", "R1", 1), support::shell::CalledProcessError);
}

TEST(FragmentCommand, WritesTheLibraryTableOfEveryContig) {
    ScratchDirectory scratch;
    const simulate::AtacTruth truth = simulate::simulateAtac(simulate::AtacSpec{});
    simulate::writeAtacBam(truth, "in.bam");
    const auto run = runCommand({"--library-name", "Lib1", "--bam-fp", "in.bam"});
    ASSERT_EQ(run.returncode, 0) << run.err;
    EXPECT_NE(run.err.find("Using "), std::string::npos) << run.err;
    const std::string table = readWholeFile("Lib1.fragments.tsv");
    std::string nuclear, mito;
    for (std::size_t start = 0; start < table.size();) {
        const std::size_t end = table.find('\n', start) + 1;
        (table.compare(start, 5, "chrM\t") == 0 ? mito : nuclear) += table.substr(start, end - start);
        start = end;
    }
    EXPECT_EQ(nuclear, truth.expectedTable());
    EXPECT_FALSE(mito.empty());

    EXPECT_EQ(runCommand({"--library-name", "Lib2"}).returncode, 2);
    const auto missing = runCommand({"--library-name", "Lib3", "--bam-fp", "missing.bam"});
    EXPECT_EQ(missing.returncode, 1);
    EXPECT_NE(missing.err.find("missing.bam"), std::string::npos) << missing.err;
    EXPECT_FALSE(fileExists("Lib3.fragments.tsv"));
}

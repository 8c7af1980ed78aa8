/*
 * Tests the cutsitemaker step, which turns a per-cell fragment table into bgzipped, tabix-indexed
 * files of fragments, fragment ends and transposase cut sites, and which builds that table from an
 * indexed BAM. The post-processing output is compared byte for byte with an equivalent sort and
 * awk pipeline, with hand-written worked examples and tie orders, on empty input and with bad run
 * names. The table builder is checked on BAMs without string CB tags and on indexes that belong to
 * another BAM. The built command-line program is then run as a child process.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "../support/LogCapture.h"
#include "AtacTestSupport.h"
#include "SimulateAtac.h"
#include "cutsitemaker/Cutsitemaker.h"

using namespace cutsitemaker;

namespace {

// Prepends the built cutsitemaker from PROJECT_BIN_DIR, which the test main exports, and returns
// the child's exit code and captured output.
support::shell::CapturedRun runCommand(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(std::getenv("PROJECT_BIN_DIR")) + "/cutsitemaker");
    return support::shell::run_captured(args);
}

// The order matters: it is the exact list that post_process_fragments_tsv returns, with each bgzip
// file followed by its tabix index.
const std::vector<std::string> kOutputs = {"R1_ATAC_Transposase_Sites.bed.gz", "R1_ATAC_Transposase_Sites.bed.gz.tbi",
                                           "R1_ATAC_Fragments.bed.gz",         "R1_ATAC_Fragments.bed.gz.tbi",
                                           "R1_ATAC_Fragment_Ends.bed.gz",     "R1_ATAC_Fragment_Ends.bed.gz.tbi"};

}  // namespace

TEST(PostProcessing, TheOneSortOfTheTable) {
    // Contig in version order, then start and end numerically; -s keeps equal rows in input order.
    EXPECT_EQ(fragments_sort_command("R1.fragments.tsv", 8, ".R1.sorted"),
              "sort --parallel 8 -S20G -k1,1V -k2,2n -k3,3n R1.fragments.tsv -s > .R1.sorted");
    // A name that needs quoting is single-quoted, and an embedded quote is written as '"'"', so my
    // table's.tsv becomes 'my table'"'"'s.tsv'.
    EXPECT_EQ(fragments_sort_command("my table's.tsv", 1, "a b"),
              "sort --parallel 1 -S20G -k1,1V -k2,2n -k3,3n 'my table'\"'\"'s.tsv' -s > 'a b'");
}

// The one-pass writer against the shell pipeline of sort, awk, a second sort, a merge and tee that it
// replaces, on a table full of ties: shared starts and ends, length-1 fragments, fragments that end where
// others start, several contigs in version order.
TEST(PostProcessing, FilesEqualThoseOfTheSortAwkMergePipeline) {
    ScratchDirectory scratch;
    std::string table;
    // A fixed seed makes the linear congruential sequence, and so the table, the same on every
    // run.
    std::uint64_t state = 7;
    auto next = [&state](std::uint64_t bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state >> 33) % bound;
    };
    const char* contigs[] = {"chr1", "chr2", "chr10", "chr1_KI270706v1_random", "chrX"};
    for (int i = 0; i < 4000; ++i) {
        const std::uint64_t start = next(300);
        // When next(4) is 0 the fragment is one base long; otherwise the end is start+1 plus up to
        // 59. With starts below 300, many starts and ends collide.
        const std::uint64_t end = start + 1 + (next(4) == 0 ? 0 : next(60));
        table += std::string(contigs[next(5)]) + "\t" + std::to_string(start) + "\t" + std::to_string(end) + "\t" +
                 "ACGT"[next(4)] + "CB\t" + std::to_string(1 + next(3)) + "\n";
    }
    writeWholeFile("t.tsv", table);
    post_process_fragments_tsv("t.tsv", "R1", 3);
    const std::string keys = "-k1,1V -k2,2n -k3,3n";
    // The reference pipeline: F.bed is the sorted table. Each row yields a left end (start,
    // start+1, +) into L.bed, already in order because F.bed is, and a right end (end-1, end, -)
    // that is sorted into R.bed. A stable merge of L.bed then R.bed puts left ends before right
    // ends on equal keys. E.bed keeps the strand, and S.bed drops it.
    const std::string pipeline =
        "set -e; sort --parallel 2 -S1G " + keys +
        " t.tsv -s > F.bed; "
        "<F.bed awk -v OFS=\"\\t\" ' { print $1, $2, $2 + 1, $4, $5, \"+\" > \"L.bed\" ; "
        "print $1, $3 - 1, $3, $4, $5, \"-\" } ' | sort " +
        keys +
        " -s > \"R.bed\"; "
        "sort " +
        keys +
        " --merge -s L.bed R.bed | tee E.bed | awk -v OFS=\"\\t\" ' { print $1, $2, $3, $4, $5 } ' "
        "> \"S.bed\"";
    support::shell::shell_command_log_stderr(pipeline);
    EXPECT_EQ(gunzipText("R1_ATAC_Fragments.bed.gz"), readWholeFile("F.bed"));
    EXPECT_EQ(gunzipText("R1_ATAC_Fragment_Ends.bed.gz"), readWholeFile("E.bed"));
    EXPECT_EQ(gunzipText("R1_ATAC_Transposase_Sites.bed.gz"), readWholeFile("S.bed"));
    for (const std::string& name : kOutputs) EXPECT_TRUE(fileExists(name)) << name;
    // A successful run must leave no temporary whose name contains "partial".
    for (const auto& entry : std::filesystem::directory_iterator("."))
        EXPECT_EQ(entry.path().filename().string().find("partial"), std::string::npos) << entry.path();
}

TEST(PostProcessing, WorkedExampleFiles) {
    ScratchDirectory scratch;
    writeWholeFile("R1.fragments.tsv", "chr1\t100\t250\t7781\t2\n");
    LogCapture log;
    EXPECT_EQ(post_process_fragments_tsv("R1.fragments.tsv", "R1", 8), kOutputs);
    for (const auto& name : kOutputs) EXPECT_TRUE(fileExists(name)) << name;
    EXPECT_EQ(gunzipText("R1_ATAC_Fragments.bed.gz"), "chr1\t100\t250\t7781\t2\n");
    // The fragment 100-250 gives a left end at 100-101 and a right end at 249-250; the site rows
    // are the same without the strand column.
    EXPECT_EQ(gunzipText("R1_ATAC_Fragment_Ends.bed.gz"), "chr1\t100\t101\t7781\t2\t+\nchr1\t249\t250\t7781\t2\t-\n");
    EXPECT_EQ(gunzipText("R1_ATAC_Transposase_Sites.bed.gz"), "chr1\t100\t101\t7781\t2\nchr1\t249\t250\t7781\t2\n");
    // The input table is kept, while the uncompressed intermediates listed next must be gone.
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
        // Each search starts at the previous match, so the messages must appear in this order.
        // Once one is missing, at stays npos and every later search fails too.
        at = text.find(message, at);
        EXPECT_NE(at, std::string::npos) << message;
    }
}

// Version order puts chr1 before chr1_KI270706v1_random, chr2 and chr10. The two 5-20 fragments
// keep their input order, B before A. At 19-20, the left end of C comes before the right ends of B
// and A. The length-1 fragment L gives both ends at 100-101.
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
    // Each site line is its end line without the last two characters, the tab and the strand sign.
    for (std::size_t start = 0; start < ends.size();) {
        const std::size_t end = ends.find('\n', start);
        sites += ends.substr(start, end - start - 2) + "\n";
        start = end + 1;
    }
    // The second pass runs over the first pass's outputs and must give the same bytes.
    for (int run = 0; run < 2; ++run) {
        post_process_fragments_tsv("t.tsv", "R1", 1);
        EXPECT_EQ(gunzipText("R1_ATAC_Fragments.bed.gz"), fragments) << run;
        EXPECT_EQ(gunzipText("R1_ATAC_Fragment_Ends.bed.gz"), ends) << run;
        EXPECT_EQ(gunzipText("R1_ATAC_Transposase_Sites.bed.gz"), sites) << run;
    }
    support::shell::RunOptions out;
    out.out_return = true;
    // The 1-based region chr1:101-101 covers the base 100-101, so the index must return both end
    // rows of L.
    EXPECT_EQ(support::shell::shell_command_log_stderr(
                  std::vector<std::string>{"tabix", "R1_ATAC_Fragment_Ends.bed.gz", "chr1:101-101"}, out),
              (std::vector<std::string>{"chr1\t100\t101\tL\t3\t+", "chr1\t100\t101\tL\t3\t-"}));
}

// An empty table still yields all six files, as empty gzip streams that gunzip to "".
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
    // A space, a quote, a leading dash, an empty name, a slash or a dollar sign is refused with
    // invalid_argument.
    for (const std::string name : {"R 1", "R'1", "-R", "", "a/b", "R$x"})
        EXPECT_THROW(post_process_fragments_tsv("t.tsv", name, 1), std::invalid_argument) << name;
    EXPECT_THROW(post_process_fragments_tsv("missing.tsv", "R1", 1), support::shell::CalledProcessError);
    EXPECT_TRUE(std::filesystem::is_empty(".")) << "a failed run left files";
}

namespace {

// A coordinate-sorted, indexed BAM of `pairs` read pairs on chr1, with `tags` after each record;
// `comment_bytes` of random header comments shift where the records lie in the file.
void writePairs(const std::string& bam, const std::string& tags, int pairs = 2, int comment_bytes = 0) {
    // The single contig is 10,000,000 bases long, so every pair fits on chr1.
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:10000000\n";
    std::uint64_t state = 11;
    // Each comment line carries 100 pseudo-random letters, so comment_bytes 100000 adds 1000 lines
    // and moves every record further into the file.
    for (int line = 0; line < comment_bytes / 100; ++line) {
        sam += "@CO\t";
        for (int i = 0; i < 100; ++i) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            sam += static_cast<char>('a' + (state >> 33) % 26);
        }
        sam += "\n";
    }
    for (int pair = 0; pair < pairs; ++pair) {
        const int pos = 1000 + 500 * pair;
        const std::string name = "p" + std::to_string(pair);
        // Each pair is a forward read at pos (flag 99) and its reverse mate 150 bases on (flag
        // 147), both 50M with template length 200, and pairs lie 500 apart.
        sam += name + "\t99\tchr1\t" + std::to_string(pos) + "\t60\t50M\t=\t" + std::to_string(pos + 150) +
               "\t200\t*\t*" + tags + "\n";
        sam += name + "\t147\tchr1\t" + std::to_string(pos + 150) + "\t60\t50M\t=\t" + std::to_string(pos) +
               "\t-200\t*\t*" + tags + "\n";
    }
    writeSortedBam(sam, bam);
}

}  // namespace

TEST(FragmentTable, ABamWithoutCellTagsAndAnIndexNotItsOwnAreRefusedByName) {
    ScratchDirectory scratch;
    writePairs("tagged.bam", "\tCB:Z:7781");
    generate_fragments_tsv("tagged.tsv", "tagged.bam", "", 1);
    // Pair p0 starts at 1000, which is 999 counted from 0, and its mate ends at 1199; the row
    // reads 1003 and 1194, 4 bases right of the start and 5 bases left of the end. Pair p1 gives
    // 1503 and 1694 the same way.
    EXPECT_EQ(readWholeFile("tagged.tsv"), "chr1\t1003\t1194\t7781\t1\nchr1\t1503\t1694\t7781\t1\n");
    // The first three cases lack a string CB tag (none, CR instead, or CB of integer type). The
    // rest carry a good tag and an index that fails the age check or the content check.
    const struct {
        const char* tags;
        bool stale_index;
        const char* message;
        // The index is that of a newer BAM: "larger" (its records further into the file), "smaller" (its records
        // where this BAM has its header), or a BAM of this SAM text.
        const char* other_sam = nullptr;
    } cases[] = {
        {"", false, "carries the cell tag CB"},
        {"\tCR:Z:7781", false, "carries the cell tag CB"},
        {"\tCB:i:7781", false, "carries the cell tag CB"},
        {"\tCB:Z:7781", true, "the index in.bam.bai is older than BAM file in.bam"},
        {"\tCB:Z:7781", false,
         "the index in.bam.bai does not belong to BAM file in.bam: it places records of chr1 at byte ", "larger"},
        {"\tCB:Z:7781", false,
         "the index in.bam.bai does not belong to BAM file in.bam: it lists 2 contigs, the BAM's header 1",
         "@SQ\tSN:chr1\tLN:10000000\n@SQ\tSN:chr2\tLN:10000\np\t99\tchr2\t5\t60\t5M\t=\t9\t9\t*\t*\n"},
        {"\tCB:Z:7781", false, ", where it places the first records of chr1, the BAM holds no record of that contig",
         "smaller"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message + std::string(c.tags));
        if (c.stale_index) {
            // The index of a BAM that stood under this name before, its records further into the file.
            writePairs("in.bam", c.tags, 3000, 100000);
            std::filesystem::rename("in.bam.bai", "earlier.bai");
        }
        // For the stale and "smaller" cases, in.bam itself is the large BAM with 3000 pairs and
        // 100000 comment bytes; otherwise it has two pairs.
        const bool other_is_smaller = c.other_sam && std::string(c.other_sam) == "smaller";
        writePairs("in.bam", c.tags, c.stale_index || other_is_smaller ? 3000 : 2, other_is_smaller ? 100000 : 0);
        if (c.stale_index) {
            std::filesystem::rename("earlier.bai", "in.bam.bai");
            // The fixed early times make the index older than the BAM written just before.
            const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, "in.bam.bai", old_times, 0), 0);
        }
        if (c.other_sam) {
            // The index of another BAM, written after this one, copied over this one's.
            if (std::string(c.other_sam) == "larger")
                writePairs("other.bam", c.tags, 3000, 100000);
            else if (other_is_smaller)
                writePairs("other.bam", c.tags, 2);
            else
                writeSortedBam(std::string("@HD\tVN:1.6\tSO:coordinate\n") + c.other_sam, "other.bam");
            // The copied foreign index gets later times, so the age check passes and only the
            // content check can refuse it.
            std::filesystem::copy_file("other.bam.bai", "in.bam.bai",
                                       std::filesystem::copy_options::overwrite_existing);
            const struct timespec new_times[2] = {{4000000000, 0}, {4000000000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, "in.bam.bai", new_times, 0), 0);
        }
        try {
            generate_fragments_tsv("out.tsv", "in.bam", "", 2);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            // Every refusal must name in.bam. A foreign index must also open with the fixed prefix
            // and end by telling the user to index again.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("in.bam"), std::string::npos) << e.what();
            if (c.other_sam) {
                EXPECT_EQ(std::string(e.what()).rfind("the index in.bam.bai does not belong to BAM file in.bam: ", 0),
                          0u)
                    << e.what();
                EXPECT_NE(std::string(e.what()).find("(the index is newer than the BAM); index the BAM again"),
                          std::string::npos)
                    << e.what();
            }
        }
        // A refused BAM never leaves a partial table.
        EXPECT_FALSE(fileExists("out.tsv"));
    }
}

// Runs the built program as a child process, with no contig filter given.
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
        // Splits the table into lines and sends rows of chrM to one string and every other row to
        // the other. Without a filter, the mitochondrial rows are written too, and the rest must
        // still equal the truth.
        const std::size_t end = table.find('\n', start) + 1;
        (table.compare(start, 5, "chrM\t") == 0 ? mito : nuclear) += table.substr(start, end - start);
        start = end;
    }
    EXPECT_EQ(nuclear, truth.expectedTable());
    EXPECT_FALSE(mito.empty());

    // Leaving out --bam-fp is a usage error (exit 2). A missing BAM exits 1, names the file and
    // writes no table.
    EXPECT_EQ(runCommand({"--library-name", "Lib2"}).returncode, 2);
    const auto missing = runCommand({"--library-name", "Lib3", "--bam-fp", "missing.bam"});
    EXPECT_EQ(missing.returncode, 1);
    EXPECT_NE(missing.err.find("missing.bam"), std::string::npos) << missing.err;
    EXPECT_FALSE(fileExists("Lib3.fragments.tsv"));
}

/*
 * Checks how star_sa_index_bases sizes STAR's suffix array and how prepare_STAR_index calls STAR,
 * through StubStar, which puts a scripted STAR first on PATH that records each call's arguments
 * and acts as told. The fixture writes genome.fa, an empty genes.gtf and the idx folder, and
 * expected_argv gives one call's argument list, in which only --genomeSAindexNbases varies. A
 * first call that leaves idx/SAindex ends the work, a failed first call brings padding and one
 * retry, and a run without SAindex or a second failure throws CalledProcessError.
 */
#include <unistd.h>

#include "FreshFolder.h"
#include "StubStar.h"
#include "genomegate/Genomegate.h"
#include "support/Shell.h"

using namespace genomegate;

namespace {

class StarIndex : public FreshFolder {
protected:
    std::vector<std::string> expected_argv(const std::string& sa_bases) const {
        // The thread count is the number of online processors as sysconf reports it, so the
        // expected list matches whatever machine runs the test.
        return {"--runMode genomeGenerate",
                "--runThreadN",
                std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)),
                "--genomeDir",
                "idx",
                "--genomeFastaFiles",
                "genome.fa",
                "--sjdbGTFfile",
                "genes.gtf",
                "--sjdbOverhang",
                "100",
                "--outFileNamePrefix",
                "idx/",
                "--genomeSAindexNbases",
                sa_bases};
    }
    // The idx folder must exist beforehand because the script touches SAindex inside the
    // --genomeDir folder and would fail otherwise.
    void make_inputs(const std::string& fasta) {
        write("genome.fa", fasta);
        write("genes.gtf", "");
        std::filesystem::create_directory("idx");
    }
};

}  // namespace

// The expected values follow floor(log2(bases) / 2 - 1), held between 1 and 14: 60,000 bases give
// log2 ≈ 15.87, then 6.93, so 6, and 2^30 gives exactly 14 while one base fewer gives 13.
TEST_F(StarIndex, SuffixArraySizeFollowsTheGenomeLength) {
    const struct {
        long long bases;
        int sa;
    } cases[] = {{0, 1},
                 {3, 1},
                 {60'000, 6},
                 {999'999, 8},
                 {1'000'000, 8},
                 {5'000'000, 10},
                 {100'000'000, 12},
                 {1'073'741'823, 13},
                 {1'073'741'824, 14},
                 {1LL << 40, 14}};
    for (const auto& c : cases) EXPECT_EQ(star_sa_index_bases(c.bases), c.sa) << c.bases;
}

TEST_F(StarIndex, FirstAttemptThatLeavesTheIndexReturnsAtOnce) {
    StubStar star(root() / "stub", "ok");
    make_inputs(">a\nACGT\n");
    EXPECT_EQ(prepare_STAR_index("genome.fa", "genes.gtf", "idx"), "idx");
    const auto calls = star.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], expected_argv("1"));
    // When the first call succeeds the genome file is left untouched, with no padding record.
    EXPECT_EQ(read("genome.fa"), ">a\nACGT\n");
}

TEST_F(StarIndex, RetryPadsShortGenomesWithCAndResizesTheSuffixArray) {
    const struct {
        const char* name;
        long long bases;
        const char* first_sa;
        long long padding;
    } cases[] = {
        {"empty", 0, "1", 1'000'000},
        {"one_short", 999'999, "8", 1},
        {"exactly_enough", 1'000'000, "8", 0},
        {"panel", 60'000, "6", 940'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own script folder because the script numbers a call by counting the
        // files in its calls folder, and fail-first fails only call 1.
        StubStar star(root() / (std::string("stub_") + c.name), "fail-first");
        // Removes the SAindex that the previous case's second call left, so that it cannot count
        // for this case.
        std::filesystem::remove_all("idx");
        const std::string record = ">g1 text\n" + std::string(c.bases, 'A') + (c.bases ? "\n" : "");
        make_inputs(record);
        EXPECT_EQ(prepare_STAR_index("genome.fa", "genes.gtf", "idx"), "idx");
        const auto calls = star.calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0], expected_argv(c.first_sa));
        // The retry always asks for 8, the size for 1,000,000 bases, which is the length the
        // genome is padded up to: 999,999 bases get one C and 60,000 get 940,000.
        EXPECT_EQ(calls[1], expected_argv("8"));
        const auto records = read_fasta("genome.fa");
        ASSERT_EQ(records.size(), c.padding ? 2u : 1u);
        EXPECT_EQ(records[0].seq.size(), static_cast<std::size_t>(c.bases));
        if (c.padding) {
            EXPECT_EQ(records[1].id, "STARReferenceCPadding");
            EXPECT_EQ(records[1].seq, std::string(c.padding, 'C'));
        }
    }
}

TEST_F(StarIndex, MissingIndexOrSecondFailureIsACalledProcessError) {
    {
        StubStar star(root() / "stub_no_index", "no-saindex");
        make_inputs(">a\nACGT\n");
        try {
            prepare_STAR_index("genome.fa", "genes.gtf", "idx");
            FAIL() << "no error";
        } catch (const support::shell::CalledProcessError& e) {
            // A STAR that exits 0 without leaving SAindex is still an error, reported with return
            // code 1 and the command as STAR followed by its arguments joined by spaces, and it is
            // not retried.
            EXPECT_EQ(e.returncode(), 1);
            std::string text = "STAR";
            for (const auto& word : expected_argv("1")) text += " " + word;
            EXPECT_EQ(e.cmd(), text);
            EXPECT_EQ(e.output(), "SAindex not found, STAR failed to create index");
        }
        EXPECT_EQ(star.calls().size(), 1u);
    }
    // The block above has ended the first StubStar and restored PATH before this one puts its own
    // folder first; the inputs written there are reused.
    StubStar star(root() / "stub_fail", "fail");
    EXPECT_THROW(prepare_STAR_index("genome.fa", "genes.gtf", "idx"), support::shell::CalledProcessError);
    EXPECT_EQ(star.calls().size(), 2u);
}

// Raw ATAC lanes -> forgedriver (Readvetter, Tagsplice, Readforge, bwa-mem2, samtools, chromastat, fragments,
// macs2): the run's files are made, the fragments are those of the simulation, and nothing is left over.
#include <gtest/gtest.h>

#include <filesystem>

#include "ForgedriverTestSupport.h"
#include "SimulateAtac.h"
#include "support/PyText.h"

namespace {

using fdtest::run;
using Strings = std::vector<std::string>;

// The fragments whose ids leave `remainder` modulo `modulus`: one lane's share of the simulated library.
simulate::AtacTruth share(const simulate::AtacTruth& truth, uint32_t modulus, uint32_t remainder) {
    // Copies the whole truth, contigs and lengths included, and keeps only this share's fragments;
    // e.g. modulus 4, remainder 1 keeps ids 1, 5, 9 and so on.
    simulate::AtacTruth part = truth;
    std::erase_if(part.fragments, [&](const simulate::AtacFragment& f) { return f.id % modulus != remainder; });
    return part;
}

// Writes the lane's raw files, drops the last path the writer returns, and compresses the rest in
// place; bgzip -f replaces each file with its .gz, so every returned name gets that suffix.
Strings lane(const simulate::AtacTruth& truth, const std::string& prefix, bool reverse) {
    Strings files = simulate::writeAtacRawLanes(truth, prefix, "Nova", reverse);
    files.pop_back();
    for (std::string& file : files) {
        EXPECT_EQ(run({"bgzip", "-f", file}).status, 0);
        file += ".gz";
    }
    return files;
}

std::string joined(const Strings& items) {
    std::string text;
    // A comma is added only once text is non-empty, so {"a", "b"} gives "a,b" and no items give
    // "".
    for (const std::string& item : items) text += (text.empty() ? "" : ",") + item;
    return text;
}

// Collects named pipes and intermediate annotated, sort, fixmate and temporary-sort files from the
// current folder; the tests expect none of these to be left after a run.
Strings leftovers() {
    Strings found;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        const std::string name = entry.path().filename().string();
        if (entry.is_fifo() || name.find(".annotated.fastq") != std::string::npos || name.ends_with(".sort.bam") ||
            name.ends_with(".fixmate.bam") || name.ends_with(".tmp.sorted"))
            found.push_back(name);
    }
    return found;
}

class AtacRun : public ::testing::Test {
protected:
    // Simulated once per suite with the default spec and shared by every test through the static
    // pointer; TearDownTestSuite frees it.
    static void SetUpTestSuite() { truth_ = new simulate::AtacTruth(simulate::simulateAtac(simulate::AtacSpec{})); }
    static void TearDownTestSuite() { delete truth_; }

    // dir_ is constructed before SetUp runs, so each test builds its reference, bwa-mem2 index and
    // mitochondrial contig list inside its own fresh folder.
    void SetUp() override {
        std::filesystem::create_directories("ref/bwa-mem2_index");
        simulate::writeAtacFasta(*truth_, "ref/bwa-mem2_index/genome.fa");
        ASSERT_EQ(run({"bwa-mem2", "index", "ref/bwa-mem2_index/genome.fa"}).status, 0);
        fdtest::writeFile("ref/mitochondrial_contigs.txt", truth_->mitoContig() + "\n");
    }

    // Sums the lengths of every contig but the last. Writing i + 1 < size keeps an empty contig
    // list from wrapping the unsigned bound. genome_size.json is expected to hold this total as a
    // quoted string.
    int64_t nuclearSize() const {
        int64_t size = 0;
        for (size_t i = 0; i + 1 < truth_->contigs.size(); ++i) size += truth_->lengths[i];
        return size;
    }

    static simulate::AtacTruth* truth_;
    // Members are built in declaration order, so dir_ changes the folder before path_ sets PATH.
    // On destruction path_ restores PATH first, and dir_ then restores the folder and deletes it.
    fdtest::WorkDir dir_;
    fdtest::ProgramPath path_;
};

simulate::AtacTruth* AtacRun::truth_ = nullptr;

TEST_F(AtacRun, TwoLibrariesMergedSplitAndCalled) {
    // The shares 4/1 and 4/3 give LibB the odd ids over two lanes, and 2/0 gives LibA the even
    // ids. The three lanes therefore hold each fragment exactly once, which is why the fragment
    // table and Total_CellLabel_Reads match the whole truth.
    Strings reads = lane(share(*truth_, 4, 1), "LibB_S1_L001", true);
    for (const std::string& file : lane(share(*truth_, 4, 3), "LibB_S1_L002", true)) reads.push_back(file);
    for (const std::string& file : lane(share(*truth_, 2, 0), "LibA_S2_L001", false)) reads.push_back(file);
    const fdtest::Outcome outcome = run({"forgedriver", "--reads", joined(reads), "--assay", "ATAC", "--index", "ref",
                                         "--threads", "2", "--run-name", "R", "--split-atac-bam"},
                                        "forgedriver");
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(fdtest::gunzip("R_ATAC_Fragments.bed.gz"), truth_->expectedTable());
    EXPECT_EQ(fdtest::readFile("genome_size.json"), "\"" + std::to_string(nuclearSize()) + "\"");
    EXPECT_EQ(
        fdtest::readFile("genome_contig_lengths.json"),
        "{\"chr1\": " + std::to_string(truth_->lengths[0]) + ", \"chr2\": " + std::to_string(truth_->lengths[1]) + "}");
    const support::Value unified = support::json_load_file("R_ATAC_UnifiedMetrics.json");
    const int64_t cellLabelReads = unified["Library_Quality"]["Combined_stats"]["Total_CellLabel_Reads"].as_int();
    EXPECT_EQ(static_cast<uint64_t>(cellLabelReads), truth_->fragments.size());
    // LibB, whose lanes come first in --reads, is expected as the first library key even though
    // LibA sorts first by name.
    EXPECT_EQ(unified["Library_Quality"].as_dict().begin()->first, "LibB");
    EXPECT_TRUE(std::filesystem::exists("R.0001.bam"));
    // With --split-atac-bam the sorted BAM is split into numbered parts such as R.0001.bam and
    // then removed, while its .bai index stays.
    EXPECT_FALSE(std::filesystem::exists("R.sorted.bam")) << "split and removed";
    EXPECT_TRUE(std::filesystem::exists("R.sorted.bam.bai"));
    EXPECT_FALSE(fdtest::gunzip("R_ATAC_Peaks.bed.gz").empty());
    EXPECT_TRUE(std::filesystem::exists("R_ReadQualityMetrics.json"));
    EXPECT_TRUE(std::filesystem::exists("R-Readforge-logs.tar.gz"));
    EXPECT_EQ(leftovers(), Strings{});
    EXPECT_NE(outcome.err.find("24 splits with approx. "), std::string::npos);
    EXPECT_NE(outcome.err.find("Wall-clock time for different steps:"), std::string::npos);
}

TEST_F(AtacRun, OneLibraryWithPredefinedPeaksOrWithoutAlignment) {
    // The whole truth goes into a single library lane.
    const Strings reads = lane(*truth_, "LibA_S1_L001", false);
    // Plain BED, out of order: published sorted, bgzip-compressed and indexed, as genomegate prepares peaks.
    fdtest::writeFile("peaks.bed", "chr2\t5\t50\nchr10\t1\t9\nchr1\t30\t40\nchr1\t3\t8\n");
    const fdtest::Outcome outcome = run({"forgedriver", "--reads", joined(reads), "--assay", "ATAC", "--index", "ref",
                                         "--threads", "2", "--run-name", "R", "--predefined-peaks", "peaks.bed"},
                                        "forgedriver");
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // chr1 records are ordered by start, and chr10 comes after chr2, so the expected order is not
    // a byte-wise sort of contig names.
    EXPECT_EQ(fdtest::gunzip("R_ATAC_Peaks.bed.gz"), "chr1\t3\t8\nchr1\t30\t40\nchr2\t5\t50\nchr10\t1\t9\n");
    // A region query that returns only the 3-8 record shows the output is BGZF with a working
    // tabix index.
    EXPECT_EQ(run({"tabix", "R_ATAC_Peaks.bed.gz", "chr1:1-10"}).out, "chr1\t3\t8\n") << "BGZF with its index";
    EXPECT_FALSE(std::filesystem::exists("R_ATAC_Peaks.bed.gz.partial"));
    EXPECT_TRUE(std::filesystem::exists("R.sorted.bam"));
    EXPECT_TRUE(std::filesystem::exists("R.sorted.bam.bai"));
    EXPECT_EQ(leftovers(), Strings{});

    // The second run uses a subfolder so its outputs stay apart from the first run's. It reaches
    // the lane files through ../, passes no --index, and skips alignment. It must keep the
    // annotated FASTQ and must write no alignment-stage outputs.
    std::filesystem::create_directories("annotate_only");
    std::filesystem::current_path("annotate_only");
    const fdtest::Outcome annotateOnly =
        run({"forgedriver", "--reads", joined({"../" + reads[0], "../" + reads[1], "../" + reads[2]}), "--assay",
             "ATAC", "--disable-alignment", "--threads", "2", "--run-name", "R"},
            "forgedriver");
    ASSERT_EQ(annotateOnly.status, 0) << annotateOnly.err;
    EXPECT_TRUE(std::filesystem::exists("R_ReadQualityMetrics.json"));
    EXPECT_TRUE(std::filesystem::exists("LibA_R1.annotated.fastq.gz"));
    EXPECT_FALSE(std::filesystem::exists("R_ATAC_UnifiedMetrics.json"));
    EXPECT_FALSE(std::filesystem::exists("genome_size.json"));
    std::filesystem::current_path("..");
}

// The same lanes give byte-identical fragments, peaks and alignments at any thread count. The library is larger
// than the size below which the annotated reads are sorted before alignment, so the aligner takes the pairs in
// the order Readforge wrote them; a small aligner batch spreads them over many batches, each with an insert-size
// estimate of its own.
TEST_F(AtacRun, SameLanesGiveTheSameOutputsAtAnyThreadCount) {
    simulate::AtacSpec spec;
    // Raises the library above the 100000 fragments asserted below.
    spec.fragmentsPerRegion = 5100;
    const simulate::AtacTruth truth = simulate::simulateAtac(spec);
    ASSERT_GT(truth.fragments.size(), 100000u);
    // Replaces the genome and index that SetUp wrote with ones built from this larger truth.
    simulate::writeAtacFasta(truth, "ref/bwa-mem2_index/genome.fa");
    ASSERT_EQ(run({"bwa-mem2", "index", "ref/bwa-mem2_index/genome.fa"}).status, 0);
    Strings reads = lane(truth, "LibA_S1_L001", false);
    // Each run happens one level down, in a t<threads> folder.
    for (std::string& file : reads) file = "../" + file;

    struct Outputs {
        std::string fragments, peaks, alignments;
    };
    // Runs forgedriver in t<threads> with the index at ../ref and a bwa-mem2 batch size of -K
    // 400000. The log must not report sorted FASTQs. The BAM header must keep " -K 400000 " and
    // must not contain -K 4000000. The lambda returns to the parent folder before returning.
    const auto road = [&](const std::string& threads) {
        std::filesystem::create_directories("t" + threads);
        std::filesystem::current_path("t" + threads);
        const fdtest::Outcome outcome =
            run({"forgedriver", "--reads", joined(reads), "--assay", "ATAC", "--index", "../ref", "--threads", threads,
                 "--run-name", "R", "--bwa-mem2-params=-K 400000"},
                "forgedriver");
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.err.find("sending bwa-mem2 sorted fastqs"), std::string::npos) << "aligned as written";
        Outputs outputs{fdtest::gunzip("R_ATAC_Fragments.bed.gz"), fdtest::gunzip("R_ATAC_Peaks.bed.gz"),
                        run({"samtools", "view", "R.sorted.bam"}).out};
        const std::string header = run({"samtools", "view", "-H", "R.sorted.bam"}).out;
        EXPECT_NE(header.find(" -K 400000 "), std::string::npos) << "the given batch size is kept\n" << header;
        EXPECT_EQ(header.find("-K 4000000"), std::string::npos) << "and not overridden\n" << header;
        std::filesystem::current_path("..");
        return outputs;
    };
    const Outputs three = road("3");
    const Outputs eight = road("8");
    EXPECT_FALSE(three.fragments.empty());
    EXPECT_FALSE(three.peaks.empty());
    // A paired fragment gives two alignment records, so more than 200000 lines means every read of
    // the 100000+ fragments was written.
    EXPECT_GT(fdtest::lines(three.alignments).size(), 2 * 100000u);
    // EXPECT_TRUE on == avoids printing the very large strings when they differ.
    EXPECT_TRUE(three.fragments == eight.fragments) << "fragments differ";
    EXPECT_TRUE(three.peaks == eight.peaks) << "peaks differ";
    EXPECT_TRUE(three.alignments == eight.alignments) << "alignments differ";
}

}  // namespace

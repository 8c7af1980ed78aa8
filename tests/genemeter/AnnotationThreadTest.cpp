#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <unordered_set>

#include "AnnotationThread.h"
#include "GenemeterState.h"
#include "TestSupport.h"

namespace {

size_t gzipMembers(const std::string& path) {
    const std::string bytes = testsupport::readFile(path);
    size_t members = 0;
    for (size_t i = 0; i + 2 < bytes.size(); ++i) {
        if (bytes[i] == '\x1f' && bytes[i + 1] == '\x8b' && bytes[i + 2] == '\x08') ++members;
    }
    return members;
}

class AnnotationThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        TERMINATE_STATE.terminate = false;
        TERMINATE_STATE.messages.clear();
        setSemaphoreCounts(1);
    }
    testsupport::WorkingDir workingDir;
};

TEST_F(AnnotationThreadTest, VdjBuffersBecomeGzipMembersAndRecordsKeepTheirOrder) {
    FeatureAssigner assigner(testsupport::dataFile("vdj.gtf"), "human", gLogger);
    std::string sam = "@SQ\tSN:chr1\tLN:5000\n";
    const int reads = 1200;
    for (int i = 0; i < reads; ++i) {
        std::string umi;
        for (int k = 0; k < 8; ++k) umi += "ACGT"[(i >> (2 * k)) & 3];
        sam += "V" + std::to_string(i) + ";7;" + umi + "\t0\tchr1\t150\t255\t40M\t*\t0\t0\t" + std::string(40, 'C') +
               "\t*\tNH:i:1\n";
    }
    testsupport::writeFile("fragment.sam", sam);
    ProgressCounter progress;
    progress.interval = 1000;
    FeatureCounts counts;
    LibraryMetrics metrics("", AssayType::WTA, AB_UMI_ONLY, false, "human");
    {
        ReadAnnotationFiles files("t");
        annotationMetricsAndCounting(AssayType::WTA, "out.bam", "fragment.sam", {}, metrics, files, progress, counts,
                                     assigner, false, false);
        EXPECT_EQ(files.mVdjTcrBlockCount.load(), 2u);  // one full buffer after the second chunk, then the rest
        files.finish();
    }
    EXPECT_FALSE(TERMINATE_STATE.terminate.load());
    EXPECT_EQ(progress.count.load(), static_cast<uint64_t>(reads));
    EXPECT_EQ(gzipMembers("t_VDJ_TCR_Valid_Reads.fastq.gz"), 2u);
    const std::string text = testsupport::gunzip("t_VDJ_TCR_Valid_Reads.fastq.gz");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4 * reads);
    EXPECT_TRUE(text.starts_with("@7|AAAAAAAA|TRB\n"));
    EXPECT_FALSE(std::filesystem::exists("t_VDJ_BCR_Valid_Reads.fastq.gz"));
    const std::vector<std::string> written = testsupport::samLines("out.bam");
    ASSERT_EQ(written.size(), static_cast<size_t>(reads));
    EXPECT_TRUE(written.front().starts_with("V0\t0\tchr1\t150"));  // read names lose their two fields
}

TEST_F(AnnotationThreadTest, EmptyAndMissingFragments) {
    FeatureAssigner assigner(testsupport::dataFile("genes.gtf"), "", gLogger);
    testsupport::writeFile("empty.sam", "@SQ\tSN:chr1\tLN:5000\n");
    ProgressCounter progress;
    FeatureCounts counts;
    LibraryMetrics metrics("", AssayType::WTA, AB_UMI_ONLY, false, "");
    ReadAnnotationFiles files("t");
    annotationMetricsAndCounting(AssayType::WTA, "out.bam", "empty.sam", {}, metrics, files, progress, counts, assigner,
                                 false, false);
    EXPECT_FALSE(TERMINATE_STATE.terminate.load());
    EXPECT_TRUE(testsupport::samLines("out.bam").empty());
    EXPECT_EQ(progress.count.load(), 0u);

    annotationMetricsAndCounting(AssayType::WTA, "out2.bam", "missing.bam", {}, metrics, files, progress, counts,
                                 assigner, false, false);
    EXPECT_TRUE(TERMINATE_STATE.terminate.load());
    TERMINATE_STATE.terminate = false;
    annotationMetricsAndCounting(AssayType::WTA, "no/such/dir/out.bam", "empty.sam", {}, metrics, files, progress,
                                 counts, assigner, false, false);
    EXPECT_TRUE(TERMINATE_STATE.terminate.load());
}

TEST(ProgressLog, LogsOnceWhenAMultipleOfTheIntervalIsPassed) {
    setSemaphoreCounts(1);
    testsupport::WorkingDir dir;
    testsupport::SamRecords records("@SQ\tSN:chr1\tLN:100\n");
    htsFile* out = hts_open("p.bam", "wb");
    ASSERT_EQ(sam_hdr_write(out, records.header()), 0);
    const auto chunkOf = [&](int size) {
        Chunk chunk(1);
        for (int i = 0; i < size; ++i) chunk[0].push_back(records.parse("r\t0\tchr1\t1\t255\t4M\t*\t0\t0\tACGT\t*"));
        return chunk;
    };
    ProgressCounter progress;
    progress.interval = 10;
    testing::internal::CaptureStderr();
    writeAnnotatedBamRecords(chunkOf(9), out, "p.bam", records.header(), progress);
    const std::string first = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    writeAnnotatedBamRecords(chunkOf(2), out, "p.bam", records.header(), progress);
    writeAnnotatedBamRecords(chunkOf(3), out, "p.bam", records.header(), progress);
    const std::string second = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, "");
    EXPECT_NE(second.find("Processed and wrote 11 total annotated bam records to disk"), std::string::npos) << second;
    EXPECT_EQ(second.find("14 total"), std::string::npos);
    EXPECT_EQ(hts_close(out), 0);
}

}  // namespace

#include <gtest/gtest.h>
#include <htslib/bgzf.h>
#include <zlib.h>

#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "AnnotationThread.h"
#include "GenemeterState.h"
#include "TestSupport.h"

namespace {

// The decompressed size of each gzip member of the file, in order.
std::vector<size_t> gzipMemberSizes(const std::string& path) {
    const std::string bytes = testsupport::readFile(path);
    std::vector<size_t> sizes;
    size_t at = 0;
    std::string out(1 << 16, '\0');
    while (at < bytes.size()) {
        z_stream stream{};
        if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2");
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + at));
        stream.avail_in = static_cast<uInt>(bytes.size() - at);
        int result = Z_OK;
        while (result == Z_OK) {
            stream.next_out = reinterpret_cast<Bytef*>(out.data());
            stream.avail_out = static_cast<uInt>(out.size());
            result = inflate(&stream, Z_NO_FLUSH);
        }
        const size_t used = bytes.size() - at - stream.avail_in;
        const size_t size = stream.total_out;
        inflateEnd(&stream);
        if (result != Z_STREAM_END) throw std::runtime_error("damaged gzip member in " + path);
        sizes.push_back(size);
        at += used;
    }
    return sizes;
}

// A SAM record of the read `name` (cell index and UMI in the name) at `position` with `length` bases.
std::string samRecord(const std::string& name, int position, size_t length) {
    return name + "\t0\tchr1\t" + std::to_string(position) + "\t255\t" + std::to_string(length) + "M\t*\t0\t0\t" +
           std::string(length, 'C') + "\t*\tNH:i:1\n";
}

std::string umiOf(int i) {
    std::string umi;
    for (int k = 0; k < 8; ++k) umi += "ACGT"[(i >> (2 * k)) & 3];
    return umi;
}

class AnnotationThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        TERMINATE_STATE.terminate = false;
        TERMINATE_STATE.messages.clear();
        setSemaphoreCounts(1);
    }
    // One pass over `input` in `threads` threads with the genes of the test data, into part.N.bam.
    void annotateOnePass(const std::string& input, unsigned long threads) {
        FeatureAssigner assigner(testsupport::dataFile("genes.gtf"), "", gLogger);
        ProgressCounter progress;
        LibraryMetrics metrics("", AssayType::WTA, AB_UMI_ONLY, false, "");
        ReadAnnotationFiles files("t");
        const AnnotationContext context{AssayType::WTA, {}, metrics, files, assigner, false, false};
        annotateLibrary(
            context, input, threads, [](size_t n) { return "part." + std::to_string(n) + ".bam"; }, progress);
        files.finish();
    }
    testsupport::WorkingDir workingDir;
};

// In the genes of vdj.gtf, a read at 150 lies in a TCR segment and one at 4500 in no gene. A TCR
// read of cell 7 with `length` bases takes 20 + 2 x length bytes in the TCR buffer, one of cell 77 a
// byte more.
struct HandOverCase {
    std::string description;
    std::vector<std::pair<std::string, size_t>> firstChunkReads;  // cell index and length of each TCR read
    size_t firstChunkBytes;
    std::vector<size_t> memberSizes;  // of the TCR file
};

// The TCR reads of the first chunk, filler reads up to where the second chunk surely starts, three
// more TCR reads of 100 bases in the second (last) chunk: one annotation thread hands its buffer over
// after each chunk that leaves 65,536 bytes or more in it, as one gzip member, and the rest at its end.
TEST_F(AnnotationThreadTest, VdjBuffersAreHandedOverWhenFullAndAtTheEnd) {
    const auto reads = [](size_t count, size_t length, const std::string& cell = "7") {
        return std::vector<std::pair<std::string, size_t>>(count, {cell, length});
    };
    const auto with = [](std::vector<std::pair<std::string, size_t>> list, std::pair<std::string, size_t> last) {
        list.push_back(last);
        return list;
    };
    const size_t secondChunkBytes = 3 * 220;
    const std::vector<HandOverCase> cases = {
        {"65,535 bytes stay", with(reads(297, 100), {"77", 87}), 65535, {65535 + secondChunkBytes}},
        {"65,536 bytes are handed over", with(reads(297, 100), {"7", 88}), 65536, {65536, secondChunkBytes}},
        {"a few bytes go at the end only", reads(2, 100), 440, {440 + secondChunkBytes}},
    };
    FeatureAssigner assigner(testsupport::dataFile("vdj.gtf"), "human", gLogger);
    for (const HandOverCase& c : cases) {
        SCOPED_TRACE(c.description);
        TERMINATE_STATE.terminate = false;
        std::string sam = "@SQ\tSN:chr1\tLN:5000\n";
        std::string expectedText;
        int n = 0;
        size_t bytes = 0;
        const auto addTcrRead = [&](const std::string& cell, size_t length) {
            sam += samRecord("V" + std::to_string(n) + ";" + cell + ";" + umiOf(n), 150, length);
            expectedText += "@" + cell + "|" + umiOf(n) + "|TRB\n" + std::string(length, 'C') + "\n+\n";
            bytes += 19 + cell.size() + 2 * length;
            ++n;
        };
        for (const auto& [cell, length] : c.firstChunkReads) addTcrRead(cell, length);
        ASSERT_EQ(bytes, c.firstChunkBytes);
        // The first chunk ends before the reader's next piece after GROUPS_IN_FLIGHT_CHUNK groups.
        const int secondChunkStart = static_cast<int>(GROUPS_IN_FLIGHT_CHUNK) + 1000;
        for (; n < secondChunkStart; ++n) sam += samRecord("F" + std::to_string(n) + ";7;" + umiOf(n), 4500, 40);
        for (int k = 0; k < 3; ++k) addTcrRead("7", 100);
        testsupport::writeFile("in.sam", sam);
        testsupport::samToBam("in.sam", "in.bam");

        ProgressCounter progress;
        LibraryMetrics metrics("", AssayType::WTA, AB_UMI_ONLY, false, "human");
        ReadAnnotationFiles files("t");
        const AnnotationContext context{AssayType::WTA, {}, metrics, files, assigner, false, false};
        const AnnotatedLibrary library = annotateLibrary(
            context, "in.bam", 1, [](size_t part) { return "part." + std::to_string(part) + ".bam"; }, progress);
        EXPECT_EQ(files.mVdjTcrBlockCount.load(), c.memberSizes.size());
        EXPECT_EQ(files.mVdjBcrBlockCount.load(), 0u);
        files.finish();
        EXPECT_FALSE(TERMINATE_STATE.terminate.load());
        EXPECT_EQ(library.recordsRead, static_cast<uint64_t>(n));
        EXPECT_EQ(progress.count.load(), static_cast<uint64_t>(n));
        EXPECT_EQ(gzipMemberSizes("t_VDJ_TCR_Valid_Reads.fastq.gz"), c.memberSizes);
        // Every TCR read once, in input order; the quality lines are left out of the comparison.
        std::string text;
        std::istringstream lines(testsupport::gunzip("t_VDJ_TCR_Valid_Reads.fastq.gz"));
        int lineNumber = 0;
        for (std::string line; std::getline(lines, line); ++lineNumber) {
            if (lineNumber % 4 != 3) text += line + "\n";
        }
        EXPECT_EQ(text, expectedText);
        EXPECT_FALSE(std::filesystem::exists("t_VDJ_BCR_Valid_Reads.fastq.gz"));
        const std::vector<std::string> written = testsupport::samLines("part.1.bam");
        ASSERT_EQ(written.size(), static_cast<size_t>(n));
        EXPECT_TRUE(written.front().starts_with("V0\t0\tchr1\t150"));  // read names lose their two fields
        std::filesystem::remove("t_VDJ_TCR_Valid_Reads.fastq.gz");
    }
}

// An input without records gives a part holding the header alone, counts nothing and hands nothing
// over; a part that cannot be created stops the library before anything is read.
TEST_F(AnnotationThreadTest, EmptyInputAndUncreatablePart) {
    FeatureAssigner assigner(testsupport::dataFile("vdj.gtf"), "human", gLogger);
    testsupport::writeFile("empty.sam", "@SQ\tSN:chr1\tLN:5000\n");
    testsupport::samToBam("empty.sam", "empty.bam");
    ProgressCounter progress;
    LibraryMetrics metrics("", AssayType::WTA, AB_UMI_ONLY, false, "human");
    ReadAnnotationFiles files("t");
    const AnnotationContext context{AssayType::WTA, {}, metrics, files, assigner, false, false};
    for (const unsigned long threads : {1ul, 3ul}) {
        const AnnotatedLibrary library = annotateLibrary(
            context, "empty.bam", threads, [](size_t part) { return "part." + std::to_string(part) + ".bam"; },
            progress);
        EXPECT_FALSE(TERMINATE_STATE.terminate.load()) << threads;
        EXPECT_EQ(library.parts, std::vector<std::string>{"part.1.bam"}) << threads;
        EXPECT_EQ(library.recordsRead, 0u);
        EXPECT_TRUE(testsupport::samLines("part.1.bam").empty());
        EXPECT_NE(testsupport::readFile("part.1.bam").size(), 0u);
    }
    EXPECT_EQ(progress.count.load(), 0u);
    EXPECT_EQ(files.mVdjTcrBlockCount.load() + files.mVdjBcrBlockCount.load(), 0u);

    try {
        annotateLibrary(
            context, "empty.bam", 1, [](size_t) { return std::string("no/such/dir/part.1.bam"); }, progress);
        ADD_FAILURE() << "wrote into a folder that is not there";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("no/such/dir/part.1.bam"), std::string::npos) << error.what();
    }
    files.finish();
    EXPECT_FALSE(std::filesystem::exists("t_VDJ_TCR_Valid_Reads.fastq.gz"));
}

struct CutCase {
    std::string description;
    uint64_t offset;
    std::string firstName;
    std::string lastName;
    bool opens;
};

// Shares of 100 bytes in 4 parts: 25, 50, 75. Cases run in order on one cutter.
TEST(PartCutter, CutsAtSharesOfTheInputButNeverInsideAReadName) {
    PartCutter cutter(100, 4);
    const std::vector<CutCase> cases = {
        {"still in the first share", 24, "a", "b", false},
        {"second share, same read name as the last written", 30, "c", "c", false},
        {"second share, new read name", 31, "d", "c", true},
        {"second share again", 49, "e", "d", false},
        {"beyond two shares at once: one part at a time", 80, "f", "e", true},
        {"and the next part with the next chunk", 80, "g", "f", true},
        {"no more parts than asked", 99, "h", "g", false},
    };
    for (const CutCase& c : cases)
        EXPECT_EQ(cutter.opensPart(c.offset, c.firstName, c.lastName), c.opens) << c.description;
    PartCutter single(100, 1);
    EXPECT_FALSE(single.opensPart(99, "x", "y"));
    PartCutter empty(0, 4);
    EXPECT_FALSE(empty.opensPart(0, "x", "y"));
}

// A BAM of many blocks whose read names each have two records, so that chunks of an odd number of
// groups end inside a read name: the one pass writes every record once, in input order, in several parts, and
// never spreads one read name over two parts.
TEST_F(AnnotationThreadTest, OnePassCutsPartsAtReadNameBoundaries) {
    FeatureAssigner assigner(testsupport::dataFile("genes.gtf"), "", gLogger);
    std::string sam = "@SQ\tSN:chr1\tLN:5000\n";
    const int records = 30000;
    for (int i = 0; i < records; ++i) {
        sam += "R" + std::to_string(i / 2) + ";7;ACGTACGT\t0\tchr1\t" + std::to_string(100 + i % 900) +
               "\t255\t40M\t*\t0\t0\t" + std::string(40, 'C') + "\t*\tNH:i:1\n";
    }
    testsupport::writeFile("in.sam", sam);
    {
        // Stored without compression: many blocks, so the parts are cut by position.
        htsFile* in = hts_open("in.sam", "r");
        htsFile* out = hts_open("in.bam", "wb0");
        sam_hdr_t* header = sam_hdr_read(in);
        ASSERT_EQ(sam_hdr_write(out, header), 0);
        bam1_t* record = bam_init1();
        while (sam_read1(in, header, record) >= 0) ASSERT_GE(sam_write1(out, header, record), 0);
        bam_destroy1(record);
        sam_hdr_destroy(header);
        ASSERT_EQ(hts_close(out), 0);
        ASSERT_EQ(hts_close(in), 0);
    }
    ProgressCounter progress;
    LibraryMetrics metrics("", AssayType::WTA, AB_UMI_ONLY, false, "");
    ReadAnnotationFiles files("t");
    const AnnotationContext context{AssayType::WTA, {}, metrics, files, assigner, false, false};
    const AnnotatedLibrary library = annotateLibrary(
        context, "in.bam", 3, [](size_t n) { return "part." + std::to_string(n) + ".bam"; }, progress);
    files.finish();
    EXPECT_FALSE(TERMINATE_STATE.terminate.load());
    EXPECT_EQ(library.recordsRead, static_cast<uint64_t>(records));
    EXPECT_EQ(progress.count.load(), static_cast<uint64_t>(records));
    ASSERT_EQ(library.parts.size(), 3u);
    std::set<std::string> namesOfEarlierParts;
    int next = 0;
    for (const std::string& part : library.parts) {
        const std::vector<std::string> lines = testsupport::samLines(part);
        EXPECT_FALSE(lines.empty()) << part;
        std::set<std::string> names;
        for (const std::string& line : lines) {
            const std::string name = line.substr(0, line.find('\t'));
            EXPECT_EQ(name, "R" + std::to_string(next / 2)) << part;  // every record once, in input order
            ++next;
            names.insert(name);
            EXPECT_EQ(namesOfEarlierParts.count(name), 0u) << name << " spread over two parts";
        }
        namesOfEarlierParts.insert(names.begin(), names.end());
    }
    EXPECT_EQ(next, records);
}

// A record block that does not inflate: the pass stops, naming the file.
TEST_F(AnnotationThreadTest, OnePassReportsADamagedBlockNamingTheFile) {
    testsupport::samToBam(testsupport::dataFile("reads.sam"), "in.bam");
    std::string bytes = testsupport::readFile("in.bam");
    // The header has a block of its own; spoil the middle of the next one.
    const size_t second = 1 + (static_cast<unsigned char>(bytes[16]) | static_cast<unsigned char>(bytes[17]) << 8);
    const size_t size =
        1 + (static_cast<unsigned char>(bytes[second + 16]) | static_cast<unsigned char>(bytes[second + 17]) << 8);
    ASSERT_LT(second + size, bytes.size());
    for (size_t i = second + size / 2; i < second + size / 2 + 8; ++i) bytes[i] = static_cast<char>(~bytes[i]);
    testsupport::writeFile("in.bam", bytes);
    annotateOnePass("in.bam", 1);
    EXPECT_TRUE(TERMINATE_STATE.terminate.load());
    ASSERT_EQ(TERMINATE_STATE.messages.size(), 1u);
    EXPECT_NE(TERMINATE_STATE.messages.begin()->find("in.bam: it is damaged or truncated"), std::string::npos)
        << *TERMINATE_STATE.messages.begin();
}

// A record without the NH tag that groups a read's records: the pass stops, naming the file and the read.
TEST_F(AnnotationThreadTest, OnePassReportsARecordWithoutNhNamingTheFile) {
    std::string sam = "@SQ\tSN:chr1\tLN:5000\n";
    for (int i = 0; i < 3000; ++i) {
        sam += "R" + std::to_string(i) + ";7;ACGTACGT\t0\tchr1\t150\t255\t40M\t*\t0\t0\t" + std::string(40, 'C') +
               (i == 2000 ? "\t*\n" : "\t*\tNH:i:1\n");
    }
    testsupport::writeFile("in.sam", sam);
    testsupport::samToBam("in.sam", "in.bam");
    annotateOnePass("in.bam", 2);
    EXPECT_TRUE(TERMINATE_STATE.terminate.load());
    EXPECT_EQ(TERMINATE_STATE.messages.count("BAM record without an NH tag in in.bam: R2000;7;ACGTACGT"), 1u)
        << (TERMINATE_STATE.messages.empty() ? "" : *TERMINATE_STATE.messages.begin());
}

// An input that cannot be opened or has no end-of-file block fails before anything is written.
TEST_F(AnnotationThreadTest, OnePassRefusesMissingAndTruncatedInputs) {
    FeatureAssigner assigner(testsupport::dataFile("genes.gtf"), "", gLogger);
    testsupport::samToBam(testsupport::dataFile("reads.sam"), "in.bam");
    const std::string bytes = testsupport::readFile("in.bam");
    testsupport::writeFile("cut.bam", bytes.substr(0, bytes.size() - 28));
    ProgressCounter progress;
    LibraryMetrics metrics("", AssayType::WTA, AB_UMI_ONLY, false, "");
    ReadAnnotationFiles files("t");
    const AnnotationContext context{AssayType::WTA, {}, metrics, files, assigner, false, false};
    for (const std::string input : {"missing.bam", "cut.bam"}) {
        try {
            annotateLibrary(
                context, input, 2, [](size_t n) { return "part." + std::to_string(n) + ".bam"; }, progress);
            ADD_FAILURE() << input << " was read";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(input), std::string::npos) << error.what();
        }
        EXPECT_FALSE(std::filesystem::exists("part.1.bam")) << input;
    }
    files.finish();
}

// The records the annotation threads encode themselves read back as htslib's own writer gives them,
// a CIGAR too long for BAM's count field (moved into the CG tag) included.
TEST(EncodedRecords, ReadBackAsHtslibWritesThem) {
    testsupport::WorkingDir dir;
    testsupport::SamRecords records("@SQ\tSN:chr1\tLN:100000\n");
    std::string longCigar;
    for (int i = 0; i < 35000; ++i) longCigar += "1M1I";
    const std::vector<bam1_t*> cases = {
        records.parse("r1\t16\tchr1\t7\t255\t4M\t*\t0\t0\tACGT\tIIII\tNH:i:1\tXF:Z:GENE"),
        records.parse("r2\t4\t*\t0\t0\t*\t*\t0\t0\tAC\t*"),
        records.parse("r3\t0\tchr1\t100\t255\t" + longCigar + "\t*\t0\t0\t" + std::string(70000, 'A') + "\t*\tNH:i:2"),
    };
    htsFile* byHtslib = hts_open("htslib.bam", "wb");
    htsFile* byUs = hts_open("encoded.bam", "wb");
    ASSERT_EQ(sam_hdr_write(byHtslib, records.header()), 0);
    ASSERT_EQ(sam_hdr_write(byUs, records.header()), 0);
    std::string encoded;
    for (const bam1_t* record : cases) {
        ASSERT_GE(sam_write1(byHtslib, records.header(), record), 0);
        ASSERT_TRUE(appendBamRecord(encoded, record));
    }
    ASSERT_EQ(bgzf_write(byUs->fp.bgzf, encoded.data(), encoded.size()), static_cast<ssize_t>(encoded.size()));
    ASSERT_EQ(hts_close(byHtslib), 0);
    ASSERT_EQ(hts_close(byUs), 0);
    const std::vector<std::string> expected = testsupport::samLines("htslib.bam");
    ASSERT_EQ(expected.size(), cases.size());
    EXPECT_EQ(testsupport::samLines("encoded.bam"), expected);
}

TEST(ProgressLog, LogsOnceWhenAMultipleOfTheIntervalIsPassed) {
    ProgressCounter progress;
    progress.interval = 10;
    testing::internal::CaptureStderr();
    countWritten(progress, 9);
    const std::string first = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    countWritten(progress, 2);
    countWritten(progress, 3);
    const std::string second = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, "");
    EXPECT_NE(second.find("Processed and wrote 11 total annotated bam records to disk"), std::string::npos) << second;
    EXPECT_EQ(second.find("14 total"), std::string::npos);
    EXPECT_EQ(progress.count.load(), 14u);
}

}  // namespace

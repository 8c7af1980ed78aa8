/*
 * Tests the Shardcutter program, which takes an input BAM, a records-per-part count, an output
 * prefix and a thread count, and writes parts named prefix.0001.bam onward. runSplit converts SAM
 * text to a BAM, runs the program, and reads the parts back in name order. The checks are that a
 * read's records never span two parts, that the parts joined give the input records in order, and
 * that each failure exits with status 1 and leaves no part.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "SmallDisk.h"
#include "TestSupport.h"

namespace {

using testsupport::TempDir;

// A single reference, chr1, of length 1000, which covers every position used below (at most 900).
const std::string HEADER = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:1000\n";

// Each record is unpaired and unclipped, with one fixed sequence, and carries NH set to nh.
// Records of one read share the name.
std::string samRecord(const std::string& name, int nh, int position) {
    return name + "\t0\tchr1\t" + std::to_string(position) +
           "\t255\t4M\t*\t0\t0\tACGT\tIIII\tNH:i:" + std::to_string(nh) + "\n";
}

// Reads with 1, 2, 3, 1, 1 and 2 records (10 records in all).
std::string groupedSam() {
    std::string sam = HEADER;
    // Read i gets sizes[i] consecutive records at rising positions.
    const std::vector<int> sizes = {1, 2, 3, 1, 1, 2};
    int position = 1;
    for (size_t read = 0; read < sizes.size(); ++read) {
        for (int k = 0; k < sizes[read]; ++k) sam += samRecord("read" + std::to_string(read), sizes[read], position++);
    }
    return sam;
}

std::string shardcutter() { return testsupport::binDir() + "/Shardcutter"; }

// Only names starting with "part" are kept, so the input files in the folder are skipped. Sorting
// puts part.0001 before part.0002.
std::vector<std::string> parts(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("part")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string readName(const std::string& samLine) { return samLine.substr(0, samLine.find('\t')); }

struct Split {
    std::vector<std::string> partNames;
    std::vector<std::vector<std::string>> records;
};

// A nonzero exit fails the test but does not stop it; the parts are then read from whatever was
// written.
Split runSplit(const TempDir& dir, const std::string& sam, const std::string& perPart, const std::string& threads) {
    testsupport::writeFile(dir.file("in.sam"), sam);
    testsupport::samToBam(dir.file("in.sam"), dir.file("in.bam"));
    EXPECT_EQ(testsupport::runProgram({shardcutter(), dir.file("in.bam"), perPart, dir.file("part"), threads}), 0);
    Split split;
    split.partNames = parts(dir);
    for (const std::string& name : split.partNames) split.records.push_back(testsupport::samLines(dir.file(name)));
    return split;
}

TEST(Shardcutter, KeepsReadsTogetherAndInputOrder) {
    for (const std::string threads : {"1", "4"}) {
        TempDir dir;
        const Split split = runSplit(dir, groupedSam(), "3", threads);
        EXPECT_EQ(split.partNames, (std::vector<std::string>{"part.0001.bam", "part.0002.bam", "part.0003.bam"}));
        std::vector<std::string> joined;
        for (size_t i = 0; i < split.records.size(); ++i) {
            const auto& records = split.records[i];
            ASSERT_FALSE(records.empty());
            if (i + 1 < split.records.size()) {
                // no read continues in the next part
                EXPECT_NE(readName(records.back()), readName(split.records[i + 1].front()));
            }
            joined.insert(joined.end(), records.begin(), records.end());
        }
        EXPECT_EQ(joined, testsupport::samLines(dir.file("in.bam")));
        // read0 + read1 fill the first part, read2 the second; read5's two records join read3 and read4.
        EXPECT_EQ(split.records[0].size(), 3u);
        EXPECT_EQ(split.records[1].size(), 3u);
        EXPECT_EQ(split.records[2].size(), 4u);
    }
}

TEST(Shardcutter, ZeroPerPartGivesOnePart) {
    TempDir dir;
    // A count of 0 sets no limit, so all 10 records go to one part.
    const Split split = runSplit(dir, groupedSam(), "0", "2");
    ASSERT_EQ(split.partNames.size(), 1u);
    EXPECT_EQ(split.records[0].size(), 10u);
}

TEST(Shardcutter, InputWithoutRecordsGivesOneHeaderOnlyPart) {
    TempDir dir;
    // Even with no records, one part is written, holding the header with its one reference.
    const Split split = runSplit(dir, HEADER, "5", "1");
    ASSERT_EQ(split.partNames.size(), 1u);
    EXPECT_TRUE(split.records[0].empty());
    htsFile* part = hts_open(dir.file("part.0001.bam").c_str(), "r");
    ASSERT_NE(part, nullptr);
    sam_hdr_t* header = sam_hdr_read(part);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(sam_hdr_nref(header), 1);
    sam_hdr_destroy(header);
    hts_close(part);
}

TEST(Shardcutter, FailuresExitWithOneAndLeaveNoParts) {
    TempDir dir;
    testsupport::writeFile(dir.file("in.sam"), groupedSam());
    testsupport::samToBam(dir.file("in.sam"), dir.file("in.bam"));
    const std::string bam = dir.file("in.bam");
    const std::string prefix = dir.file("part");
    const std::string log = dir.file("log");
    // Each call fails in its own way: no thread count, a count with letters, zero threads, a
    // negative count, a missing input, a prefix in a folder that does not exist, and a truncated
    // BAM.
    EXPECT_EQ(testsupport::runProgram({shardcutter(), bam, "3", prefix}, "", log), 1);
    EXPECT_EQ(testsupport::runProgram({shardcutter(), bam, "x3", prefix, "1"}, "", log), 1);
    EXPECT_EQ(testsupport::runProgram({shardcutter(), bam, "3", prefix, "0"}, "", log), 1);
    EXPECT_EQ(testsupport::runProgram({shardcutter(), bam, "-1", prefix, "1"}, "", log), 1);
    EXPECT_EQ(testsupport::runProgram({shardcutter(), dir.file("missing.bam"), "3", prefix, "1"}, "", log), 1);
    EXPECT_EQ(testsupport::runProgram({shardcutter(), bam, "3", dir.file("no/such/dir/part"), "1"}, "", log), 1);
    // A BAM cut short in its last block.
    const std::string whole = testsupport::readFile(bam);
    // Dropping the last 40 bytes leaves the final block incomplete.
    testsupport::writeFile(dir.file("cut.bam"), whole.substr(0, whole.size() - 40));
    EXPECT_EQ(testsupport::runProgram({shardcutter(), dir.file("cut.bam"), "3", prefix, "2"}, "", log), 1);
    EXPECT_TRUE(parts(dir).empty());
    EXPECT_NE(testsupport::readFile(log + ".err").find("Shardcutter"), std::string::npos);
}

TEST(Shardcutter, BamCutAtABlockBoundaryIsRefused) {
    // Many reads, so that the BAM spans several blocks; half of them kept reads as a valid shorter file.
    std::string sam = HEADER;
    for (int read = 0; read < 6000; ++read) sam += samRecord("read" + std::to_string(read), 1, 1 + read % 900);
    TempDir dir;
    testsupport::writeFile(dir.file("in.sam"), sam);
    testsupport::samToBam(dir.file("in.sam"), dir.file("in.bam"));
    // The cut file ends between whole blocks, so it is refused only by the truncation check, whose
    // message must name the file.
    testsupport::cutAtBlockBoundary(dir.file("in.bam"), dir.file("cut.bam"), 1, 2);
    const std::string log = dir.file("log");
    EXPECT_EQ(testsupport::runProgram({shardcutter(), dir.file("cut.bam"), "0", dir.file("part"), "2"}, "", log), 1);
    EXPECT_TRUE(parts(dir).empty());
    EXPECT_NE(testsupport::readFile(log + ".err").find(dir.file("cut.bam") + " is truncated"), std::string::npos)
        << testsupport::readFile(log + ".err");
}

// A full disk fails the split naming the part and the cause, and leaves no part behind: on the
// first part, and on a later one after earlier parts were written.
TEST(Shardcutter, FullDiskNamesThePartAndTheCause) {
    if (!small_disk::available()) GTEST_SKIP() << "this machine does not allow a private small file system";
    std::string sam = HEADER;
    // A fixed seed makes runs alike. Each new state's top two bits pick a base from "ACGT", so the
    // sequences do not compress away and the parts fill the small disk.
    uint64_t state = 11;
    for (int read = 0; read < 4000; ++read) {
        std::string bases;
        for (int k = 0; k < 4; ++k) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            bases += "ACGT"[state >> 62];
        }
        sam += "read" + std::to_string(read) + "\t0\tchr1\t" + std::to_string(1 + read % 900) + "\t255\t4M\t*\t0\t0\t" +
               bases + "\tIIII\tNH:i:1\n";
    }
    TempDir dir;
    testsupport::writeFile(dir.file("in.sam"), sam);
    testsupport::samToBam(dir.file("in.sam"), dir.file("in.bam"));
    const std::string disk = dir.file("disk");
    std::filesystem::create_directories(disk);
    const std::string log = dir.file("log");
    // For both sizes the message names a .bam.tmp part, so parts are written under a temporary
    // name. The empty listing shows that nothing, temporary or final, stays on the disk.
    for (const size_t bytes : {4096, 12288}) {
        SCOPED_TRACE(bytes);
        const int status = testsupport::runProgram(
            small_disk::command(disk, bytes, dir.file("listing"),
                                {shardcutter(), dir.file("in.bam"), "500", disk + "/part", "2"}),
            "", log);
        EXPECT_EQ(status, 1);
        const std::string err = testsupport::readFile(log + ".err");
        EXPECT_NE(err.find("Shardcutter: Cannot write " + disk + "/part.000"), std::string::npos) << err;
        EXPECT_NE(err.find(".bam.tmp: No space left on device"), std::string::npos) << err;
        EXPECT_EQ(testsupport::readFile(dir.file("listing")), "");
    }
}

}  // namespace

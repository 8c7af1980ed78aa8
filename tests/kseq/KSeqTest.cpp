/*
 * Tests klibpp::KStream, which parses FASTA and FASTQ records from bytes supplied by a read
 * function into KSeq, and klibpp::openBgzfInput. Text tests serve a string through readFromText
 * with small buffers so that each header, line ending and '+' line falls across a buffer boundary
 * somewhere. File tests in KSeqFiles write plain, gzip and BGZF copies of a makeFastq text into a
 * temporary folder and read them with bgzf_read or gzreadChecked. readAll drains a stream and
 * keeps its final state, and the tests compare records, the state flags, recordCount and
 * failureDetail.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <htslib/bgzf.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../common/ScratchDirectory.h"
#include "KSeq.h"

namespace fs = std::filesystem;

namespace {

// A copy of one parsed record with a defaulted equality, so whole record lists can be compared in
// one EXPECT_EQ.
struct Record {
    std::string name, comment, seq, qual;
    bool operator==(const Record&) const = default;
};

// Lets gtest print records in failure messages, with fields separated by '|'.
std::ostream& operator<<(std::ostream& os, const Record& r) {
    return os << "{" << r.name << "|" << r.comment << "|" << r.seq << "|" << r.qual << "}";
}

struct ReadResult {
    std::vector<Record> records;
    klibpp::KStream::State state;
};

// Each record is copied out because the stream refills the same KSeq for every record; the state
// is read only after the loop, so it is the one that stopped reading.
ReadResult readAll(klibpp::KStream& stream) {
    ReadResult result;
    klibpp::KSeq record;
    while (stream >> record) result.records.push_back({record.name, record.comment, record.seq, record.qual});
    result.state = stream.state();
    return result;
}

// Serves a text in slices through a read function, like a file would.
struct TextSource {
    std::string text;
    std::size_t offset = 0;
};

// Hands out at most size bytes per call and 0 once the text is used up, which the stream takes as
// end of input; a 10-byte text read with size 4 comes out as 4, 4, 2, 0.
int64_t readFromText(TextSource* source, void* buffer, std::size_t size) {
    const std::size_t n = std::min(size, source->text.size() - source->offset);
    std::memcpy(buffer, source->text.data() + source->offset, n);
    source->offset += n;
    return static_cast<int64_t>(n);
}

ReadResult readText(const std::string& text, std::size_t bufferSize) {
    TextSource source{text};
    klibpp::KStream stream(&source, readFromText, bufferSize);
    return readAll(stream);
}

// Each test gets a fresh temporary folder; dir depends on folder being declared, and so
// initialised, before it.
class KSeqFiles : public ::testing::Test {
protected:
    std::string writePlain(const std::string& name, const std::string& text) {
        const std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string writeGzip(const std::string& name, const std::string& text) {
        const std::string path = (dir / name).string();
        gzFile out = gzopen(path.c_str(), "wb");
        EXPECT_EQ(gzwrite(out, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
        gzclose(out);
        return path;
    }
    std::string writeBgzf(const std::string& name, const std::string& text) {
        const std::string path = (dir / name).string();
        BGZF* out = bgzf_open(path.c_str(), "w");
        EXPECT_EQ(bgzf_write(out, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        bgzf_close(out);
        return path;
    }

    TemporaryFolder folder{"kseq_test_"};
    const fs::path dir = folder.path;
};

// The stream is given no close function, so it lives in an inner scope and is destroyed before the
// handle it reads from is closed.
ReadResult readBgzfFile(const std::string& path) {
    BGZF* handle = bgzf_open(path.c_str(), "r");
    EXPECT_NE(handle, nullptr);
    ReadResult result;
    {
        klibpp::KStream stream(handle, bgzf_read);
        result = readAll(stream);
    }
    bgzf_close(handle);
    return result;
}

ReadResult readGzFile(const std::string& path) {
    gzFile handle = gzopen(path.c_str(), "r");
    // Here the stream is given gzclose and so closes the handle itself when it goes out of scope.
    klibpp::KStream stream(handle, klibpp::gzreadChecked, klibpp::KSTREAM_BUFFER_SIZE, gzclose);
    return readAll(stream);
}

// Many FASTQ records of varied length, and the records expected from them.
std::pair<std::string, std::vector<Record>> makeFastq(std::size_t count, unsigned seed) {
    // A fixed seed makes the text and the expected records the same on every run.
    std::mt19937 random(seed);
    std::string text;
    std::vector<Record> records;
    for (std::size_t i = 0; i < count; ++i) {
        Record r{"read" + std::to_string(i), "1:N:0:" + std::to_string(random() % 100), "", ""};
        // Sequences run from 20 to 219 bases, and the qualities below range from '!' to 'I'.
        const std::size_t length = 20 + random() % 200;
        for (std::size_t j = 0; j < length; ++j) {
            r.seq.push_back("ACGT"[random() % 4]);
            r.qual.push_back(static_cast<char>('!' + random() % 41));
        }
        text += "@" + r.name + " " + r.comment + "\n" + r.seq + "\n+\n" + r.qual + "\n";
        records.push_back(r);
    }
    return {text, records};
}

}  // namespace

TEST(KStream, ParsesRecordsAcrossEveryBufferBoundary) {
    const std::string text =
        "junk before the first record\n"
        ">c1 len=300 path=[1:0-2]\nACGT\nTT\r\n\nGG\n"
        ">c2\n"
        ">c3\tx\r\nAC\r\n\r\nGT\r\n"
        "@r1 1:N:0:ATCACG\nACGTA\nCG\n+r1\nIIIII\n@I\n"
        "@r2\r\nNNN\r\n+\r\n!!!\r\n"
        "\n@r3 BC:Z:AAA\n\n+\n";
    const std::vector<Record> expected = {
        {"c1", "len=300 path=[1:0-2]", "ACGTTTGG", ""}, {"c2", "", "", ""},       {"c3", "x", "ACGT", ""},
        {"r1", "1:N:0:ATCACG", "ACGTACG", "IIIII@I"},   {"r2", "", "NNN", "!!!"}, {"r3", "BC:Z:AAA", "", ""},
    };
    // Buffer sizes from a single byte to more than the whole text place every boundary inside
    // every kind of line. The expected records show what parsing does: text before the first
    // header is skipped, carriage returns and blank lines inside a sequence are dropped, sequence
    // and quality may span lines, and a quality line beginning with '@' is still quality ("IIIII"
    // plus "@I" makes 7 for 7 bases).
    for (std::size_t bufferSize : {1, 2, 3, 5, 7, 13, 64, 16384}) {
        SCOPED_TRACE(bufferSize);
        const ReadResult result = readText(text, bufferSize);
        EXPECT_EQ(result.records, expected);
        EXPECT_EQ(result.state, klibpp::KStream::State::END_OF_INPUT);
    }
}

TEST(KStream, EmptyAndHeaderlessInputsEndWithoutRecords) {
    // Empty input, blank lines only, and text without any header all end cleanly with no records.
    for (const std::string text : {"", "\n\n", "no header here\nACGT\n"}) {
        const ReadResult result = readText(text, 16);
        EXPECT_TRUE(result.records.empty());
        EXPECT_EQ(result.state, klibpp::KStream::State::END_OF_INPUT);
    }
}

TEST(KStream, QualityOfOtherLengthIsTruncatedQuality) {
    struct Case {
        std::string text;
        std::size_t goodRecords;
    };
    // A quality cut short by the end of the input, or longer than its sequence, sets
    // truncatedQuality, not readError, and drops that record.
    const std::vector<Case> cases = {
        {"@a\nACGT\n+\nIIII\n@b\nACGT\n+\nII", 1},  // file cut inside the quality line
        {"@a\nACGT\n+\nIIII\n@b\nACGT\n+\n", 1},    // cut after the '+' line
        {"@a\nACGT\n+", 0},                         // cut inside the '+' line
        {"@a\nACGT\n+\nIIIII\n", 0},                // quality longer than the sequence
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TextSource source{c.text};
        klibpp::KStream stream(&source, readFromText, 4);
        const ReadResult result = readAll(stream);
        EXPECT_EQ(result.records.size(), c.goodRecords);
        EXPECT_TRUE(stream.truncatedQuality());
        EXPECT_FALSE(stream.readError());
        klibpp::KSeq record;
        // Once failed, the stream refuses further reads and keeps its flag.
        EXPECT_FALSE(stream >> record) << "a failed stream stays failed";
        EXPECT_TRUE(stream.truncatedQuality());
    }
}

TEST(KStream, FastqFramingBreaksNameTheRecordAndLine) {
    struct Case {
        std::string text;
        bool fastqOnly;
        std::size_t goodRecords;
        std::string detail;
    };
    const std::string a = "@a\nACGT\n+\nIIII\n";
    const std::vector<Case> cases = {
        {a + "b\nACGT\n+\nIIII\n@c\nACGT\n+\nIIII\n", false, 1,
         "record 2 (line 5): a line that does not start with '@' where a record header belongs"},
        {a + "@b\nACGT\nIIII\n@c\nAC\n+\nII\n", false, 1, "record 2 (line 5): no '+' line after the sequence"},
        {a + "@b\nACGT\n", false, 1, "record 2 (line 5): no '+' line after the sequence"},
        {a + "@b", false, 1, "record 2 (line 5): no '+' line after the sequence"},
        {a + "trailing text\n", false, 1,
         "record 2 (line 5): a line that does not start with '@' where a record header belongs"},
        {"text ahead\n" + a, false, 0,
         "record 1 (line 1): a line that does not start with '@' where a record header belongs"},
        {"\n" + a + "\n>b\nACGT\n", true, 1,
         "record 2 (line 7): a FASTA header where a FASTQ record header ('@') belongs"},
        {"chr1\tsrc\tgene\t1\t9\t.\t+\t.\tgene_id \"g\";\n", true, 0,
         "record 1 (line 1): a line that does not start with '@' where a record header belongs"},
        {a + "@b\nACGT\n+\nIIIII\n", false, 1, "record 2 (line 5): quality length 5 differs from sequence length 4"},
        // A NUL byte in a sequence or a quality line, also in a record spread over several lines.
        {a + "@b\nAC" + std::string(1, '\0') + "T\n+\nIIII\n", false, 1,
         "record 2 (line 6): a NUL byte in the sequence (column 3)"},
        {a + "@b\nAC\nG" + std::string(1, '\0') + "\n+\nII\nII\n", false, 1,
         "record 2 (line 7): a NUL byte in the sequence (column 2)"},
        {a + "@b\nACGT\n+\nII\n" + std::string(1, '\0') + "I\n", false, 1,
         "record 2 (line 9): a NUL byte in the quality (column 1)"},
        {">a\nAC" + std::string(1, '\0') + "\n", false, 0, "record 1 (line 2): a NUL byte in the sequence (column 3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A 3-byte buffer and one holding the whole text must give the same detail, so its numbers
        // cannot depend on where reads split.
        for (std::size_t bufferSize : {3, 16384}) {
            TextSource source{c.text};
            klibpp::KStream stream(&source, readFromText, bufferSize);
            if (c.fastqOnly) stream.requireFastq();
            const ReadResult result = readAll(stream);
            EXPECT_EQ(result.records.size(), c.goodRecords);
            EXPECT_EQ(stream.recordCount(), c.goodRecords);
            EXPECT_FALSE(stream.endOfInput());
            EXPECT_FALSE(stream.readError());
            EXPECT_EQ(stream.failureDetail(), c.detail);
        }
    }
}

TEST(KStream, TextAheadOfFastaIsStillSkipped) {
    TextSource source{"header text\n>c1\nAC\nGT\n>c2\nTT\n"};
    klibpp::KStream fasta(&source, readFromText, 5);
    EXPECT_EQ(readAll(fasta).records.size(), 2u);
    EXPECT_TRUE(fasta.endOfInput());
    EXPECT_EQ(fasta.recordCount(), 2u);
}

TEST(KStream, ReadFunctionFailureIsReadError) {
    struct FailingSource {
        std::string text;
        bool served = false;
    };
    FailingSource source{"@a\nACGT\n+\nIIII\n@b\nAC"};
    // Serves everything on the first call and returns -1 on the next, which the stream must report
    // as readError.
    auto failAfterFirst = [](FailingSource* s, void* buffer, std::size_t size) -> int64_t {
        if (s->served) return -1;
        s->served = true;
        std::memcpy(buffer, s->text.data(), std::min(size, s->text.size()));
        return static_cast<int64_t>(std::min(size, s->text.size()));
    };
    klibpp::KStream stream(&source, failAfterFirst);
    const ReadResult result = readAll(stream);
    // The complete record before the failure is kept, and the cut second record is dropped.
    ASSERT_EQ(result.records.size(), 1u);
    EXPECT_EQ(result.records[0].name, "a");
    EXPECT_TRUE(stream.readError());
    EXPECT_FALSE(stream.truncatedQuality());
    EXPECT_FALSE(stream.endOfInput());
}

// A named pipe is read through the largest buffer the system grants (1 MiB here, run as root or within
// /proc/sys/fs/pipe-max-size), so that its writer hands the stream over in large steps; the records are those
// of a plain file. The stream is larger than a default pipe, so the writer's write ends only after the reader
// has sized the pipe and begun reading.
TEST_F(KSeqFiles, NamedPipeInputIsReadThroughALargeBuffer) {
    // The text must exceed four 64 KiB pipes so that the writer is still writing after
    // openBgzfInput has enlarged the pipe.
    const auto [text, expected] = makeFastq(2000, 5);
    ASSERT_GT(text.size(), 4u * 65536);
    const std::string pipe = (dir / "stream.fastq").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    long writerSideSize = 0;
    std::thread writer([&]() {
        // Opening a FIFO for writing blocks until a reader opens it, so this thread waits for
        // openBgzfInput.
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
            if (written <= 0) break;
            done += static_cast<size_t>(written);
        }
        // The size belongs to the pipe, not to one end, so the writer sees the size the reader
        // set; if open failed it stays 0 and the last check fails.
        writerSideSize = ::fcntl(fd, F_GETPIPE_SZ);
        ::close(fd);
    });
    BGZF* handle = klibpp::openBgzfInput(pipe);
    ASSERT_NE(handle, nullptr);
    ReadResult result;
    {
        klibpp::KStream stream(handle, bgzf_read);
        result = readAll(stream);
    }
    bgzf_close(handle);
    writer.join();
    EXPECT_EQ(result.state, klibpp::KStream::State::END_OF_INPUT);
    EXPECT_EQ(result.records, expected);
    EXPECT_EQ(writerSideSize, 1L << 20);
}

// Other inputs open as bgzf_open opens them; a missing file is a null handle with errno set.
TEST_F(KSeqFiles, OpeningAnInputThatIsNoPipe) {
    const auto [text, expected] = makeFastq(50, 9);
    BGZF* handle = klibpp::openBgzfInput(writeBgzf("r.fastq.bgz", text));
    ASSERT_NE(handle, nullptr);
    // bgzf_compression reports 2 for BGZF data, so an ordinary file opens as bgzf_open would open
    // it.
    EXPECT_EQ(bgzf_compression(handle), 2);
    bgzf_close(handle);
    // errno is cleared first so that ENOENT can only come from the failed open.
    errno = 0;
    EXPECT_EQ(klibpp::openBgzfInput((dir / "missing.fastq").string()), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(KSeqFiles, PlainGzipAndBgzfFilesGiveTheSameRecords) {
    const auto [text, expected] = makeFastq(2000, 7);
    const std::vector<std::string> paths = {writePlain("r.fastq", text), writeGzip("r.fastq.gz", text),
                                            writeBgzf("r.fastq.bgz", text)};
    // Each file is read both through bgzf_read and through gzreadChecked, and all six readings
    // must match the original records.
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        ReadResult result = readBgzfFile(path);
        EXPECT_EQ(result.state, klibpp::KStream::State::END_OF_INPUT);
        EXPECT_EQ(result.records, expected);
        result = readGzFile(path);
        EXPECT_EQ(result.state, klibpp::KStream::State::END_OF_INPUT);
        EXPECT_EQ(result.records, expected);
    }
}

TEST_F(KSeqFiles, EmptyCompressedFilesEndWithoutRecords) {
    // Compressed files holding nothing end cleanly, as an empty plain file does.
    for (const std::string& path : {writePlain("e.fq", ""), writeGzip("e.fq.gz", ""), writeBgzf("e.fq.bgz", "")}) {
        const ReadResult result = readBgzfFile(path);
        EXPECT_TRUE(result.records.empty());
        EXPECT_EQ(result.state, klibpp::KStream::State::END_OF_INPUT);
    }
}

TEST_F(KSeqFiles, DamagedCompressedStreamIsReadError) {
    const auto [text, expected] = makeFastq(3000, 11);
    for (const std::string& path : {writeGzip("d.fastq.gz", text), writeBgzf("d.fastq.bgz", text)}) {
        SCOPED_TRACE(path);
        std::string bytes;
        {
            std::ifstream in(path, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        // Inverting 64 bytes from the middle damages the compressed data past its first half, so
        // some records come out before the failure and not all of them.
        for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] = static_cast<char>(~bytes[i]);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

        ReadResult result = readBgzfFile(path);
        EXPECT_EQ(result.state, klibpp::KStream::State::READ_ERROR);
        EXPECT_LT(result.records.size(), expected.size());
        result = readGzFile(path);
        EXPECT_EQ(result.state, klibpp::KStream::State::READ_ERROR);
    }
}

TEST_F(KSeqFiles, GzipStreamCutShortIsReadErrorWithoutAPartialRecord) {
    const auto [text, expected] = makeFastq(3000, 13);
    const std::string path = writeGzip("t.fastq.gz", text);
    // Keeping two thirds of the gzip file leaves a stream that ends mid-data; the records read
    // must be an exact prefix of the expected ones, with no half record after them.
    fs::resize_file(path, fs::file_size(path) * 2 / 3);

    const ReadResult result = readGzFile(path);
    EXPECT_EQ(result.state, klibpp::KStream::State::READ_ERROR);
    ASSERT_GT(result.records.size(), 0u);
    ASSERT_LT(result.records.size(), expected.size());
    EXPECT_TRUE(std::equal(result.records.begin(), result.records.end(), expected.begin()));
}

TEST_F(KSeqFiles, RecordStringsAreReusedBetweenRecords) {
    const auto [text, expected] = makeFastq(50, 3);
    BGZF* handle = bgzf_open(writePlain("r.fq", text).c_str(), "r");
    {
        klibpp::KStream stream(handle, bgzf_read);
        klibpp::KSeq record;
        stream >> record;
        // Reserving 4096 bytes, more than the longest generated sequence of 219, means the buffer
        // never needs to grow, so an unchanged data pointer shows that each later record is
        // written into the same string.
        record.seq.reserve(4096);
        const char* storage = record.seq.data();
        // Counting starts at 1 because the first record was read before the loop; ending at 50
        // shows every record was seen.
        std::size_t n = 1;
        while (stream >> record) {
            EXPECT_EQ(record.seq.data(), storage);
            EXPECT_EQ(record.seq, expected[n++].seq);
        }
        EXPECT_EQ(n, expected.size());
    }
    bgzf_close(handle);
}

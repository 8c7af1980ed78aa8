/*
 * Checks FastQWriter, which drains a queue of RecordBlocks filled by producer threads. It writes
 * the R1 and R2 records as BGZF files, to standard output, or into a named pipe read by the
 * aligner. Blocks carry a chunk position or none. The writer puts positioned chunks out in input
 * order and the rest sorted after them, whatever order they arrive in. Failures do not throw: they
 * set the shared writerError flag, and a reader leaving the pipe also sets alignerGone. Each test
 * queues blocks, runs the writer to completion on this thread and reads the outputs back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <htslib/thread_pool.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "FastQWriter.h"
#include "KSeq.h"
#include "TestFiles.h"

namespace {

// first holds the R1 text and second the R2 text; the R2 sequence carries one extra base.
RecordPair recordPair(const std::string& name, size_t length) {
    const std::string sequence(length, 'A');
    const std::string quality(length, 'I');
    return {"@" + name + "\n" + sequence + "\n+\n" + quality + "\n",
            "@" + name + "\nC" + sequence + "\n+\nI" + quality + "\n"};
}

class FastQWriterTest : public testing::Test {
protected:
    // With SIGPIPE ignored, a write to a pipe whose reader left returns an error the writer can
    // report, instead of ending the test process.
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
    // The pool lives for one test and is destroyed here, after the writer that used it is gone.
    void TearDown() override { hts_tpool_destroy(pool.pool); }

    // Runs the writer over what is queued, with the producers already done.
    void write(FastQOutputType type, const std::pair<std::string, std::string>& paths, bool pairedEnd) {
        // producersRunning is false unless a test sets it, so the writer drains what is queued and
        // returns.
        FastQWriter writer(type, paths, pool, queue, producersRunning, alignerGone, writerError, 10000, pairedEnd,
                           inputFiles);
        writer.writeFastQRecords();
    }

    std::vector<klibpp::KSeq> readBack(const std::string& path) {
        BGZF* file = bgzf_open(path.c_str(), "r");
        EXPECT_NE(file, nullptr);
        std::vector<klibpp::KSeq> records;
        klibpp::KStream stream(file, bgzf_read);
        klibpp::KSeq record;
        while (stream >> record) records.push_back(record);
        // endOfInput separates a clean end from a read that stopped on a broken record.
        EXPECT_TRUE(stream.endOfInput());
        bgzf_close(file);
        return records;
    }

    // Queues a pair as the next chunk of the input.
    void put(const RecordPair& pair) { queue.enqueue(RecordBlock{pair, ChunkPosition{0, sequence++, false}}); }

    ScratchFolder folder{"readforge_writer"};
    uint32_t inputFiles = 0;
    // Next chunk number for put; every block from put is in file 0, and none is marked last.
    uint64_t sequence = 0;
    // A pool of two threads handed to each writer.
    htsThreadPool pool{hts_tpool_init(2), 0};
    RecordPairQueue queue;
    std::atomic<bool> producersRunning{false};
    std::atomic<bool> alignerGone{false};
    std::atomic<bool> writerError{false};
};

TEST_F(FastQWriterTest, BgzfPairedEndFilesShareRecordOrder) {
    for (int i = 0; i < 3000; ++i) put(recordPair("r" + std::to_string(i), 60));
    write(OUTPUT_BGZF, {folder / "L_R1.fastq.gz", folder / "L_R2.fastq.gz"}, true);
    EXPECT_FALSE(writerError.load());
    const auto r1 = readBack(folder / "L_R1.fastq.gz");
    const auto r2 = readBack(folder / "L_R2.fastq.gz");
    ASSERT_EQ(r1.size(), 3000u);
    ASSERT_EQ(r2.size(), 3000u);
    // The nth record of each file has the same name, so the pairs stay in step.
    for (size_t i = 0; i < r1.size(); ++i) EXPECT_EQ(r1[i].name, r2[i].name);
}

// Blocks reach the writer in whatever order the threads finish them. The written order depends on the input alone:
// the chunks of the first pass file after file, chunk after chunk and part after part (an empty last chunk closes a
// file), then the
// records of the later passes sorted by their text, whatever order their blocks came in.
TEST_F(FastQWriterTest, BlocksAreWrittenInInputOrderWhateverTheirArrival) {
    const auto texts = [](std::initializer_list<const char*> names) {
        RecordPair pair;
        for (const char* name : names) {
            pair.first += recordPair(name, 3).first;
            pair.second += recordPair(name, 3).second;
        }
        return pair;
    };
    // ChunkPosition holds the input file, the chunk's number in it and whether it is the last
    // chunk. The two values after it place a part within a chunk and mark the last part. Blocks
    // without a position belong to the later passes.
    const std::vector<RecordBlock> blocks = {
        {texts({"late_c", "late_a"}), std::nullopt},
        {texts({"f1_s0"}), ChunkPosition{1, 0, false}},
        {texts({"f0_s1_c"}), ChunkPosition{0, 1, false}, 1, true},
        {texts({"f0_s1_a", "f0_s1_b"}), ChunkPosition{0, 1, false}, 0, false},
        {texts({}), ChunkPosition{1, 1, true}},
        {texts({"late_b"}), std::nullopt},
        {texts({"f0_s2"}), ChunkPosition{0, 2, true}},
        {texts({"f0_s0"}), ChunkPosition{0, 0, false}},
    };
    // File 0's chunks 0 to 2, with chunk 1's parts in order, come first. File 1 follows; its empty
    // chunk 1 only closes it. The late records come last, sorted.
    const std::vector<std::string> expected = {"f0_s0", "f0_s1_a", "f0_s1_b", "f0_s1_c", "f0_s2",
                                               "f1_s0", "late_a",  "late_b",  "late_c"};
    // Every arrival order of a few rotations of the list gives the same files.
    for (size_t rotation = 0; rotation < blocks.size(); rotation += 3) {
        SCOPED_TRACE(rotation);
        for (size_t i = 0; i < blocks.size(); ++i) queue.enqueue(RecordBlock(blocks[(i + rotation) % blocks.size()]));
        // The writer is told the input had two files, matching file numbers 0 and 1 in the blocks.
        inputFiles = 2;
        write(OUTPUT_BGZF, {folder / "O_R1.fastq.gz", folder / "O_R2.fastq.gz"}, true);
        EXPECT_FALSE(writerError.load());
        for (const char* file : {"O_R1.fastq.gz", "O_R2.fastq.gz"}) {
            std::vector<std::string> names;
            for (const klibpp::KSeq& record : readBack(folder / file)) names.push_back(record.name);
            EXPECT_EQ(names, expected) << file;
        }
    }
}

// A chunk that never arrives is an error of the writer, not a quietly shorter output.
TEST_F(FastQWriterTest, MissingChunkSetsTheError) {
    // Only chunk 1 of file 0, marked last, arrives; chunk 0 never does.
    queue.enqueue(RecordBlock{recordPair("second", 3), ChunkPosition{0, 1, true}});
    inputFiles = 1;
    write(OUTPUT_BGZF, {"", folder / "M_R2.fastq.gz"}, false);
    EXPECT_TRUE(writerError.load());
}

// With nothing queued, the R2 file is still a readable BGZF with no records, and no R1 file is
// made.
TEST_F(FastQWriterTest, EmptyQueueGivesValidEmptyFiles) {
    write(OUTPUT_BGZF, {"", folder / "E_R2.fastq.gz"}, false);
    EXPECT_FALSE(writerError.load());
    EXPECT_TRUE(readBack(folder / "E_R2.fastq.gz").empty());
    EXPECT_FALSE(std::filesystem::exists(folder / "E_R1.fastq.gz"));
}

TEST_F(FastQWriterTest, UnwritableBgzfOutputSetsTheError) {
    put(recordPair("r", 10));
    write(OUTPUT_BGZF, {"", folder / "missing/dir/L_R2.fastq.gz"}, false);
    EXPECT_TRUE(writerError.load());
    // The queue is drained even after the error, so nothing stays queued.
    EXPECT_EQ(queue.size_approx(), 0u);
}

TEST_F(FastQWriterTest, StandardOutputPairedEnd) {
    put(recordPair("a", 5));
    put(recordPair("b", 5));
    testing::internal::CaptureStdout();
    write(OUTPUT_STDOUT, {"", ""}, true);
    const std::string out = testing::internal::GetCapturedStdout();
    // Standard output interleaves each pair: the R1 record, then the R2 record.
    EXPECT_EQ(out, recordPair("a", 5).first + recordPair("a", 5).second + recordPair("b", 5).first +
                       recordPair("b", 5).second);
    EXPECT_FALSE(writerError.load());
}

TEST_F(FastQWriterTest, PipeCarriesLargeRecordsWhole) {
    const std::string pipe = folder / "annotated_r2.fastq";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    std::string expected;
    // Lengths run from 10 to three million bases, and only the R2 text goes into the pipe.
    for (size_t length : {10, 20000, 16380, 3000000, 10, 70000}) {
        const RecordPair record = recordPair("r" + std::to_string(length), length);
        expected += record.second;
        put(record);
    }
    std::string received;
    // The FIFO needs a reader on another thread while this one writes.
    std::thread reader([&]() {
        std::ifstream in(pipe, std::ios::binary);
        received.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    });
    write(OUTPUT_NAMED_PIPE, {"", pipe}, false);
    reader.join();
    EXPECT_FALSE(writerError.load());
    EXPECT_EQ(received.size(), expected.size());
    // Comparing with == instead of EXPECT_EQ keeps a failure from printing megabytes of record
    // text.
    EXPECT_TRUE(received == expected);
}

TEST_F(FastQWriterTest, ReaderLeavingAFullPipeStopsTheWriter) {
    const std::string pipe = folder / "annotated_r2.fastq";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Set before the producer starts, so the writer keeps waiting for more blocks while it runs.
    producersRunning.store(true);
    std::thread producer([&]() {
        // The producer stops early once the writer reports an error.
        for (int i = 0; i < 200000 && !writerError.load(); ++i) put(recordPair("r", 100));
        producersRunning.store(false);
    });
    std::thread reader([&]() {
        // The reader takes 100 bytes and leaves while the pipe is still being fed.
        const int fd = open(pipe.c_str(), O_RDONLY);
        char buffer[100];
        EXPECT_GT(read(fd, buffer, sizeof(buffer)), 0);
        close(fd);
    });
    write(OUTPUT_NAMED_PIPE, {"", pipe}, false);
    reader.join();
    producer.join();
    EXPECT_TRUE(writerError.load());
    // The reader leaving counts both as a writer error and as the aligner being gone.
    EXPECT_TRUE(alignerGone.load());
}

TEST_F(FastQWriterTest, AlignerGoneBeforeItOpenedThePipe) {
    const std::string pipe = folder / "annotated_r2.fastq";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    put(recordPair("r", 10));
    // No one opens the FIFO. After 50 ms the flag tells the writer the aligner is gone, and the
    // writer must give up the wait with an error.
    std::thread stopper([&]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        alignerGone.store(true);
    });
    write(OUTPUT_NAMED_PIPE, {"", pipe}, false);
    stopper.join();
    EXPECT_TRUE(writerError.load());
}

TEST_F(FastQWriterTest, RegularFileInPlaceOfThePipeIsRefused) {
    const std::string path = folder.file("annotated_r2.fastq", "");
    put(recordPair("r", 10));
    // A regular file where the FIFO should be is refused and left empty.
    write(OUTPUT_NAMED_PIPE, {"", path}, false);
    EXPECT_TRUE(writerError.load());
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

}  // namespace

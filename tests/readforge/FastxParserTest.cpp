/*
 * Tests FastxParser on paired and single FASTQ inputs: each test writes files, calls start(),
 * pulls chunks through getReadGroup(), refill() and finishedWithGroup() (mostly via drain), then
 * calls stop(), which returns true after a clean run and throws std::range_error after a failed
 * one. Chunk sizes, chunk positions, read names and error messages are checked against counts
 * worked out from the written files. Wherever drain is used, the third constructor value equals
 * its thread count, and the last value is the number of records per chunk.
 */
#include <gtest/gtest.h>
#include <htslib/thread_pool.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <tuple>

#include "FastqFiles.h"
#include "FastxParser.h"
#include "TestFiles.h"

namespace {

using fastx_parser::FastxParser;
using fastx_parser::ReadPair;

// A real htslib pool for the reader, destroyed after it.
struct Pool {
    // Starts htslib's pool with two worker threads and a queue size of 0.
    Pool() : handle{hts_tpool_init(2), 0} {}
    ~Pool() { hts_tpool_destroy(handle.pool); }
    htsThreadPool handle;
};

// Collects what drain saw; chunkSizes and positions are sorted at the end, so results do not
// depend on which consumer took which chunk.
struct Delivered {
    std::vector<uint64_t> chunkSizes;
    // (file, sequence, last, size) of every chunk, sorted.
    std::vector<std::tuple<uint32_t, uint64_t, bool, uint64_t>> positions;
    // Left read names from all consumers, used to count records or, once sorted, to compare with
    // the expected set.
    std::vector<std::string> leftNames;
    // Stays true only while every right read is named "R2" plus the left read's name without its
    // first two characters.
    bool pairsMatch = true;
};

// Drains the reader with `consumers` threads, checking that each pair's records belong together.
Delivered drain(FastxParser<ReadPair>& parser, unsigned consumers = 1) {
    Delivered delivered;
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (unsigned c = 0; c < consumers; ++c) {
        // Each consumer holds its own group; refill runs outside the mutex so consumers fetch
        // chunks concurrently, and only the bookkeeping is serialised.
        threads.emplace_back([&]() {
            auto group = parser.getReadGroup();
            while (parser.refill(group)) {
                std::lock_guard<std::mutex> lock(mutex);
                delivered.chunkSizes.push_back(group.size());
                const ChunkPosition position = group.position();
                delivered.positions.emplace_back(position.file, position.sequence, position.last, group.size());
                for (const ReadPair& pair : group) {
                    delivered.leftNames.push_back(pair.left.name);
                    // For a left read "R17", substr(2) gives "7", so its mate must be named "R27".
                    const std::string suffix = pair.left.name.substr(2);
                    delivered.pairsMatch = delivered.pairsMatch && pair.right.name == "R2" + suffix;
                }
            }
            // Each consumer thread hands its group back once refill reports the end.
            parser.finishedWithGroup(group);
        });
    }
    for (auto& thread : threads) thread.join();
    std::sort(delivered.chunkSizes.begin(), delivered.chunkSizes.end());
    std::sort(delivered.positions.begin(), delivered.positions.end());
    return delivered;
}

class FastxParserTest : public testing::Test {
protected:
    ScratchFolder folder{"readforge_fastx"};
    Pool pool;

    std::pair<std::string, std::string> pairFiles(const std::string& name, size_t r1Count, size_t r2Count,
                                                  Compression compression = Compression::Plain, size_t first = 0) {
        // Both names end in .fastq.gz whatever the compression, so plain and BGZF data are passed
        // under the same suffix as gzip data.
        const std::string r1 = folder / (name + "_R1.fastq.gz");
        const std::string r2 = folder / (name + "_R2.fastq.gz");
        writeCompressed(r1, fastqText("R1", first, r1Count), compression);
        writeCompressed(r2, fastqText("R2", first, r2Count), compression);
        return {r1, r2};
    }
};

TEST_F(FastxParserTest, ChunksOfEveryCompression) {
    for (Compression compression : {Compression::Plain, Compression::Gzip, Compression::Bgzf}) {
        // Casting the enum gives the names c0, c1 and c2, so each compression writes its own pair
        // of files.
        const auto [r1, r2] = pairFiles("c" + std::to_string(static_cast<int>(compression)), 25, 25, compression);
        FastxParser<ReadPair> parser({r1}, {r2}, 1, pool.handle, 1, 10);
        ASSERT_TRUE(parser.start());
        const Delivered delivered = drain(parser);
        EXPECT_TRUE(parser.stop());
        // 25 records at 10 per chunk give 10, 10 and 5; sorted, {5, 10, 10}.
        EXPECT_EQ(delivered.chunkSizes, (std::vector<uint64_t>{5, 10, 10}));
        EXPECT_TRUE(delivered.pairsMatch);
    }
}

TEST_F(FastxParserTest, ExactChunksAndEmptyFiles) {
    const auto exact = pairFiles("exact", 20, 20);
    const auto empty = pairFiles("empty", 0, 0);
    const auto tail = pairFiles("tail", 3, 3, Compression::Plain, 100);
    // Three file pairs: 20 records that fill two chunks exactly, an empty pair, and 3 reads named
    // from 100.
    FastxParser<ReadPair> parser({exact.first, empty.first, tail.first}, {exact.second, empty.second, tail.second}, 2,
                                 pool.handle, 3, 10);
    ASSERT_TRUE(parser.start());
    const Delivered delivered = drain(parser, 2);
    EXPECT_TRUE(parser.stop());
    // Each file ends with a chunk that says so, empty when the file ended on a chunk boundary or held nothing.
    EXPECT_EQ(delivered.chunkSizes, (std::vector<uint64_t>{0, 0, 3, 10, 10}));
    using Place = std::tuple<uint32_t, uint64_t, bool, uint64_t>;
    // Tuples are (file index, sequence within the file, last flag, size): the exact file's two
    // full chunks are sequences 0 and 1 and its empty last chunk is sequence 2, while the empty
    // and tail files each send one last chunk as sequence 0.
    EXPECT_EQ(
        delivered.positions,
        (std::vector<Place>{{0, 0, false, 10}, {0, 1, false, 10}, {0, 2, true, 0}, {1, 0, true, 0}, {2, 0, true, 3}}));
    EXPECT_EQ(delivered.leftNames.size(), 23u);
    // recordCount() must agree with what the consumers received: 10 + 10 + 3 = 23.
    EXPECT_EQ(parser.recordCount(), 23u);
    EXPECT_TRUE(delivered.pairsMatch);
}

// Fails when stop() does not throw a message containing every part of `expected`.
void expectStopFailure(FastxParser<ReadPair>& parser, const std::vector<std::string>& expected) {
    // The failure must be visible through failed() before stop() reports it.
    EXPECT_TRUE(parser.failed());
    try {
        parser.stop();
        // Reached only when stop() returns instead of throwing.
        ADD_FAILURE() << "stop() did not throw";
    } catch (const std::range_error& e) {
        for (const std::string& part : expected) {
            EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what() << "\nlacks: " << part;
        }
    }
}

TEST_F(FastxParserTest, MatesThatEndApartAreAnError) {
    struct Case {
        size_t r1Count, r2Count;
        Compression compression;
        std::string counts;
    };
    // The counts string is the text that follows the first path, so the first case expects "<r1>
    // has 25 records, <r2> has 24".
    for (const Case& c : std::vector<Case>{{25, 24, Compression::Plain, "has 25 records, "},
                                           {3, 0, Compression::Gzip, "has 3 records, "},
                                           {0, 7, Compression::Bgzf, "has 0 records, "}}) {
        const auto [r1, r2] = pairFiles("apart" + std::to_string(c.r1Count), c.r1Count, c.r2Count, c.compression);
        FastxParser<ReadPair> parser({r1}, {r2}, 1, pool.handle, 1, 10);
        parser.start();
        // Pairs delivered before the shorter file ran out still match; the mismatch is reported by
        // stop().
        EXPECT_TRUE(drain(parser).pairsMatch);
        expectStopFailure(parser, {"end apart", r1 + " " + c.counts + r2 + " has " + std::to_string(c.r2Count)});
    }
}

TEST_F(FastxParserTest, BrokenFramingNamesTheFileRecordAndLine) {
    // Reading on past any of these would pair reads with another read's mate.
    const std::string good = fastqText("R2", 0, 2);
    struct Case {
        std::string r2Text;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {good + "R22 c\nACGT\n+\nIIII\n" + fastqText("R2", 3, 3), "record 3 (line 9): a line that does not start"},
        {good + "@R22 c\nACGT\nquality follows\nIIII\n" + fastqText("R2", 3, 3), "record 3 (line 9): no '+' line"},
        {">R20\nACGT\n", "record 1 (line 1): a FASTA header"},
        {"chr1\tsim\texon\t1\t100\t.\t+\t.\tgene_id \"g1\";\n", "record 1 (line 1): a line that does not start"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].r2Text);
        // R1 holds six valid records in every case, so only R2 can cause the failure.
        const std::string r1 = folder.file("f" + std::to_string(i) + "_R1.fastq", fastqText("R1", 0, 6));
        const std::string r2 = folder.file("f" + std::to_string(i) + "_R2.fastq", cases[i].r2Text);
        FastxParser<ReadPair> parser({r1}, {r2}, 1, pool.handle, 1, 10);
        parser.start();
        EXPECT_TRUE(drain(parser).pairsMatch);
        // The expected text only has to appear as a substring of the thrown message.
        expectStopFailure(parser, {"not laid out as FASTQ records: " + r2 + ": " + cases[i].detail});
    }
}

TEST_F(FastxParserTest, TailChunkKeepsItsLoweredCount) {
    // One consumer: a pool of four chunks is reused across the two file pairs.
    const auto a = pairFiles("a", 25, 25);
    const auto b = pairFiles("b", 40, 40, Compression::Plain, 1000);
    FastxParser<ReadPair> parser({a.first, b.first}, {a.second, b.second}, 1, pool.handle, 1, 10);
    ASSERT_TRUE(parser.start());
    const Delivered delivered = drain(parser);
    parser.stop();
    // 25 + 40 = 65 records; a's last chunk holds 5, and the loop below catches any chunk that
    // grows past 10 when it is reused.
    EXPECT_EQ(delivered.leftNames.size(), 65u);
    for (uint64_t size : delivered.chunkSizes) EXPECT_LE(size, 10u);
}

TEST_F(FastxParserTest, StateChecks) {
    const auto a = pairFiles("s", 1, 1);
    testing::internal::CaptureStderr();
    // Four parsing threads for one file pair are cut to one, with exactly this warning on stderr.
    FastxParser<ReadPair> capped({a.first}, {a.second}, 1, pool.handle, 4, 10);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Can't make user of more parsing threads than file (pairs); setting # of parsing threads to 1\n");
    EXPECT_EQ(capped.parserCount(), 1u);

    testing::internal::CaptureStderr();
    // No files and no parsing threads: stop() before start() returns false and warns, after which
    // start() still succeeds and refill() ends at once.
    FastxParser<ReadPair> idle({}, {}, 1, pool.handle, 0, 10);
    EXPECT_FALSE(idle.stop());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("stop() was called on a FastxParser"), std::string::npos);
    ASSERT_TRUE(idle.start());
    auto group = idle.getReadGroup();
    EXPECT_FALSE(idle.refill(group));
    EXPECT_TRUE(idle.stop());

    // The same path on both sides, or two left files against one right file, is rejected by
    // start() with std::invalid_argument; stop() is still called on each rejected parser.
    FastxParser<ReadPair> same({a.first}, {a.first}, 1, pool.handle, 1, 10);
    EXPECT_THROW(same.start(), std::invalid_argument);
    same.stop();
    FastxParser<ReadPair> uneven({a.first, a.second}, {a.second}, 1, pool.handle, 1, 10);
    EXPECT_THROW(uneven.start(), std::invalid_argument);
    uneven.stop();
}

TEST_F(FastxParserTest, TruncatedQualityFailsInStop) {
    const std::string r1 = folder.file("t_R1.fastq", fastqText("R1", 0, 3) + "@R1x\nACGT\n+\nIIIII\n");
    const std::string r2 = folder.file("t_R2.fastq", fastqText("R2", 0, 4));
    FastxParser<ReadPair> parser({r1}, {r2}, 1, pool.handle, 1, 10);
    parser.start();
    drain(parser);
    // The hint names the two inputs by file name alone, while the last line names R1 by its full
    // path.
    expectStopFailure(parser, {fastx_parser::QUAL_TRUNCATED_ERR_MSG +
                               "\nPlease ensure the input fastqs are compressed correctly using: gzip --test "
                               "t_R1.fastq t_R2.fastq\n" +
                               r1 + ": record 4 (line 13): quality length 5 differs from sequence length 4"});
}

TEST_F(FastxParserTest, DamagedGzipDeliversWhatCameBeforeAndFails) {
    const auto [r1, r2] = pairFiles("d", 20000, 20000, Compression::Gzip);
    {
        // Overwrite a stretch in the middle of the compressed R2 stream.
        std::fstream file(r2, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(std::filesystem::file_size(r2) / 2));
        file << std::string(64, '\x5a');
    }
    FastxParser<ReadPair> parser({r1}, {r2}, 1, pool.handle, 1, 1000);
    parser.start();
    const Delivered delivered = drain(parser);
    // Records before the damaged stretch still arrive (more than 0), but not all of them (fewer
    // than 20000).
    EXPECT_GT(delivered.leftNames.size(), 0u);
    EXPECT_LT(delivered.leftNames.size(), 20000u);
    try {
        parser.stop();
        FAIL() << "stop() did not throw";
    } catch (const std::range_error& e) {
        // The whole message is compared here, not a substring: the read error, the damaged file's
        // path, and the gzip --test hint without file names.
        EXPECT_EQ(std::string(e.what()), fastx_parser::GZ_READ_ERR_MSG + "\n" + r2 +
                                             ": the compressed data is damaged or cut short\nPlease ensure the "
                                             "input fastqs are compressed correctly using: gzip --test");
    }
}

TEST_F(FastxParserTest, ReadsFromNamedPipes) {
    const std::string r1 = folder / "fifo_R1";
    const std::string r2 = folder / "fifo_R2";
    // Each feeder's open for writing waits until the parser opens the pipe for reading, and the
    // temporary stream closes at the end of its statement, which gives the parser end of file.
    ASSERT_EQ(mkfifo(r1.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(r2.c_str(), 0600), 0);
    std::thread feeder1([&]() { std::ofstream(r1) << fastqText("R1", 0, 1234); });
    std::thread feeder2([&]() { std::ofstream(r2) << fastqText("R2", 0, 1234); });
    FastxParser<ReadPair> parser({r1}, {r2}, 2, pool.handle, 1, 100);
    parser.start();
    const Delivered delivered = drain(parser, 2);
    // The feeders are joined only after drain, as each one's open waits for the parser.
    feeder1.join();
    feeder2.join();
    EXPECT_TRUE(parser.stop());
    // 1234 records at 100 per chunk, so the last chunk is a partial one of 34.
    EXPECT_EQ(delivered.leftNames.size(), 1234u);
    EXPECT_TRUE(delivered.pairsMatch);
}

TEST_F(FastxParserTest, CancelReleasesParsersWaitingForConsumers) {
    const auto [r1, r2] = pairFiles("cancel", 5000, 5000);
    FastxParser<ReadPair> parser({r1}, {r2}, 1, pool.handle, 1, 10);
    parser.start();
    auto group = parser.getReadGroup();
    ASSERT_TRUE(parser.refill(group));  // one chunk taken, the parser soon waits for free chunks
    // cancel() must wake a parsing thread blocked on free chunks; after it, refill() returns false
    // and stop() still returns true.
    parser.cancel();
    EXPECT_FALSE(parser.refill(group));
    EXPECT_TRUE(parser.stop());
}

TEST_F(FastxParserTest, SingleReadInstance) {
    const std::string file = folder / "single.fastq.gz";
    writeCompressed(file, fastqText("R1", 0, 2500), Compression::Bgzf);
    // Single-file constructor: there is no right-hand list and records come as klibpp::KSeq; 2500
    // BGZF records at 1000 per chunk are summed from the groups directly.
    FastxParser<klibpp::KSeq> parser({file}, 2, pool.handle, 1, 1000);
    parser.start();
    size_t records = 0;
    auto group = parser.getReadGroup();
    while (parser.refill(group)) records += group.size();
    parser.finishedWithGroup(group);
    EXPECT_TRUE(parser.stop());
    EXPECT_EQ(records, 2500u);
}

// Parsing threads that end while consumers sleep for chunks: every record arrives once, however the last
// hand-overs and the ends of the parsing threads interleave with the consumers' waits.
TEST_F(FastxParserTest, ManyParsersAndConsumersDeliverEveryRecordOnce) {
    std::vector<std::string> left, right;
    std::vector<std::string> expected;
    for (size_t f = 0; f < 4; ++f) {
        // File f holds 37 + f records named from 1000 times f, so names never repeat across files,
        // and the four files end with 1, 2, 0 and 1 reads beyond their last full chunk of 3.
        const auto [r1, r2] = pairFiles("many" + std::to_string(f), 37 + f, 37 + f, Compression::Plain, 1000 * f);
        left.push_back(r1);
        right.push_back(r2);
        for (size_t r = 0; r < 37 + f; ++r) expected.push_back("R1" + std::to_string(1000 * f + r));
    }
    std::sort(expected.begin(), expected.end());
    // Forty rounds with four parsing threads and five consumers vary the interleavings; comparing
    // sorted names catches both lost and doubled records.
    for (int round = 0; round < 40; ++round) {
        FastxParser<ReadPair> parser(left, right, 5, pool.handle, 4, 3);
        ASSERT_TRUE(parser.start());
        Delivered delivered = drain(parser, 5);
        EXPECT_TRUE(parser.stop());
        std::sort(delivered.leftNames.begin(), delivered.leftNames.end());
        ASSERT_EQ(delivered.leftNames, expected) << "round " << round;
        EXPECT_TRUE(delivered.pairsMatch);
    }
}

// A parsing thread that fails while others still read and several consumers wait: the run ends (no consumer sleeps
// on, nor a parsing thread waiting for the failed earlier file to complete) and stop() reports the failure.
TEST_F(FastxParserTest, AFailingParserAmongOthersEndsEveryConsumer) {
    const auto good = pairFiles("good", 3000, 3000);
    // 20 left records against 19 right ones make this pair fail as mates that end apart, while the
    // 3000-record pair keeps the other parsing thread reading.
    const auto bad = pairFiles("bad", 20, 19);
    for (int round = 0; round < 10; ++round) {
        // Odd rounds put the failing pair first, so the failure is tried both as the earlier and
        // as the later file.
        const bool badFirst = round % 2 == 1;
        const auto& first = badFirst ? bad : good;
        const auto& second = badFirst ? good : bad;
        SCOPED_TRACE(badFirst ? "the failing file first" : "the failing file last");
        FastxParser<ReadPair> parser({first.first, second.first}, {first.second, second.second}, 4, pool.handle, 2, 5);
        ASSERT_TRUE(parser.start());
        // With four consumers, drain has to return for the failure checks to be reached at all.
        drain(parser, 4);
        EXPECT_TRUE(parser.failed());
        EXPECT_THROW(parser.stop(), std::range_error);
    }
}

// Consumers put the chunks back in input order, so they hold those of a later file until the earlier ones are
// complete. With several parsing threads, a later file gets only a few chunks ahead of an earlier one that is slow
// to read (here a named pipe fed only once the later file stopped coming or came whole); the rest follows in turn.
TEST_F(FastxParserTest, ALaterFileWaitsForTheEarlierOnesAfterAFewChunks) {
    const std::string r1 = folder / "slow_R1";
    const std::string r2 = folder / "slow_R2";
    ASSERT_EQ(mkfifo(r1.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(r2.c_str(), 0600), 0);
    const auto fast = pairFiles("fast", 1000, 1000, Compression::Plain, 5000);
    const unsigned consumers = 2;
    // The pipe pair is file 0 and the 1000-record pair is file 1, read by two parsing threads;
    // this thread is the only consumer.
    FastxParser<ReadPair> parser({r1, fast.first}, {r2, fast.second}, consumers, pool.handle, 2, 10);
    ASSERT_TRUE(parser.start());

    std::mutex mutex;
    std::vector<ChunkPosition> order;  // as the chunks arrive
    std::thread feeder([&]() {
        size_t seen = 0;
        // Every 50 ms the feeder stops waiting once file 1's last chunk has arrived, or after six
        // checks in a row (about 300 ms) with no new chunk.
        for (int quiet = 0; quiet < 6;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::lock_guard<std::mutex> lock(mutex);
            const bool fastComplete =
                std::any_of(order.begin(), order.end(), [](const ChunkPosition& p) { return p.file == 1 && p.last; });
            if (fastComplete) break;
            quiet = order.size() == seen ? quiet + 1 : 0;
            seen = order.size();
        }
        // Both pipes are written at once from two threads, since each open for writing waits for
        // the parser to open that pipe.
        std::thread feeder2([&]() { std::ofstream(r2) << fastqText("R2", 0, 300); });
        std::ofstream(r1) << fastqText("R1", 0, 300);
        feeder2.join();
    });
    auto group = parser.getReadGroup();
    size_t records = 0;
    while (parser.refill(group)) {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(group.position());
        records += group.size();
    }
    parser.finishedWithGroup(group);
    feeder.join();
    EXPECT_TRUE(parser.stop());
    // 300 records from the pipes plus 1000 from the fast file.
    EXPECT_EQ(records, 1300u);

    // Counts file-1 chunks that arrived before file 0's last chunk; that lead may not exceed the
    // two consumers passed to the constructor.
    size_t laterChunksFirst = 0;
    for (const ChunkPosition& position : order) {
        if (position.file == 0 && position.last) break;
        laterChunksFirst += position.file == 1 ? 1 : 0;
    }
    EXPECT_LE(laterChunksFirst, consumers);
}

}  // namespace

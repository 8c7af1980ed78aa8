/*
 * Exercises the background I/O helpers. BackgroundConsumer hands each block given to put to a
 * callback in the background, and the callback's exceptions come back through put or finish.
 * BackgroundLineReader yields a LineReader's lines through next and line_number.
 * BackgroundGzipWriter writes lines or comma-joined fields that become a file only on commit or
 * end. LineReader::next_lines, which groups whole lines into blocks of at least a given size, is
 * tested here as well. File-writing tests each hold a ScratchDirectory, so names like t.gz are
 * relative to it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "../common/ScratchDirectory.h"
#include "BackgroundIo.h"
#include "support/GzipLines.h"

namespace umitally {
namespace {

TEST(BackgroundConsumer, AFailureReachesTheProducer) {
    std::vector<int> seen;
    BackgroundConsumer<int> consumer(
        [&](int& block) {
            if (block == 3) throw std::runtime_error("cannot take 3");
            seen.push_back(block);
        },
        1);
    // The exception may surface from a later put or from finish, so both sit inside the one
    // EXPECT_THROW.
    EXPECT_THROW(
        {
            for (int i = 0; i < 100; ++i) consumer.put(i);
            consumer.finish();
        },
        std::runtime_error);
    // Blocks before the failing one are consumed, and none after it.
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

TEST(BackgroundLineReader, ReadsEveryLineAndReportsATruncatedFile) {
    ScratchDirectory dir;
    {
        support::GzipWriter out("t.gz");
        // 300000 lines make the reader go through many blocks rather than one.
        for (int i = 0; i < 300000; ++i) out.write_line("line " + std::to_string(i));
        out.commit();
    }
    {
        BackgroundLineReader reader(support::LineReader("t.gz"));
        std::string_view line;
        int count = 0;
        while (reader.next(line)) ASSERT_EQ(line, "line " + std::to_string(count++));
        EXPECT_EQ(count, 300000);
        // line_number counts the lines handed out, here all 300000.
        EXPECT_EQ(reader.line_number(), 300000u);
    }
    const std::string whole = readWholeFile("t.gz");
    // Keeping half of the compressed bytes cuts the gzip stream midway. Reading it must throw
    // runtime_error rather than end as if the file were whole.
    writeWholeFile("cut.gz", whole.substr(0, whole.size() / 2));
    BackgroundLineReader reader(support::LineReader("cut.gz"));
    std::string_view line;
    EXPECT_THROW(while (reader.next(line)){}, std::runtime_error);
}

// Blocks of whole lines keep the file's line ends; only a last line without one is given one.
TEST(LineReaderBlocks, WholeLinesOfAtLeastTheSizeAsked) {
    ScratchDirectory dir;
    const std::string long_line(300000, 'x');
    struct Case {
        std::string text;
        std::size_t min_bytes;
        std::vector<std::string> blocks;
    };
    // Each line joins the current block until the block reaches min_bytes. With 3, "a\n" (2 bytes)
    // takes "bb\n" to make 5 bytes, and "ccc\n" (4 bytes) stands alone. A 300000-byte line is
    // never split. "\r\n" is kept, and only the final "ccc" gains "\n".
    const std::vector<Case> cases{
        {"", 10, {}},
        {"a\nbb\nccc\n", 0, {"a\n", "bb\n", "ccc\n"}},
        {"a\nbb\nccc\n", 3, {"a\nbb\n", "ccc\n"}},
        {"a\r\nbb\r\nccc", 100, {"a\r\nbb\r\nccc\n"}},
        {"\n\nz", 1, {"\n", "\n", "z\n"}},
        {"a\n" + long_line + "\nb\n", 5, {"a\n" + long_line + "\n", "b\n"}},
    };
    for (const Case& c : cases) {
        writeWholeFile("t.txt", c.text);
        support::LineReader reader("t.txt");
        std::vector<std::string> blocks;
        // The block starts non-empty to show that next_lines replaces its contents and empties it
        // at the end.
        std::string block = "left over";
        while (reader.next_lines(block, c.min_bytes)) blocks.push_back(block);
        EXPECT_EQ(blocks, c.blocks) << c.text.substr(0, 20);
        EXPECT_TRUE(block.empty());
        // This counts a '\n' per line plus one for a last line without one. For example,
        // "a\r\nbb\r\nccc" gives 2 + 1 = 3.
        EXPECT_EQ(reader.line_number(), static_cast<std::size_t>(std::count(c.text.begin(), c.text.end(), '\n') +
                                                                 (!c.text.empty() && c.text.back() != '\n')));
    }
}

TEST(BackgroundLineReader, LineEndsAsTheLineReaderHasThem) {
    ScratchDirectory dir;
    std::string text;
    std::vector<std::string> expected;
    for (int i = 0; i < 100000; ++i) {
        // One line in seven is empty, and the others repeat one letter i % 50 times. For example,
        // i = 8 gives "iiiiiiii".
        expected.push_back(i % 7 == 0 ? "" : std::string(static_cast<std::size_t>(i % 50), 'a' + i % 26));
        // One line in three ends with "\r\n", and the rest with "\n".
        text += expected.back() + (i % 3 == 0 ? "\r\n" : "\n");
    }
    expected.push_back("no line end\r");
    text += "no line end\r";
    writeWholeFile("t.txt", text);
    std::vector<std::string> plain;
    support::LineReader lines("t.txt");
    // The plain LineReader is the reference. expected holds lines without ends, so both "\n" and
    // "\r\n" must be stripped.
    for (std::string line; lines.next(line);) plain.push_back(line);
    expected.back() = plain.back();  // a last "\r" without "\n" goes as a line end
    ASSERT_EQ(plain, expected);
    BackgroundLineReader reader(support::LineReader("t.txt"));
    std::vector<std::string> seen;
    for (std::string_view line; reader.next(line);) seen.emplace_back(line);
    EXPECT_EQ(seen, expected);
    // 100000 lines plus the unterminated last one make 100001.
    EXPECT_EQ(reader.line_number(), expected.size());
}

TEST(BackgroundConsumer, ConsumedBlocksComeBackWhenRecycled) {
    for (const bool recycle : {false, true}) {
        std::vector<std::string> seen;
        // The third argument turns recycling on, and the second is 2 for both rounds.
        BackgroundConsumer<std::string> consumer([&](std::string& block) { seen.push_back(block); }, 2, recycle);
        int spares = 0;
        for (int i = 0; i < 50; ++i) {
            std::string block;
            // With recycling, spare may return a consumed block. Its capacity of at least 1000
            // shows that it is a reused buffer from an earlier put.
            if (consumer.spare(block)) {
                ++spares;
                EXPECT_GE(block.capacity(), 1000u);
            }
            // assign overwrites whatever a recycled block still held.
            block.assign(1000, static_cast<char>('a' + i % 26));
            consumer.put(std::move(block));
        }
        consumer.finish();
        ASSERT_EQ(seen.size(), 50u);
        // Block 49 is 'a' + 49 % 26 = 'x', 1000 times, and it is the last consumed.
        EXPECT_EQ(seen[49], std::string(1000, 'a' + 49 % 26));
        // Without recycling spare gives nothing, and with it at least one block comes back over
        // the 50 puts.
        if (recycle)
            EXPECT_GT(spares, 0);
        else
            EXPECT_EQ(spares, 0);
    }
}

TEST(BackgroundGzipWriter, WritesTheLinesInOrderOnlyWhenCommitted) {
    ScratchDirectory dir;
    {
        BackgroundGzipWriter out("w.gz", 6);
        for (int i = 0; i < 200000; ++i) out.write_line(std::to_string(i));
    }
    // The writer destroyed without commit leaves no file at all.
    EXPECT_FALSE(std::filesystem::exists("w.gz"));
    BackgroundGzipWriter out("w.gz", 6);
    for (int i = 0; i < 200000; ++i) out.write_line(std::to_string(i));
    out.commit();
    support::LineReader in("w.gz");
    std::string line;
    int count = 0;
    while (in.next(line)) ASSERT_EQ(line, std::to_string(count++));
    EXPECT_EQ(count, 200000);
}

TEST(BackgroundGzipWriter, FieldsAreJoinedByCommas) {
    ScratchDirectory dir;
    BackgroundGzipWriter out("f.gz", 6);
    out.write_fields({"12", "GENE1", "ACGT", "ACGA"});
    // Empty fields stay empty between commas, so {"", "x", ""} gives ",x,".
    out.write_fields({"", "x", ""});
    out.write_fields({"one"});
    out.commit();
    support::LineReader in("f.gz");
    std::vector<std::string> lines;
    for (std::string line; in.next(line);) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"12,GENE1,ACGT,ACGA", ",x,", "one"}));
}

// Files ended together are completed by their own threads, each whole.
TEST(BackgroundGzipWriter, EndedFilesCompleteOnTheirThreads) {
    ScratchDirectory dir;
    std::vector<std::unique_ptr<BackgroundGzipWriter>> outs;
    for (int f = 0; f < 3; ++f) {
        outs.push_back(std::make_unique<BackgroundGzipWriter>("e" + std::to_string(f) + ".gz", 6));
        // File f gets 20000 * f lines, so e0.gz is written with none.
        for (int i = 0; i < 20000 * f; ++i) outs.back()->write_line(std::to_string(i));
    }
    // All three are ended before any commit, so they complete together. A second end on the same
    // writer throws logic_error.
    for (auto& out : outs) out->end();
    EXPECT_THROW(outs[0]->end(), std::logic_error);
    for (auto& out : outs) out->commit();
    for (int f = 0; f < 3; ++f) {
        support::LineReader in("e" + std::to_string(f) + ".gz");
        int count = 0;
        for (std::string line; in.next(line);) ASSERT_EQ(line, std::to_string(count++));
        // e0.gz reads back with zero lines, so an empty file is still a valid gzip file.
        EXPECT_EQ(count, 20000 * f);
    }
}

}  // namespace
}  // namespace umitally

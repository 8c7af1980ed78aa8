#include <gtest/gtest.h>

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
    EXPECT_THROW(
        {
            for (int i = 0; i < 100; ++i) consumer.put(i);
            consumer.finish();
        },
        std::runtime_error);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

TEST(BackgroundLineReader, ReadsEveryLineAndReportsATruncatedFile) {
    ScratchDirectory dir;
    {
        support::GzipWriter out("t.gz");
        for (int i = 0; i < 300000; ++i) out.write_line("line " + std::to_string(i));
        out.commit();
    }
    {
        BackgroundLineReader reader(support::LineReader("t.gz"));
        std::string_view line;
        int count = 0;
        while (reader.next(line)) ASSERT_EQ(line, "line " + std::to_string(count++));
        EXPECT_EQ(count, 300000);
        EXPECT_EQ(reader.line_number(), 300000u);
    }
    const std::string whole = readWholeFile("t.gz");
    writeWholeFile("cut.gz", whole.substr(0, whole.size() / 2));
    BackgroundLineReader reader(support::LineReader("cut.gz"));
    std::string_view line;
    EXPECT_THROW(while (reader.next(line)){}, std::runtime_error);
}

TEST(BackgroundGzipWriter, WritesTheLinesInOrderOnlyWhenCommitted) {
    ScratchDirectory dir;
    {
        BackgroundGzipWriter out("w.gz", 6);
        for (int i = 0; i < 200000; ++i) out.write_line(std::to_string(i));
    }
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

}  // namespace
}  // namespace umitally

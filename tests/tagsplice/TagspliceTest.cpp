/*
 * Runs the Tagsplice program as a child process in a scratch folder and checks what it prints and
 * its exit status. Tagsplice pairs each index FASTQ record with the R1 record at the same place,
 * plain or gzip, and writes the R1 record with the index sequence and quality, joined by '|', in
 * place of the R1 comment. The other tests feed it pairs that disagree, inputs cut inside a
 * record, the same file twice, and an output that cannot take writes. Each of these must end with
 * status 1 and a message naming the record, the file or the cause.
 */
#include <gtest/gtest.h>

#include "../forgedriver/ForgedriverTestSupport.h"

namespace {

// Builds one four-line FASTQ record with a bare '+' line, so record numbers map to line numbers as
// 4n-3.
std::string record(const std::string& name, const std::string& sequence, const std::string& quality) {
    return "@" + name + "\n" + sequence + "\n+\n" + quality + "\n";
}

TEST(Tagsplice, MergesTheIndexReadIntoTheR1Comment) {
    fdtest::WorkDir dir;
    fdtest::ProgramPath path;
    fdtest::writeFile("i.fastq", record("r1/3 2:N:0", "ACGT", "ABCD") + record("r2", "GG", "II"));
    fdtest::writeFile("r1.fastq", record("r1/1 1:N:0", "TTTTT", "FFFFF") + record("r2", "CCC", "###"));
    ASSERT_EQ(fdtest::run({"bgzip", "-f", "r1.fastq"}).status, 0);  // gzip and plain inputs mix
    const fdtest::Outcome merged = fdtest::run({"Tagsplice", "i.fastq", "r1.fastq.gz"});
    EXPECT_EQ(merged.status, 0) << merged.err;
    // The R1 name up to the space is kept and its comment "1:N:0" is replaced by "ACGT|ABCD". The
    // index name r1/3 is expected to pair with r1/1. r2, which has no comment, just gains "
    // GG|II".
    EXPECT_EQ(merged.out, "@r1/1 ACGT|ABCD\nTTTTT\n+\nFFFFF\n@r2 GG|II\nCCC\n+\n###\n");
}

TEST(Tagsplice, RefusesPairsThatDoNotAgree) {
    fdtest::WorkDir dir;
    fdtest::ProgramPath path;
    struct Case {
        std::string index, r1, message;
    };
    const std::vector<Case> cases = {
        {record("a", "AC", "II") + record("b", "AC", "II"), record("a", "T", "I") + record("c", "T", "I"),
         "record 2: the index read b and the R1 read c differ in name"},
        {record("a", "AC", "II") + record("b", "AC", "II"), record("a", "T", "I"), "record 2: r1.fastq ends before"},
        {record("a", "AC", "II"), record("a", "T", "I") + record("b", "T", "I"), "record 2: i.fastq ends before"},
        {record("a", "AC", "II"), "@a\nTT\n+\nI\n",
         "r1.fastq, record 1 (line 1): quality length 1 differs from sequence length 2"},
        {record("a", "AC", "II"), "", "record 1: r1.fastq ends before"},
        {record("a", "AC", "II") + record("b", "A|", "II"), record("a", "T", "I") + record("b", "T", "I"),
         "record 2 (b) of i.fastq: the index read holds '|'"},
        {record("a", "AC", "I|"), record("a", "T", "I"), "record 1 (a) of i.fastq: the index read holds '|'"},
    };
    // Both files are rewritten for each case, so cases do not carry state into each other.
    for (const Case& c : cases) {
        fdtest::writeFile("i.fastq", c.index);
        fdtest::writeFile("r1.fastq", c.r1);
        const fdtest::Outcome merged = fdtest::run({"Tagsplice", "i.fastq", "r1.fastq"});
        EXPECT_EQ(merged.status, 1) << c.message;
        EXPECT_NE(merged.err.find(c.message), std::string::npos) << merged.err;
    }
    // The same file as both inputs, by one name or through a link, would pair every read with itself.
    std::filesystem::create_symlink("r1.fastq", "link.fastq");
    for (const char* index : {"r1.fastq", "link.fastq"}) {
        const fdtest::Outcome same = fdtest::run({"Tagsplice", index, "r1.fastq"});
        EXPECT_EQ(same.status, 1);
        EXPECT_NE(same.err.find("are the same file"), std::string::npos) << same.err;
        // Nothing reaches stdout before the refusal.
        EXPECT_TRUE(same.out.empty());
    }
    // A missing input and a missing second argument both end with status 1.
    EXPECT_EQ(fdtest::run({"Tagsplice", "absent.fastq", "r1.fastq"}).status, 1);
    EXPECT_EQ(fdtest::run({"Tagsplice", "i.fastq"}).status, 1);
}

// Both inputs cut at the same place inside a record: no record may pass for a whole one, gzip or plain.
TEST(Tagsplice, RefusesInputsCutInsideARecord) {
    fdtest::WorkDir dir;
    fdtest::ProgramPath path;
    struct Case {
        std::string cut, detail;
    };
    const std::vector<Case> cases = {
        {"@b 2:N:0\n", "record 2 (line 5): no '+' line after the sequence"},
        {"@b", "record 2 (line 5): no '+' line after the sequence"},
        {"@b\nACGT\n", "record 2 (line 5): no '+' line after the sequence"},
        {"@b\nACGT", "record 2 (line 5): no '+' line after the sequence"},
        {"@b\nACGT\n+\n", "record 2 (line 5): quality length 0 differs from sequence length 4"},
        {"@b\nACGT\n+\nII", "record 2 (line 5): quality length 2 differs from sequence length 4"},
    };
    for (const Case& c : cases) {
        for (const bool gzip : {false, true}) {
            SCOPED_TRACE(c.cut + (gzip ? " (gzip)" : ""));
            fdtest::writeFile("i.fastq", record("a", "AC", "II") + c.cut);
            fdtest::writeFile("r1.fastq", record("a", "T", "I") + c.cut);
            std::string index = "i.fastq";
            if (gzip) {
                // bgzip -f replaces i.fastq with i.fastq.gz, so the name passed to Tagsplice and
                // looked for in the message changes too.
                ASSERT_EQ(fdtest::run({"bgzip", "-f", "i.fastq"}).status, 0);
                index += ".gz";
            }
            const fdtest::Outcome merged = fdtest::run({"Tagsplice", index, "r1.fastq"});
            EXPECT_EQ(merged.status, 1);
            // The message must name the index file, with its .gz name in the gzip round.
            EXPECT_NE(merged.err.find(index), std::string::npos) << merged.err;
            EXPECT_NE(merged.err.find(c.detail), std::string::npos) << merged.err;
            // Removes whichever index file this round left, so the next round starts with only
            // what writeFile creates.
            std::filesystem::remove(index);
        }
    }
}

TEST(Tagsplice, AFullOutputIsAnError) {
    fdtest::WorkDir dir;
    fdtest::ProgramPath path;
    fdtest::writeFile("i.fastq", record("a", "AC", "II"));
    fdtest::writeFile("r1.fastq", record("a", "T", "I"));
    // The shell redirects stdout to /dev/full, where every write fails for lack of space. The
    // failure must still surface as status 1.
    const fdtest::Outcome merged = fdtest::run({"bash", "-c", "Tagsplice i.fastq r1.fastq > /dev/full"});
    EXPECT_EQ(merged.status, 1);
    EXPECT_NE(merged.err.find("cannot write"), std::string::npos) << merged.err;
}

}  // namespace

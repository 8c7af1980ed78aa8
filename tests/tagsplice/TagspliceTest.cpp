#include <gtest/gtest.h>

#include "../forgedriver/ForgedriverTestSupport.h"

namespace {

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
        {record("a", "AC", "II"), "@a\nTT\n+\nI\n", "r1.fastq has a quality of another length"},
        {record("a", "AC", "II"), "", "record 1: r1.fastq ends before"},
    };
    for (const Case& c : cases) {
        fdtest::writeFile("i.fastq", c.index);
        fdtest::writeFile("r1.fastq", c.r1);
        const fdtest::Outcome merged = fdtest::run({"Tagsplice", "i.fastq", "r1.fastq"});
        EXPECT_EQ(merged.status, 1) << c.message;
        EXPECT_NE(merged.err.find(c.message), std::string::npos) << merged.err;
    }
    EXPECT_EQ(fdtest::run({"Tagsplice", "absent.fastq", "r1.fastq"}).status, 1);
    EXPECT_EQ(fdtest::run({"Tagsplice", "i.fastq"}).status, 1);
}

TEST(Tagsplice, AFullOutputIsAnError) {
    fdtest::WorkDir dir;
    fdtest::ProgramPath path;
    fdtest::writeFile("i.fastq", record("a", "AC", "II"));
    fdtest::writeFile("r1.fastq", record("a", "T", "I"));
    const fdtest::Outcome merged = fdtest::run({"bash", "-c", "Tagsplice i.fastq r1.fastq > /dev/full"});
    EXPECT_EQ(merged.status, 1);
    EXPECT_NE(merged.err.find("cannot write"), std::string::npos) << merged.err;
}

}  // namespace

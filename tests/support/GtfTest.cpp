/*
 * Checks the GTF reader on plain and gzip copies of the same text: comment and blank lines are
 * skipped, line numbers count every physical line, the nine columns are split on tabs and the
 * attributes column is parsed into ordered key-value pairs. Malformed lines must raise errors
 * naming the file and line, and parse_attributes is checked alone on spacing, empty entries and
 * quoted semicolons.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "ScratchFolder.h"
#include "support/Gtf.h"
#include "support/GzipLines.h"

using namespace support;

namespace {

std::string scratch(const std::string& name) { return scratch_path("support_gtf_", name); }

std::string write_text(const std::string& name, const std::string& text) {
    const std::string path = scratch(name);
    // Binary mode writes the text byte for byte, keeping the CR LF under test.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

using Attributes = std::vector<std::pair<std::string, std::string>>;

}  // namespace

TEST(Gtf, ReadsFeatureLinesOfPlainAndCompressedFiles) {
    const std::string text =
        "#!genome-build test\n"
        "chr1\tsim\tgene\t11\t20\t.\t+\t.\tgene_id \"G1\"; gene_name \"A;B\"; level 2;\r\n"
        "\n"
        "chr10\tsim\texon\t1\t1\t0.5\t-\t0\tgene_id \"G1\"; tag \"basic\"; tag \"CCDS\"\n"
        "chr2\tsim\tCDS\t5\t9\t.\t.\t.\t";
    const std::string plain = write_text("plain.gtf", text);
    GzipWriter gz(scratch("packed.gtf.gz"));
    gz.write(text);
    gz.commit();

    for (const std::string& path : {plain, scratch("packed.gtf.gz")}) {
        gtf::Reader reader(path);
        gtf::Record record;
        ASSERT_TRUE(reader.next(record));
        EXPECT_EQ(reader.line_number(), 2u);
        EXPECT_EQ(record.seqname, "chr1");
        EXPECT_EQ(record.source, "sim");
        EXPECT_EQ(record.feature, "gene");
        EXPECT_EQ(record.start, 11);
        EXPECT_EQ(record.end, 20);
        EXPECT_EQ(record.start0(), 10);
        // start0() is start - 1 and length() is end - start + 1, here 20 - 11 + 1 = 10.
        EXPECT_EQ(record.length(), 10);
        EXPECT_EQ(record.strand, "+");
        // The semicolon inside quotes stays in the value, an unquoted value is taken as it stands,
        // and the line's CR is gone.
        EXPECT_EQ(record.attributes, (Attributes{{"gene_id", "G1"}, {"gene_name", "A;B"}, {"level", "2"}}));

        ASSERT_TRUE(reader.next(record));
        EXPECT_EQ(reader.line_number(), 4u);
        EXPECT_EQ(record.length(), 1);
        EXPECT_EQ(record.score, "0.5");
        EXPECT_EQ(record.frame, "0");
        ASSERT_NE(record.attribute("tag"), nullptr);
        // With a key given twice, attribute() returns the first value.
        EXPECT_EQ(*record.attribute("tag"), "basic");
        EXPECT_EQ(record.attribute("transcript_id"), nullptr);

        ASSERT_TRUE(reader.next(record));
        EXPECT_EQ(record.seqname, "chr2");
        // An empty ninth column on a last line without LF gives no attributes.
        EXPECT_TRUE(record.attributes.empty());
        EXPECT_FALSE(reader.next(record));
    }
}

TEST(Gtf, NamesFileAndLineOfAMalformedLine) {
    const struct {
        const char* line;
        const char* message;
    } cases[] = {
        {"chr1\tsim\texon\t1\t5\t.\t+\t.", "expected 9 tab-separated columns, found 8"},
        {"chr1 sim exon 1 5 . + . gene_id \"x\";", "expected 9 tab-separated columns, found 1"},
        {"chr1\tsim\texon\t1\t5\t.\t+\t.\tgene_id \"x\";\textra", "expected 9 tab-separated columns, found 10"},
        {"chr1\tsim\texon\tone\t5\t.\t+\t.\tgene_id \"x\";", "start 'one' is not a whole number"},
        {"chr1\tsim\texon\t1\t5.0\t.\t+\t.\tgene_id \"x\";", "end '5.0' is not a whole number"},
        {"chr1\tsim\texon\t1\t\t.\t+\t.\tgene_id \"x\";", "end '' is not a whole number"},
        {"chr1\tsim\texon\t 1\t5\t.\t+\t.\tgene_id \"x\";", "start ' 1' is not a whole number"},
    };
    // Start and end must be whole numbers with no surrounding space: " 1", "5.0" and an empty
    // field fail as well as "one".
    for (const auto& c : cases) {
        const std::string path =
            write_text("bad.gtf", "# header\nchr1\tsim\tgene\t1\t5\t.\t+\t.\tgene_id \"x\";\n" + std::string(c.line));
        gtf::Reader reader(path);
        gtf::Record record;
        ASSERT_TRUE(reader.next(record));
        try {
            reader.next(record);
            ADD_FAILURE() << "no error for " << c.line;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), path + ", line 3: " + c.message);
        }
    }
    EXPECT_THROW(gtf::Reader(scratch("missing.gtf")), std::runtime_error);
}

TEST(Gtf, SplitsAttributesOutsideQuotes) {
    // Spaces around entries, empty entries between ;; and a key with no value, which gets "", are
    // all accepted.
    EXPECT_EQ(gtf::parse_attributes(" gene_id \"a b\" ;gene_version 3;; flag; note \"x;y\""),
              (Attributes{{"gene_id", "a b"}, {"gene_version", "3"}, {"flag", ""}, {"note", "x;y"}}));
    EXPECT_TRUE(gtf::parse_attributes("  ").empty());
}

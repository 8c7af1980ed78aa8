/*
 * Checks the text that writeReadQualityMetrics writes, captured through an in-memory stream. One
 * test compares an exact golden document for two libraries plus a summed Combined_stats section.
 * Others cover an empty run, the ATAC key layout, escaping of library names and decimal points
 * under a comma locale. The last test checks ReadQualityMetrics addition and its derived counts
 * and percentages directly.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "DecimalCommaLocale.h"
#include "ReadQualityMetrics.h"
#include "TestFiles.h"

namespace {

std::string documentText(AssayType assay, std::map<std::string, ReadQualityMetrics>& metrics) {
    char* buffer = nullptr;
    size_t size = 0;
    // open_memstream grows a malloc'd buffer; buffer and size are only final after fclose, so the
    // string is built after it and the buffer freed by hand.
    FILE* stream = open_memstream(&buffer, &size);
    EXPECT_TRUE(writeReadQualityMetrics(stream, assay, metrics));
    fclose(stream);
    std::string text(buffer, size);
    free(buffer);
    return text;
}

// With these values the derived filtered count is 10 − 2 short − 1 high SNF − 1 low quality = 6;
// overlapping reads are not subtracted.
void fill(ReadQualityMetrics& m, unsigned long r2Bases, unsigned long r2Q30) {
    m.totalReads = 10;
    m.overlappingReads = 1;
    m.shortReads = 2;
    m.highSnfReads = 1;
    m.lowQualityReads = 1;
    m.filteredBases["R2"] = r2Bases;
    m.filteredQ30Bases["R2"] = r2Q30;
    m.pass1Annotations = 3;
    m.pass2Annotations = 1;
    m.pass3Annotations = 1;
    m.readsWithoutCellLabel = 0;
    m.readsWithoutUmi = 1;
    m.passingReads = 5;
}

// Libraries appear in std::map order, so "Lib10" precedes "Lib2". Combined_stats takes 240/400 =
// 60.00 from summed bases, not the 70.00 mean of 90.00 and 50.00.
const char* GOLDEN =
    "{\n"
    "\t\"Read Quality Metrics\":\n"
    "\t{\n"
    "\t\t\"Lib10\":\n"
    "\t\t{\n"
    "\t\t\t\"Total number of reads\": 10,\n"
    "\t\t\t\"Overlapping reads\": 1,\n"
    "\t\t\t\"Short reads\": 2,\n"
    "\t\t\t\"High single nucleotide frequency reads\": 1,\n"
    "\t\t\t\"Low quality score per base reads\": 1,\n"
    "\t\t\t\"Number of reads after quality filtering\": 6,\n"
    "\t\t\t\"Total number of bases in filtered R2 reads\": 100,\n"
    "\t\t\t\"Total number of Q30 bases in filtered R2 reads\": 90,\n"
    "\t\t\t\"Percentage of Q30 bases in filtered R2 reads\": 90.00,\n"
    "\t\t\t\"Pass 1 annotations\": 3,\n"
    "\t\t\t\"Pass 2 annotations\": 1,\n"
    "\t\t\t\"Pass 3 annotations\": 1,\n"
    "\t\t\t\"Reads without CL annotation\": 0,\n"
    "\t\t\t\"Reads without UMI annotation\": 1,\n"
    "\t\t\t\"Number passing reads\": 5\n"
    "\t\t},\n"
    "\t\t\"Lib2\":\n"
    "\t\t{\n"
    "\t\t\t\"Total number of reads\": 10,\n"
    "\t\t\t\"Overlapping reads\": 1,\n"
    "\t\t\t\"Short reads\": 2,\n"
    "\t\t\t\"High single nucleotide frequency reads\": 1,\n"
    "\t\t\t\"Low quality score per base reads\": 1,\n"
    "\t\t\t\"Number of reads after quality filtering\": 6,\n"
    "\t\t\t\"Total number of bases in filtered R2 reads\": 300,\n"
    "\t\t\t\"Total number of Q30 bases in filtered R2 reads\": 150,\n"
    "\t\t\t\"Percentage of Q30 bases in filtered R2 reads\": 50.00,\n"
    "\t\t\t\"Pass 1 annotations\": 3,\n"
    "\t\t\t\"Pass 2 annotations\": 1,\n"
    "\t\t\t\"Pass 3 annotations\": 1,\n"
    "\t\t\t\"Reads without CL annotation\": 0,\n"
    "\t\t\t\"Reads without UMI annotation\": 1,\n"
    "\t\t\t\"Number passing reads\": 5\n"
    "\t\t},\n"
    "\t\t\"Combined_stats\":\n"
    "\t\t{\n"
    "\t\t\t\"Total number of reads\": 20,\n"
    "\t\t\t\"Overlapping reads\": 2,\n"
    "\t\t\t\"Short reads\": 4,\n"
    "\t\t\t\"High single nucleotide frequency reads\": 2,\n"
    "\t\t\t\"Low quality score per base reads\": 2,\n"
    "\t\t\t\"Number of reads after quality filtering\": 12,\n"
    "\t\t\t\"Total number of bases in filtered R2 reads\": 400,\n"
    "\t\t\t\"Total number of Q30 bases in filtered R2 reads\": 240,\n"
    "\t\t\t\"Percentage of Q30 bases in filtered R2 reads\": 60.00,\n"
    "\t\t\t\"Pass 1 annotations\": 6,\n"
    "\t\t\t\"Pass 2 annotations\": 2,\n"
    "\t\t\t\"Pass 3 annotations\": 2,\n"
    "\t\t\t\"Reads without CL annotation\": 0,\n"
    "\t\t\t\"Reads without UMI annotation\": 2,\n"
    "\t\t\t\"Number passing reads\": 10\n"
    "\t\t}\n"
    "\t}\n"
    "}\n";

TEST(ReadQualityMetrics, DocumentMatchesGoldenText) {
    std::map<std::string, ReadQualityMetrics> metrics;
    fill(metrics["Lib2"], 300, 150);
    // Filled after Lib2 but written first, because map keys sort as text.
    fill(metrics["Lib10"], 100, 90);
    EXPECT_EQ(documentText(AssayType::WTA, metrics), GOLDEN);
}

TEST(ReadQualityMetrics, EmptyRunAndAtacKeys) {
    std::map<std::string, ReadQualityMetrics> none;
    const std::string empty = documentText(AssayType::WTA, none);
    // An empty map still yields a Combined_stats block of zeros, and zero bases give 0.00 instead
    // of a division error.
    EXPECT_NE(empty.find("\t\t\"Combined_stats\":\n\t\t{\n\t\t\t\"Total number of reads\": 0,"), std::string::npos);
    EXPECT_NE(empty.find("\"Percentage of Q30 bases in filtered R2 reads\": 0.00,"), std::string::npos);

    std::map<std::string, ReadQualityMetrics> atac;
    atac["A"].filteredBases["R1"] = 3;
    atac["A"].filteredQ30Bases["R1"] = 2;
    // The ATAC layout drops "Overlapping reads" and reports R1 before R2; 2 of 3 Q30 bases prints
    // as 66.67.
    const std::string text = documentText(AssayType::ATAC, atac);
    EXPECT_EQ(text.find("Overlapping reads"), std::string::npos);
    EXPECT_NE(text.find("\"Low quality score per base reads\": 0,\n\t\t\t\"Number of reads after quality filtering\": "
                        "0,\n\t\t\t\"Total number of bases in filtered R1 reads\": 3,\n\t\t\t\"Total number of Q30 "
                        "bases in filtered R1 reads\": 2,\n\t\t\t\"Percentage of Q30 bases in filtered R1 reads\": "
                        "66.67,\n\t\t\t\"Total number of bases in filtered R2 reads\""),
              std::string::npos);
    EXPECT_NE(text.find("\"Reads without UMI annotation\": 0,\n\t\t\t\"Number passing reads\": 0\n"),
              std::string::npos);
}

TEST(ReadQualityMetrics, LibraryNameIsEscaped) {
    std::map<std::string, ReadQualityMetrics> metrics;
    metrics["a\"b\\c"];
    // The name a"b\c must be written with its quote and backslash escaped.
    EXPECT_NE(documentText(AssayType::WTA, metrics).find("\t\t\"a\\\"b\\\\c\":\n"), std::string::npos);
}

TEST(ReadQualityMetrics, DecimalCommaLocaleStillWritesPoints) {
    const decimal_comma::Scope locale;
    char probe[16];
    snprintf(probe, sizeof(probe), "%.2f", 0.5);
    // Proves the scope really switched printf to commas, so the check below is meaningful.
    ASSERT_STREQ(probe, "0,50");
    std::map<std::string, ReadQualityMetrics> metrics;
    metrics["L"].filteredBases["R2"] = 3;
    metrics["L"].filteredQ30Bases["R2"] = 2;
    EXPECT_NE(documentText(AssayType::WTA, metrics).find("filtered R2 reads\": 66.67,"), std::string::npos);
}

TEST(ReadQualityMetrics, SumsAndPercentages) {
    ReadQualityMetrics a;
    ReadQualityMetrics b;
    a.totalReads = 5;
    a.shortReads = 1;
    a.filteredBases["R2"] = 3;
    a.filteredQ30Bases["R2"] = 2;
    b.totalReads = 2;
    b.highSnfReads = 1;
    a += b;
    EXPECT_EQ(a.totalReads.load(), 7u);
    // 7 total − 1 short − 1 high SNF = 5.
    EXPECT_EQ(a.getQualFilteredReads(), 5u);
    EXPECT_NEAR(a.getPercQ30Bases("R2"), 66.666, 0.01);
    // A key with no bases gives 0.0 rather than dividing by zero.
    EXPECT_DOUBLE_EQ(b.getPercQ30Bases("R1"), 0.0);
    // A read key never set throws std::out_of_range.
    EXPECT_THROW(a.getPercQ30Bases("R3"), std::out_of_range);
}

}  // namespace

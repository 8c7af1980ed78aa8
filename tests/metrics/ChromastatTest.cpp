/*
 * Tests the chromastat program end to end. The fixture writes SAM text built from the record
 * helpers, converts it to BAM with samtools, runs the program with a list of mitochondrial contigs
 * and a thread count, and parses its name/value lines into a map. The tests check which counters
 * each pair or record raises, the totals and their fixed line order, that every thread count gives
 * the same output, that failures print nothing on standard output, and that input not grouped by
 * read name is refused.
 */
#include <gtest/gtest.h>

#include <map>

#include "TestSupport.h"

namespace {

using namespace metrics_test;

// The header declares queryname order. The cases later expect CHRM and mt to count as
// mitochondrial under the list "MT,chrM", so contig names are expected to match regardless of
// case.
const std::string HEADER =
    "@HD\tVN:1.6\tSO:queryname\n@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:100000\n@SQ\tSN:chrM\tLN:16000\n"
    "@SQ\tSN:CHRM\tLN:16000\n@SQ\tSN:mt\tLN:16000\n";

// These are the SAM flag bits the records use.
enum Flag : int {
    PAIRED = 0x1,
    PROPER = 0x2,
    UNMAPPED = 0x4,
    MATE_UNMAPPED = 0x8,
    REVERSE = 0x10,
    FIRST = 0x40,
    SECOND = 0x80,
    SUPPLEMENTARY = 0x800
};

// One SAM line; `start` is 0-based, the alignment covers `length` bases.
std::string record(const std::string& name, int flag, const std::string& contig, int start, int mapq, int length = 50) {
    // SAM positions are 1-based, so start + 1 is written. A record with no contig gets position 0
    // and CIGAR "*". The sequence is length As with no qualities.
    const bool placed = contig != "*";
    return name + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(placed ? start + 1 : 0) + "\t" +
           std::to_string(mapq) + "\t" + (placed ? std::to_string(length) + "M" : "*") + "\t*\t0\t0\t" +
           std::string(length, 'A') + "\t*\n";
}

using Metrics = std::map<std::string, std::string>;

struct Chromastat : ::testing::Test {
    TempFolder folder;

    // The samtools exit status is checked, but the path is returned either way.
    std::string bam(const std::string& records, const std::string& name = "in.bam") {
        writeFile(folder.path / "in.sam", HEADER + records);
        const ProgramRun made =
            runProgram({"samtools", "view", "-b", "-o", folder.file(name), folder.file("in.sam")}, folder.path);
        EXPECT_EQ(made.status, 0) << made.err;
        return folder.file(name);
    }

    // The arguments are the BAM path, the comma-separated mitochondrial contigs and the thread
    // count, which is passed as text so that bad values can be tried.
    ProgramRun runOn(const std::string& path, const std::string& mito = "MT,chrM", const std::string& threads = "2") {
        return runProgram({programPath("chromastat"), path, mito, threads}, folder.path);
    }

    // Each line splits at its first tab. A line with no tab maps to itself, because npos + 1 wraps
    // to 0.
    static Metrics parse(const std::string& text) {
        Metrics metrics;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            const size_t tab = line.find('\t');
            metrics[line.substr(0, tab)] = line.substr(tab + 1);
        }
        return metrics;
    }

    Metrics count(const std::string& records, const std::string& mito = "MT,chrM") {
        const ProgramRun result = runOn(bam(records), mito);
        EXPECT_EQ(result.status, 0) << result.err;
        return parse(result.out);
    }

    // The counters that are not 0, "Total_CellLabel_Reads" aside.
    Metrics nonZeroCounts(const std::string& records, const std::string& mito = "MT,chrM") {
        Metrics counts;
        for (const auto& [name, value] : count(records, mito))
            if (!name.starts_with("Pct_") && name != "Total_CellLabel_Reads" && value != "0") counts[name] = value;
        return counts;
    }
};

// A pair as the aligner leaves it: R1 forward at `forwardStart`, R2 reverse ending at `reverseEnd`.
std::string fragment(const std::string& name, int forwardStart, int reverseEnd, int mapq1 = 60, int mapq2 = 60,
                     const std::string& contig1 = "chr1", const std::string& contig2 = "chr1") {
    // R2 starts at reverseEnd - 50, so its 50 bases end at reverseEnd.
    return record(name, PAIRED | PROPER | FIRST, contig1, forwardStart, mapq1) +
           record(name, PAIRED | PROPER | SECOND | REVERSE, contig2, reverseEnd - 50, mapq2);
}

// The two lines are swapped so that R2 comes before R1.
std::string swapped(const std::string& pair) {
    const size_t split = pair.find('\n') + 1;
    return pair.substr(split) + pair.substr(0, split);
}

// Counters that hold `value`, by name.
Metrics counts(std::initializer_list<const char*> names, const char* value = "1") {
    Metrics metrics;
    for (const char* name : names) metrics[name] = value;
    return metrics;
}

TEST_F(Chromastat, FragmentClassesInBothRecordOrders) {
    struct Case {
        std::string pair;
        const char* counter;
    };
    // With R1 at 1000, the cases expect reverse ends from 1019 to 6009 to be nuclear, and 1018 or
    // 6010 to be invalid. A reverse end before the forward start, or mates on different contigs,
    // also gives an invalid fragment.
    const Case cases[] = {
        {fragment("len10", 1000, 1019), "Reads_Nuclear_Fragments"},
        {fragment("len9", 1000, 1018), "Reads_Invalid_Fragments"},
        {fragment("len5000", 1000, 6009), "Reads_Nuclear_Fragments"},
        {fragment("len5001", 1000, 6010), "Reads_Invalid_Fragments"},
        {fragment("negative", 3000, 1000), "Reads_Invalid_Fragments"},
        {fragment("chrM", 100, 400, 60, 60, "chrM", "chrM"), "Reads_Mitochondrial"},
        {fragment("CHRM", 100, 400, 60, 60, "CHRM", "CHRM"), "Reads_Mitochondrial"},
        {fragment("mt", 100, 400, 255, 30, "mt", "mt"), "Reads_Mitochondrial"},
        {fragment("split", 100, 400, 60, 60, "chrM", "chr1"), "Reads_Invalid_Fragments"},
        {record("same", PAIRED | FIRST, "chr1", 1000, 60) + record("same", PAIRED | SECOND, "chr1", 1100, 60),
         "Reads_Invalid_Fragments"},
    };
    for (const Case& c : cases)
        for (const std::string& pair : {c.pair, swapped(c.pair)}) {
            // Both mates in these cases have a mapq of at least 30, so each one counts as aligned,
            // unique and confident in addition to the class counter. The "mt" case shows that 255
            // and 30 both qualify.
            Metrics expected = counts({"Reads_Aligned", "Reads_Aligned_Confidently", "Reads_Aligned_Uniquely",
                                       "Reads_Aligned_Properly_Paired", "R1_Reads_Aligned", "R1_Reads_Aligned_Uniquely",
                                       "R1_Reads_Aligned_Confidently", "R2_Reads_Aligned", "R2_Reads_Aligned_Uniquely",
                                       "R2_Reads_Aligned_Confidently", c.counter});
            // The "same" records carry no PROPER bit.
            if (c.pair.starts_with("same")) expected.erase("Reads_Aligned_Properly_Paired");
            EXPECT_EQ(nonZeroCounts(pair), expected) << pair;
        }
}

TEST_F(Chromastat, PairAndReadCountersByFlagsAndMapq) {
    struct Case {
        const char* what;
        std::string records;
        Metrics expected;
    };
    // Across these cases, mapq 0 is not unique, while 10 and 29 are unique but not confident. A
    // pair is confident only when both mates are, and unique only when both mates are.
    const Case cases[] = {
        {"mapq 60 and 0", fragment("p", 1000, 1300, 60, 0),
         counts({"Reads_Aligned", "Reads_Aligned_Not_Confidently", "Reads_Aligned_Properly_Paired", "R1_Reads_Aligned",
                 "R1_Reads_Aligned_Uniquely", "R1_Reads_Aligned_Confidently", "R2_Reads_Aligned"})},
        {"mapq 60 and 29", fragment("p", 1000, 1300, 60, 29),
         counts({"Reads_Aligned", "Reads_Aligned_Not_Confidently", "Reads_Aligned_Uniquely",
                 "Reads_Aligned_Properly_Paired", "R1_Reads_Aligned", "R1_Reads_Aligned_Uniquely",
                 "R1_Reads_Aligned_Confidently", "R2_Reads_Aligned", "R2_Reads_Aligned_Uniquely"})},
        {"mate unmapped on the second record",
         record("p", PAIRED | FIRST | MATE_UNMAPPED, "chr1", 1000, 60) +
             record("p", PAIRED | SECOND | UNMAPPED, "chr1", 1000, 0),
         counts({"Reads_Unaligned", "R1_Reads_Aligned", "R1_Reads_Aligned_Uniquely", "R1_Reads_Aligned_Confidently"})},
        {"unmapped record with mapq 30 and proper pair bit",
         record("p", PAIRED | PROPER | FIRST | UNMAPPED, "chr1", 1000, 30) +
             record("q", PAIRED | PROPER | SECOND, "chr1", 1000, 0),
         counts({"Reads_Aligned_Properly_Paired", "R1_Reads_Aligned_Confidently", "R2_Reads_Aligned"})},
        {"orphans and a record with neither pair bit",
         record("a", PAIRED | FIRST, "chr1", 1000, 10) + record("b", 0, "chr2", 10, 10),
         counts({"R1_Reads_Aligned", "R1_Reads_Aligned_Uniquely", "R2_Reads_Aligned", "R2_Reads_Aligned_Uniquely"})},
        {"supplementary between the mates",
         record("s", PAIRED | FIRST, "chr1", 1000, 0) + record("s", PAIRED | FIRST | SUPPLEMENTARY, "chr2", 10, 60) +
             record("s", PAIRED | SECOND | REVERSE, "chr1", 1200, 0),
         counts({"Reads_Aligned", "Reads_Aligned_Not_Confidently", "R1_Reads_Aligned", "R2_Reads_Aligned"})},
        {"a third and fourth record of one name form a second pair",
         fragment("t", 1000, 1300, 0, 0) + fragment("t", 1000, 1300, 0, 0),
         counts({"Reads_Aligned", "Reads_Aligned_Not_Confidently", "Reads_Aligned_Properly_Paired", "R1_Reads_Aligned",
                 "R2_Reads_Aligned"},
                "2")},
    };
    for (const Case& c : cases) EXPECT_EQ(nonZeroCounts(c.records), c.expected) << c.what;
    // The supplementary record does not break or add a pair, so the total stays at 1.
    EXPECT_EQ(count(record("s", PAIRED | FIRST, "chr1", 1000, 0) + record("s", SUPPLEMENTARY, "chr2", 10, 60) +
                    record("s", PAIRED | SECOND, "chr1", 1200, 0))["Total_CellLabel_Reads"],
              "1");
}

TEST_F(Chromastat, TotalsAndPercentages) {
    // Empty file: every count 0 and every percentage 0.00.
    const Metrics empty = count("");
    // Empty input still prints all 31 lines.
    ASSERT_EQ(empty.size(), 31u);
    for (const auto& [name, value] : empty) EXPECT_EQ(value, name.starts_with("Pct_") ? "0.00" : "0") << name;
    // 1074 aligned pairs of 1541: 69.69 (single precision), not 69.70; R1 aligned per 2 x Total.
    std::string records;
    for (int i = 0; i < 1541; ++i) {
        const std::string name = "r" + std::to_string(i);
        const int unmapped = i < 1074 ? 0 : UNMAPPED;
        records +=
            record(name, PAIRED | FIRST, "chr1", 1000, 0) + record(name, PAIRED | SECOND | unmapped, "chr1", 1200, 0);
    }
    // The "odd" record has the FIRST bit without PAIRED. It raises R1 aligned to 1542 but leaves
    // the total at 1541, so Pct_R1_Aligned is 1542 / (2 × 1541) = 50.03.
    const ProgramRun result = runOn(bam(records + record("odd", FIRST, "chr1", 5, 0)));
    ASSERT_EQ(result.status, 0);
    const Metrics metrics = parse(result.out);
    EXPECT_EQ(metrics.at("Total_CellLabel_Reads"), "1541");
    EXPECT_EQ(metrics.at("Reads_Aligned"), "1074");
    EXPECT_EQ(metrics.at("Pct_Aligned"), "69.69");
    EXPECT_EQ(metrics.at("R1_Reads_Aligned"), "1542");
    EXPECT_EQ(metrics.at("Pct_R1_Aligned"), "50.03");
    // The lines in their fixed order.
    const std::string expectedStart =
        "Total_CellLabel_Reads\t1541\nReads_Aligned\t1074\nPct_Aligned\t69.69\nReads_Aligned_Confidently\t0\n"
        "Pct_Aligned_Confidently\t0.00\nReads_Nuclear_Fragments\t0\nPct_Nuclear_Fragments\t0.00\n";
    EXPECT_EQ(result.out.substr(0, expectedStart.size()), expectedStart);
    // The unaligned count is 1541 - 1074 = 467, and 467 / 1541 gives 30.30.
    EXPECT_NE(result.out.find("\nReads_Unaligned\t467\nPct_Unaligned\t30.30\nR1_Reads_Aligned\t1542\n"),
              std::string::npos);
    EXPECT_TRUE(result.out.ends_with("R2_Reads_Aligned_Confidently\t0\nPct_R2_Aligned_Confidently\t0.00\n"));
    // Progress messages go to standard error, so standard output holds only the metrics.
    EXPECT_NE(result.err.find("chromastat: INFO     Starting bam iteration"), std::string::npos);
    EXPECT_NE(result.err.find("Done with bam iteration"), std::string::npos);
}

TEST_F(Chromastat, ThreadCountsGiveTheSameOutput) {
    std::string records;
    for (int i = 0; i < 6000; ++i) {
        const std::string name = "frag" + std::to_string(100000 + i);
        // Fragment lengths, mapqs and contigs vary with i, and every 13th fragment lies on chrM,
        // so all counter kinds are exercised.
        records += fragment(name, 1000 + i, 1000 + i + (i % 7) * 900, i % 61, 30 + i % 5, i % 13 ? "chr1" : "chrM",
                            i % 13 ? "chr1" : "chrM");
    }
    const std::string path = bam(records);
    // Thread count "0" is the baseline. Negative, hex and non-numeric values must also run and
    // give the same output.
    const ProgramRun none = runOn(path, "chrM", "0");
    ASSERT_EQ(none.status, 0);
    for (const char* threads : {"4", "-1", "0x2", "junk"}) {
        const ProgramRun result = runOn(path, "chrM", threads);
        EXPECT_EQ(result.status, 0) << threads;
        EXPECT_EQ(result.out, none.out) << threads;
    }
    EXPECT_EQ(parse(none.out).at("Total_CellLabel_Reads"), "6000");
}

TEST_F(Chromastat, FailuresPrintNothingOnStandardOutput) {
    // The program takes three arguments after its name. Two or four exit with 255 and print the
    // usage line.
    for (size_t count : {2u, 4u}) {
        std::vector<std::string> argv{programPath("chromastat")};
        for (size_t i = 0; i < count; ++i) argv.push_back("x");
        const ProgramRun result = runProgram(argv, folder.path);
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err,
                  "Error. Run as: chromastat <qname_sorted_bam> <mito_contigs> <num_threads_Bam_decompression>\n");
    }
    std::string records;
    for (int i = 0; i < 20000; ++i) records += fragment("n" + std::to_string(i), 1000, 1300);
    const std::string whole = readFile(bam(records));
    for (const size_t cut : {whole.size() / 2, whole.size() - 28}) {  // mid-block, and just the end marker missing
        writeFile(folder.path / "cut.bam", whole.substr(0, cut));
        const ProgramRun result = runOn(folder.file("cut.bam"));
        EXPECT_EQ(result.status, 1) << cut;
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("ERROR"), std::string::npos);
    }
    // The second path is "/" (an empty prefix plus a slash), which is a directory rather than a
    // BAM file.
    for (const std::string& bad : {folder.file("missing.bam"), folder.file("in.sam").substr(0, 0) + "/"}) {
        const ProgramRun result = runOn(bad);
        EXPECT_EQ(result.status, 1) << bad;
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(Chromastat, InputNotGroupedByReadNameIsRefused) {
    // Two fragments whose records are ordered by position: each pair's records lie apart.
    const std::string byPosition = record("a", PAIRED | PROPER | FIRST, "chr1", 100, 60) +
                                   record("b", PAIRED | PROPER | FIRST, "chr1", 150, 60) +
                                   record("a", PAIRED | PROPER | SECOND | REVERSE, "chr1", 400, 60) +
                                   record("b", PAIRED | PROPER | SECOND | REVERSE, "chr1", 450, 60);
    // A mate that comes back six thousand groups later.
    std::string farApart = record("a", PAIRED | PROPER | FIRST, "chr1", 100, 60);
    // Six thousand other groups lie between a's two records, so the refusal cannot depend on the
    // mates being seen close together.
    for (int i = 0; i < 6000; ++i) farApart += fragment("n" + std::to_string(i), 200, 500);
    farApart += record("a", PAIRED | PROPER | SECOND | REVERSE, "chr1", 400, 60);
    struct Case {
        std::string header;
        std::string records;
        std::string message;
    };
    // Only the @HD line changes to coordinate order. The records of that case are grouped
    // properly, so the header alone must cause the refusal.
    const std::string sorted = "@HD\tVN:1.6\tSO:coordinate\n" + HEADER.substr(HEADER.find("@SQ"));
    for (const Case& c :
         std::vector<Case>{{HEADER, byPosition, ": the read name a appears again after its group of records ended"},
                           {HEADER, farApart, ": the read name a appears again after its group of records ended"},
                           {sorted, fragment("a", 100, 400), " is sorted by coordinate (@HD SO:coordinate)"}}) {
        writeFile(folder.path / "in.sam", c.header + c.records);
        ASSERT_EQ(runProgram({"samtools", "view", "-b", "-o", folder.file("g.bam"), folder.file("in.sam")}, folder.path)
                      .status,
                  0);
        const ProgramRun result = runOn(folder.file("g.bam"));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(folder.file("g.bam") + c.message), std::string::npos) << result.err;
    }
    // Records of one name that follow each other (a pair and a secondary record) are one group.
    const Metrics grouped =
        count(fragment("a", 100, 400) + record("a", PAIRED | FIRST | 0x100, "chr2", 10, 0) + fragment("b", 100, 400));
    EXPECT_EQ(grouped.at("Reads_Aligned"), "2");
}

}  // namespace

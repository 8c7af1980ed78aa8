// Tests helpers of forgedriver's ATAC road that run no program. These build the regex that
// excludes mitochondrial contigs (checked by really compiling and matching it with PCRE2), read
// the contig list, sum genome sizes from a SAM header, and lay out the wall-clock timing table.
// PCRE2_CODE_UNIT_WIDTH must be defined before pcre2.h is included to select the 8-bit API used
// here.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include "ForgedriverTestSupport.h"
#include "forgedriver/Forgedriver.h"

namespace {

// Compiles with no flags, so case folding comes only from the pattern's own (?i), and searches the
// whole subject from offset 0. A negative return, including no match, gives false. A pattern that
// fails to compile throws, so a malformed pattern is not read as "no match".
bool matches(const std::string& pattern, const std::string& subject) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), PCRE2_ZERO_TERMINATED, 0, &error,
                                     &offset, nullptr);
    if (code == nullptr) throw std::invalid_argument("pattern does not compile: " + pattern);
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
    const int found =
        pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.c_str()), subject.size(), 0, 0, data, nullptr);
    pcre2_match_data_free(data);
    pcre2_code_free(code);
    return found >= 0;
}

TEST(NuclearContigPattern, LeavesOutExactlyTheMitochondrialNames) {
    // The names are escaped and wrapped in an anchored negative lookahead, so a name matches only
    // whole and letter case is ignored. "chr.M" does not match "chrXM", "a(b" compiles, and an
    // empty list excludes only the empty name.
    EXPECT_EQ(forgedriver::nuclear_contigs_pattern({"chrM", "MT"}), "(?i)^(?!(?:chrM|MT)$)");
    EXPECT_EQ(forgedriver::nuclear_contigs_pattern({}), "(?i)^(?!(?:)$)");
    struct Case {
        std::vector<std::string> mito;
        std::string contig;
        bool nuclear;
    };
    for (const Case& c : std::vector<Case>{{{"chrM", "MT"}, "chrM", false},
                                           {{"chrM", "MT"}, "chrm", false},
                                           {{"chrM", "MT"}, "chrMT", true},  // a whole name, not a prefix
                                           {{"chrM", "MT"}, "MT", false},
                                           {{"chrM", "MT"}, "chr1", true},
                                           {{"chr.M"}, "chrXM", true},
                                           {{"chr.M"}, "chr.M", false},
                                           {{"a(b"}, "a(b", false},
                                           {{}, "chr1", true},
                                           {{}, "", false}})
        EXPECT_EQ(matches(forgedriver::nuclear_contigs_pattern(c.mito), c.contig), c.nuclear) << c.contig;
}

TEST(MitochondrialContigs, ReadsOneNamePerLineKeepingCarriageReturns) {
    fdtest::WorkDir dir;
    // The file is split on '\n' alone, so "\r" stays on the name and the blank line stays as an
    // empty name.
    fdtest::writeFile("mitochondrial_contigs.txt", "chrM\r\n\nMT");
    EXPECT_EQ(forgedriver::read_mito_contigs("."), (std::vector<std::string>{"chrM\r", "", "MT"}));
    fdtest::writeFile("mitochondrial_contigs.txt", "");
    EXPECT_TRUE(forgedriver::read_mito_contigs(".").empty());
    // A folder without the file throws rather than giving an empty list.
    EXPECT_THROW(forgedriver::read_mito_contigs("absent"), std::exception);
}

TEST(GenomeSizes, CountsNuclearContigsOfTheHeader) {
    // Only @SQ lines with both SN and LN count. "LN: 20 " parses as 20, and "@SQ\tSN:chr2" without
    // LN is skipped.
    const auto sizes = forgedriver::genome_sizes_from_header(
        {"@HD\tVN:1.6", "@SQ\tSN:chr1\tLN:500", "@SQ\tSN:chrM\tLN:16000", "@SQ\tSN:CHRM\tLN:7", "@SQ\tSN:chr2",
         "@SQ\tSN:chr2\tLN: 20 ", "@SQ\tSN:chr1\tLN:500", "@PG\tID:x"},
        {"chrM"});
    // 1027 = 500 + 500 + 7 + 20: the repeated chr1 line adds to the total, though contig_sizes
    // lists chr1 once. chrM is excluded, while CHRM stays with the list {"chrM"}.
    EXPECT_EQ(sizes.genome_size, 1027);
    EXPECT_EQ(sizes.contig_sizes,
              (std::vector<std::pair<std::string, int64_t>>{{"chr1", 500}, {"CHRM", 7}, {"chr2", 20}}));
    EXPECT_EQ(forgedriver::genome_sizes_from_header({"@SQ\tSN:chrM\tLN:7"}, {"chrm"}).genome_size, 0);
    // An AS field between SN and LN makes the call throw.
    EXPECT_THROW(forgedriver::genome_sizes_from_header({"@SQ\tSN:chr1\tAS:x\tLN:5"}, {}), std::exception);
}

TEST(TimingTable, RowsAndLayout) {
    // Four spaces, the name padded to the width, one space, then minutes and seconds with two
    // decimals: 125.5 s gives 2m5.50s. 119.999 gives 1m60.00s, since the seconds are rounded after
    // the whole minutes are taken.
    EXPECT_EQ(forgedriver::timing_row("Peak Calling", 14, 125.5), "    Peak Calling   2m5.50s");
    EXPECT_EQ(forgedriver::timing_row("Total", 5, 119.999), "    Total 1m60.00s");
    const forgedriver::ElapsedTimes times = {{"B", {{"Cell Barcode Identification", 1.0}}},
                                             {"R", {{"Peak Calling", 2.0}, {"Total", 3.0}}}};
    // The first library is headed "Library B:" and the run's own times "R:". Names are padded to
    // the longest one ("Cell Barcode Identification", 27 characters), and a line of 46 dashes
    // comes before the Total row.
    const std::vector<std::string> table = forgedriver::timing_table(times, "R");
    EXPECT_EQ(table, (std::vector<std::string>{"\n\n", "Wall-clock time for different steps:\n",
                                               "Library B:", "    Cell Barcode Identification 0m1.00s",
                                               "R:", "    Peak Calling                0m2.00s", std::string(46, '-'),
                                               "    Total                       0m3.00s", "\n\n"}));
}

}  // namespace

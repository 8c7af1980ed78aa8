#include "FreshFolder.h"
#include "genomegate/Genomegate.h"
#include "support/GzipLines.h"
#include "support/Shell.h"

using namespace genomegate;

namespace {

class Peaks : public FreshFolder {
protected:
    std::string prepared() {
        std::string text, line;
        support::LineReader lines("predefined_ATAC_Peaks.bed.gz");
        while (lines.next(line)) text += line + "\n";
        return text;
    }
};

const std::set<std::string> kReference = {"chr1", "chr2", "chr10", "GENE1|amplicon_1"};

}  // namespace

TEST_F(Peaks, SortsCompressesAndIndexesTheGivenPeaks) {
    const std::string unsorted = "chr10\t5\t9\tb\nchr2\t7\t9\tx\nchr10\t5\t9\ta\nchr2\t10\t11\ty\nchr1\t100\t200\tz\n";
    const std::string by_version =
        "chr1\t100\t200\tz\nchr2\t7\t9\tx\nchr2\t10\t11\ty\nchr10\t5\t9\tb\nchr10\t5\t9\ta\n";
    const struct {
        const char* name;
        std::string path;
        std::string content;
        std::string expected;
        bool sorted;
    } cases[] = {
        {"sorted", "p.bed", "chr1\t5\t10\nchr2\t1\t2\n", "chr1\t5\t10\nchr2\t1\t2\n", true},
        {"unsorted", "u.bed", unsorted, by_version, false},
        {"shell_text_in_path", "$(touch X);`touch Y` 'q'.bed", unsorted, by_version, false},
        {"leading_dash", "-peaks.bed", unsorted, by_version, false},
        {"panel_ids", "panel.bed", "GENE1|amplicon_1\t1\t50\n", "GENE1|amplicon_1\t1\t50\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.path, c.content);
        new_log();
        prepare_predefined_peaks(c.path, kReference);
        EXPECT_EQ(prepared(), c.expected);
        EXPECT_TRUE(exists("predefined_ATAC_Peaks.bed.gz.tbi"));
        const std::string log = new_log();
        EXPECT_NE(log.find("check that predefined peaks BED file is sorted..."), std::string::npos);
        EXPECT_EQ(log.find("sort and bgzip predefined peaks BED file...") == std::string::npos, c.sorted) << log;
    }
    EXPECT_FALSE(exists("X"));
    EXPECT_FALSE(exists("Y"));
    EXPECT_FALSE(exists("provided_predefined_Peaks.bed"));

    support::shell::shell_command_log_stderr("bgzip -c u.bed > packed.bed.gz");
    prepare_predefined_peaks("packed.bed.gz", kReference);
    EXPECT_EQ(read("provided_predefined_Peaks.bed"), unsorted);
    EXPECT_EQ(prepared(), by_version);
}

TEST_F(Peaks, UnknownSequencesAndMissingFilesFail) {
    write("un.bed", "chr1\t1\t5\nchrUn\t1\t5\n");
    try {
        prepare_predefined_peaks("un.bed", kReference);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Predefined peaks file has seqnames not in reference archive: {'chrUn'} !");
    }
    EXPECT_TRUE(exists("predefined_ATAC_Peaks.bed.gz"));
    EXPECT_TRUE(exists("predefined_ATAC_Peaks.bed.gz.tbi"));

    EXPECT_THROW(prepare_predefined_peaks("missing.bed", kReference), support::shell::CalledProcessError);
    EXPECT_THROW(prepare_predefined_peaks("missing.bed.gz", kReference), support::shell::CalledProcessError);
}

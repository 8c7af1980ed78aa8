/*
 * Tests prepare_predefined_peaks, which takes a BED file, plain or bgzipped, checks its rows and
 * sequence names against a set of reference names, and sorts it when needed. It publishes
 * predefined_ATAC_Peaks.bed.gz with its .tbi index in the working folder. prepared() reads the
 * published file back as text, and left_in_folder() shows that a failed call leaves nothing
 * behind.
 */
#include "FreshFolder.h"
#include "genomegate/Genomegate.h"
#include "support/GzipLines.h"
#include "support/Shell.h"

using namespace genomegate;

namespace {

class Peaks : public FreshFolder {
protected:
    // Reads the published peaks back through LineReader, one newline per line, so they compare
    // against plain BED text.
    std::string prepared() {
        std::string text, line;
        support::LineReader lines("predefined_ATAC_Peaks.bed.gz");
        while (lines.next(line)) text += line + "\n";
        return text;
    }
    // The names in the working folder, sorted.
    static std::vector<std::string> left_in_folder() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(".")) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The names peaks may use. The panel style name with a bar is accepted like a chromosome, while
// chrUn, absent here, makes a file fail.
const std::set<std::string> kReference = {"chr1", "chr2", "chr10", "GENE1|amplicon_1"};

}  // namespace

TEST_F(Peaks, SortsCompressesAndIndexesTheGivenPeaks) {
    const std::string unsorted = "chr10\t5\t9\tb\nchr2\t7\t9\tx\nchr10\t5\t9\ta\nchr2\t10\t11\ty\nchr1\t100\t200\tz\n";
    // The expected order compares names by their numbers (chr2 before chr10) and starts
    // numerically (7 before 10). It keeps the two equal chr10 rows in input order, b before a.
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
        // Drops earlier log text so that the checks below see only this call.
        new_log();
        prepare_predefined_peaks(c.path, kReference);
        EXPECT_EQ(prepared(), c.expected);
        EXPECT_TRUE(exists("predefined_ATAC_Peaks.bed.gz.tbi"));
        const std::string log = new_log();
        EXPECT_NE(log.find("check that predefined peaks BED file is sorted..."), std::string::npos);
        // The sort message must appear exactly when the input was not already sorted.
        EXPECT_EQ(log.find("sort and bgzip predefined peaks BED file...") == std::string::npos, c.sorted) << log;
    }
    // One path holds shell substitutions; X and Y never appearing shows that the path was not run
    // through a shell.
    EXPECT_FALSE(exists("X"));
    EXPECT_FALSE(exists("Y"));
    EXPECT_FALSE(exists("provided_predefined_Peaks.bed"));

    support::shell::shell_command_log_stderr("bgzip -c u.bed > packed.bed.gz");
    // A bgzipped input leaves its unpacked copy, provided_predefined_Peaks.bed, unsorted beside
    // the sorted result, while a plain input leaves no such copy.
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
    // Peaks that failed a check are not published, nor their index, nor any temporary.
    EXPECT_EQ(left_in_folder(), (std::vector<std::string>{"un.bed"}));

    for (const char* missing : {"missing.bed", "missing.bed.gz"}) {
        try {
            prepare_predefined_peaks(missing, kReference);
            ADD_FAILURE() << "no error for " << missing;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
        }
    }
}

// A malformed row is refused with the file and line before anything is written.
TEST_F(Peaks, MalformedRowsAreRefusedWithTheirLine) {
    const struct {
        const char* row;
        std::string why;
    } cases[] = {
        {"chr1\t5", "it holds 2 fields"},
        {"chr1 5 10", "it holds 1 field)"},
        {"chr1\tx\t10", "start 'x' is not a whole number of at least 0"},
        {"chr1\t-5\t10", "start '-5' is not a whole number"},
        {"chr1\t5\t1e3", "end '1e3' is not a whole number"},
        {"chr1\t5\t", "end '' is not a whole number"},
        {"\t5\t10", "no sequence name"},
        {"chr1\t50\t10\tname", "start 50 lies beyond end 10"},
        {"chr1\t5\t2000000000", "end 2000000000 lies beyond 536870912, the largest position that the tabix index"},
        {"chr1\t5\t536870913", "end 536870913 lies beyond 536870912"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        for (const bool packed : {false, true}) {
            write("bad.bed", "track name=peaks\n#comment\nchr1\t1\t5\n" + std::string(c.row) + "\nchr2\t1\t5\n");
            std::string path = "bad.bed";
            if (packed) {
                support::shell::shell_command_log_stderr("bgzip -f bad.bed");
                path = "bad.bed.gz";
            }
            try {
                prepare_predefined_peaks(path, kReference);
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& e) {
                const std::string message = e.what();
                // rfind from position 0 checks that the message starts with the path and line.
                EXPECT_EQ(message.rfind(path + ", line 4: not a peak row (", 0), 0u) << message;
                EXPECT_NE(message.find(c.why), std::string::npos) << message;
            }
            EXPECT_EQ(left_in_folder(), (std::vector<std::string>{path}));
            std::filesystem::remove(path);
        }
    }
}

// The peaks are published only with their index: when the index cannot take its name (a folder
// holds it), the peaks renamed before it are taken back.
TEST_F(Peaks, PeaksWhoseIndexCannotBePublishedAreTakenBack) {
    // A folder holding a file takes the index's name, so the index cannot be renamed into place;
    // the listing then shows that no predefined_ATAC_Peaks.bed.gz is left.
    write("p.bed", "chr1\t100\t200\tz\n");
    write("predefined_ATAC_Peaks.bed.gz.tbi/a file", "in the way\n");
    EXPECT_THROW(prepare_predefined_peaks("p.bed", kReference), std::runtime_error);
    EXPECT_EQ(left_in_folder(), (std::vector<std::string>{"p.bed", "predefined_ATAC_Peaks.bed.gz.tbi"}));
}

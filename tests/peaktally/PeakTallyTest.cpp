// The per-cell table of an ATAC run: counting against peaks, refusals, the command, and the table
// of a simulated library against its truth, down to the cells that nucleisift calls from it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "../common/ProgramRun.h"
#include "ScratchFolder.h"
#include "SimulateAtac.h"
#include "nucleisift/Nucleisift.h"
#include "peaktally/PeakTally.h"
#include "support/Files.h"

namespace {

using namespace peaktally;

// Every input and output of these tests is named through scratch_path under "peaktally".
std::string path_of(const std::string& name) { return scratch_path("peaktally", name); }

// Writing to a name already used replaces that file, so repeated calls with "f.tsv" or "bad.txt"
// each start from fresh text.
std::string write(const std::string& name, const std::string& text) {
    const std::string path = path_of(name);
    support::write_text_file(path, text);
    return path;
}

// Maps each label to (fragments, sites in peaks); both input files are rewritten on every call, so
// results never mix between calls.
std::map<std::string, std::pair<std::int64_t, std::int64_t>> counted(const std::string& peaks,
                                                                     const std::string& fragments) {
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> out;
    for (const CellCounts& cell : count_cells(write("f.tsv", fragments), read_peaks(write("p.bed", peaks))))
        out[cell.label] = {cell.fragments, cell.sites_in_peaks};
    return out;
}

// Sites are a fragment's first base (start) and last base (end - 1). With merged peaks [100, 300),
// [1000, 1001) and chr2 [0, 10): chr1 100-300 has sites 100 and 299, both inside, so 2; 100-301
// has 300 outside, so 1; 50-400 has 50 and 399, so 0; 900-1001 has 1000 inside, so 1.
TEST(PeakTally, CountsBothSitesOfEveryFragmentAgainstMergedPeaks) {
    // Peaks [100, 200) and [150, 300) merge into [100, 300); [1000, 1001) holds one base.
    const std::string peaks = "chr1\t150\t300\tp2\nchr1\t100\t200\tp1\n#comment\nchr1\t1000\t1001\nchr2\t0\t10\n";
    const struct {
        const char* what;
        const char* fragment;
        std::int64_t sites;
    } cases[] = {
        {"both sites inside", "chr1\t100\t300", 2},
        {"first base at a peak's start, last base one past its end", "chr1\t100\t301", 1},
        {"last base at a peak's last base", "chr1\t50\t300", 1},
        {"first base just before a peak", "chr1\t99\t150", 1},
        {"both outside, spanning a peak", "chr1\t50\t400", 0},
        {"one-base peak hit by the last base", "chr1\t900\t1001", 1},
        {"contig without peaks", "chr3\t100\t300", 0},
        {"same coordinates on another contig", "chr2\t0\t10", 2},
    };
    for (const auto& c : cases) {
        // Every case gives the fragment a count of 3 in the fifth column, yet it must count as one
        // fragment.
        const auto cells = counted(peaks, std::string(c.fragment) + "\tL\t3\n");
        ASSERT_EQ(cells.size(), 1u) << c.what;
        EXPECT_EQ(cells.at("L"), std::make_pair(std::int64_t{1}, c.sites)) << c.what;
    }
    // Rows of one label add up; a fragment's read pairs count once.
    const auto cells = counted(peaks, "chr1\t100\t300\tB\t7\nchr1\t50\t400\tA\t1\nchr1\t120\t180\tB\t1\n");
    EXPECT_EQ(cells.at("B"), std::make_pair(std::int64_t{2}, std::int64_t{4}));
    EXPECT_EQ(cells.at("A"), std::make_pair(std::int64_t{1}, std::int64_t{0}));
}

TEST(PeakTally, RefusesRowsItCannotReadNamingTheFileAndLine) {
    const struct {
        bool peaks;
        const char* text;
        const char* fragment;
    } cases[] = {
        {true, "chr1\t1\t5\nchr1 1 5\n", ":2: "},
        {true, "chr1\tx\t5\n", "start 'x' is not a whole number"},
        {true, "chr1\t-5\t5\n", "start -5 is negative"},
        {true, "chr1\t5\t5\n", "end 5 is not past start 5"},
        {true, "\t1\t5\n", "the contig is empty"},
        {false, "chr1\t1\t5\n", "found 3 field(s)"},
        {false, "chr1\t1\t5\t\t1\n", "the cell label is empty"},
        {false, "chr1\t1\t5x\tA\t1\n", "end '5x' is not a whole number"},
        {false, "chr1\t9\t5\tA\t1\n", "end 5 is not past start 9"},
    };
    for (const auto& c : cases) {
        const std::string bad = write("bad.txt", c.text);
        try {
            // Empty peaks are enough here because only the fragment rows are being parsed.
            if (c.peaks)
                read_peaks(bad);
            else
                count_cells(bad, Peaks{});
            // Reached only when no refusal was thrown.
            ADD_FAILURE() << c.text;
        } catch (const std::invalid_argument& error) {
            std::string message = error.what();
            // "<path>: line <n>: ..." names the file and the line.
            EXPECT_EQ(message.rfind(bad + ": line ", 0), 0u) << message;
            message.replace(message.find(": line "), 7, ":");
            EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
        }
    }
}

// Fragments are collapsed per contig, start, end and label: a row given twice is refused, naming
// both lines, whether the file is sorted (the repeat among the rows of one start) or not.
TEST(PeakTally, RefusesAFragmentRowGivenTwice) {
    const std::string rows =
        "chr1\t100\t300\tA\t2\nchr1\t100\t300\tB\t1\nchr1\t100\t350\tA\t1\nchr1\t120\t300\tA\t4\n"
        "chr2\t100\t300\tA\t1\n";
    std::string crowded;  // 40 labels with one fragment, then the fifth again
    for (int i = 1; i <= 40; ++i) crowded += "chr1\t100\t300\tL" + std::to_string(i) + "\t1\n";
    const struct {
        const char* what;
        std::string text;
        const char* refusal;  // empty: counted
    } cases[] = {
        {"many labels at one start", crowded + "chr1\t100\t300\tL5\t1\n",
         ":41: the fragment chr1:100-300 of cell label L5 repeats line 5"},
        {"many labels at one start, distinct", crowded + "chr1\t100\t301\tL5\t1\n", ""},
        {"distinct fragments and labels", rows, ""},
        {"unsorted, distinct", "chr2\t5\t9\tA\t1\n" + rows + "chr1\t5\t9\tA\t1\n", ""},
        {"repeat next to its row", "chr1\t100\t300\tA\t2\nchr1\t100\t300\tA\t2\n",
         ":2: the fragment chr1:100-300 "
         "of cell label A repeats line 1"},
        {"repeat among other labels of one start", rows + "chr2\t100\t300\tB\t1\nchr2\t100\t300\tA\t3\n",
         ":7: the fragment chr2:100-300 of cell label A repeats line 5"},
        {"repeat with another count, after a comment", "#c\n" + rows.substr(0, 17) + "#d\nchr1\t100\t300\tA\t9\n",
         ":4: the fragment chr1:100-300 of cell label A repeats line 2"},
        {"the file given twice (unsorted)", rows + rows,
         ":6: the fragment chr1:100-300 of cell label A repeats line 1"},
        {"a contig coming back", rows + "chr1\t900\t950\tA\t1\nchr1\t120\t300\tA\t1\n",
         ":7: the fragment chr1:120-300 of cell label A repeats line 4"},
    };
    for (const auto& c : cases) {
        const std::string path = write("repeat.tsv", c.text);
        try {
            count_cells(path, Peaks{});
            // Reached only when the rows were counted, which is correct only for cases that expect
            // no refusal.
            EXPECT_STREQ(c.refusal, "") << c.what;
        } catch (const std::invalid_argument& error) {
            std::string message = error.what();
            EXPECT_EQ(message.rfind(path + ": line ", 0), 0u) << c.what << ": " << message;
            message.replace(message.find(": line "), 7, ":");
            // A refusal in a case expecting a table is a failure, reported with its message.
            EXPECT_NE(std::string(c.refusal), "") << c.what << ": " << message;
            EXPECT_NE(message.find(c.refusal), std::string::npos) << c.what << ": " << message;
        }
    }
}

// The fragments file given as the peaks (every site would lie in a peak) is refused, by name or as a
// copy; real peak files are read, whatever their columns.
TEST(PeakTally, RefusesTheFragmentsAsPeaks) {
    const std::string fragments = write("frag.tsv", "#x\nchr1\t100\t300\tAACG\t2\nchr1\t150\t300\tAACG\t1\n");
    // The same path given for fragments and peaks is refused.
    EXPECT_THROW(tally_cells(fragments, fragments), std::invalid_argument);
    const std::string copy = write("copy.tsv", support::read_text_file(fragments));
    // gzip -f replaces copy.tsv with copy.tsv.gz, so the copy differs from the fragments both in
    // name and in compression.
    ASSERT_EQ(std::system(("gzip -f '" + copy + "'").c_str()), 0);
    try {
        tally_cells(fragments, copy + ".gz");
        ADD_FAILURE() << "a compressed copy was taken as peaks";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(
            std::string(error.what())
                .rfind(copy + ".gz: line 2: the peaks begin with the first fragment of " + fragments + " (line 2)", 0),
            0u)
            << error.what();
    }
    // Accepted peak files include a row with the first fragment's five fields plus a sixth column
    // after a track line, and an empty file, which gives no sites.
    const char* peaks[] = {
        "chr1\t100\t300\n",
        "chr1\t100\t300\tpeak_1\t2\n",
        "chr1\t100\t300\tR_peak_1\t86\t.\t6.1\t10.9\t8.6\t120\n",
        "track name=p\nchr1\t100\t300\tAACG\t2\t+\n",
        "",
    };
    for (const char* text : peaks) {
        const Tally tally = tally_cells(fragments, write("peaks.bed", text));
        ASSERT_EQ(tally.cells.size(), 1u) << text;
        EXPECT_EQ(tally.cells[0].fragments, 2) << text;
        // Peak [100, 300) holds sites 100 and 299 of the first fragment and 150 and 299 of the
        // second, so 4.
        EXPECT_EQ(tally.cells[0].sites_in_peaks, *text == '\0' ? 0 : 4) << text;
    }
}

TEST(PeakTally, TheTableHasTheColumnsNucleisiftReads) {
    const std::string table = path_of("R_ATAC_Cell_Table.csv");
    // The columns are label, sites in peaks, fraction and fragments, in the order the cells are
    // given. The fraction is sites over two per fragment: C2 gives 3 / (2 × 10) = 0.15.
    write_cell_table({{"C2", 10, 3}, {"C1", 3, 0}}, table);
    EXPECT_EQ(support::read_text_file(table), "C2,3,0.15,10\nC1,0,0.0,3\n");
    nucleisift::CellTable read = nucleisift::read_cell_table(table);
    EXPECT_EQ(read.labels, (std::vector<std::string>{"C2", "C1"}));
    EXPECT_EQ(read.fraction_transposase_sites_in_peaks[0], 0.15f);
    EXPECT_EQ(read.fragments[0], 10);

    // A label holding a comma is refused, and so is a fragment count of 2^31.
    EXPECT_THROW(write_cell_table({{"C,2", 1, 0}}, table), std::invalid_argument);
    EXPECT_THROW(write_cell_table({{"C3", std::int64_t{1} << 31, 0}}, table), std::invalid_argument);
    // Neither refused write touched the table already written, and no ".tmp" file is left in its
    // folder.
    EXPECT_EQ(support::read_text_file(table), "C2,3,0.15,10\nC1,0,0.0,3\n") << "the earlier table stays whole";
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(table).parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

int run_command(const std::string& folder, const std::string& arguments) {
    // PEAKTALLY_PROGRAM is a string literal joined to the surrounding literals at compile time.
    // Standard error goes to err.txt inside the folder.
    const std::string line = "cd '" + folder + "' && '" PEAKTALLY_PROGRAM "' " + arguments + " 2>err.txt";
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PeakTally, CommandReadsCompressedFilesAndWritesNothingOnFailure) {
    const std::filesystem::path folder = path_of("command");
    std::filesystem::create_directories(folder);
    support::write_text_file((folder / "f.tsv").string(), "chr1\t100\t300\tB\t7\nchr1\t50\t400\tA\t1\n");
    support::write_text_file((folder / "p.bed").string(), "chr1\t100\t300\n");
    // gzip and bgzip replace the plain files, so only the .gz names exist afterwards.
    ASSERT_EQ(std::system(("cd '" + folder.string() + "' && gzip f.tsv && bgzip p.bed").c_str()), 0);
    ASSERT_EQ(run_command(folder.string(), "--fragments f.tsv.gz --peaks p.bed.gz --run-name R"), 0)
        << support::read_text_file((folder / "err.txt").string());
    // Rows come out ordered A before B. B's 100-300 has both sites in [100, 300), so 2 sites and a
    // fraction of 2 / 2 = 1.0.
    EXPECT_EQ(support::read_text_file((folder / "R_ATAC_Cell_Table.csv").string()), "A,0,0.0,1\nB,2,1.0,1\n");

    support::write_text_file((folder / "bad.bed").string(), "chr1\t300\t100\n");
    // A refused input exits 1 and names the file and line. A missing --fragments exits 2. A run
    // name with "../" is refused.
    EXPECT_EQ(run_command(folder.string(), "--fragments f.tsv.gz --peaks bad.bed --run-name S"), 1);
    EXPECT_NE(support::read_text_file((folder / "err.txt").string()).find("bad.bed: line 1"), std::string::npos);
    EXPECT_EQ(run_command(folder.string(), "--fragments missing.tsv --peaks p.bed.gz --run-name S"), 1);
    EXPECT_EQ(run_command(folder.string(), "--fragments f.tsv.gz --peaks p.bed.gz --run-name ../S"), 1);
    EXPECT_EQ(run_command(folder.string(), "--peaks p.bed.gz --run-name S"), 2);
    EXPECT_EQ(run_command(folder.string(), "--fragments f.tsv.gz --peaks f.tsv.gz --run-name S"), 1);
    EXPECT_NE(support::read_text_file((folder / "err.txt").string()).find("f.tsv.gz: line 1: the peaks begin"),
              std::string::npos);
    // None of the failed runs named S left a table.
    EXPECT_FALSE(std::filesystem::exists(folder / "S_ATAC_Cell_Table.csv"));
}

// Each input as a file, compressed or not, and through a pipe (a process substitution, a FIFO,
// standard input), which gives its rows once: the table is the files' table, or a refusal that says
// why and leaves no table.
TEST(PeakTally, InputsThroughPipesGiveTheTableOfTheFilesOrARefusal) {
    const std::filesystem::path folder = path_of("pipes");
    std::filesystem::create_directories(folder);
    // Sorted rows of 12 labels on two contigs, some sites in peaks; the unsorted file holds the same
    // rows with one row of chr1 moved after chr2.
    std::string sorted, unsorted, moved;
    for (int i = 0; i < 300; ++i) {
        const std::string row = std::string(i < 200 ? "chr1" : "chr2") + "\t" + std::to_string(100 + 37 * (i % 200)) +
                                "\t" + std::to_string(400 + 37 * (i % 200)) + "\tL" + std::to_string(i % 12) + "\t1\n";
        sorted += row;
        (i == 5 ? moved : unsorted) += row;
    }
    support::write_text_file((folder / "f.tsv").string(), "#fragments\n" + sorted);
    support::write_text_file((folder / "u.tsv").string(), unsorted + moved);
    support::write_text_file((folder / "p.bed").string(),
                             "track name=p\nchr1\t1000\t3000\tpeak_1\t40\nchr2\t0\t500\tpeak_2\t9\n");
    // -k keeps the plain files beside the compressed ones.
    ASSERT_EQ(std::system(("cd '" + folder.string() + "' && gzip -k f.tsv u.tsv && bgzip -k p.bed").c_str()), 0);
    // The reference table comes from the plain files; every piped or compressed case must
    // reproduce it byte for byte.
    const Tally files = tally_cells((folder / "f.tsv").string(), (folder / "p.bed").string());
    ASSERT_EQ(files.cells.size(), 12u);
    ASSERT_GT(files.cells[0].sites_in_peaks, 0);
    write_cell_table(files.cells, (folder / "files.csv").string());
    const std::string table = support::read_text_file((folder / "files.csv").string());

    // An unsorted regular file, even one given as /dev/stdin redirected from a file, gives the
    // table. Unsorted rows through a true pipe or FIFO are refused, as are peaks read from the
    // same stream as the fragments.
    const struct {
        const char* command;  // the program with --run-name R
        const char* refusal;  // empty: the files' table
    } cases[] = {
        {"peaktally --fragments f.tsv.gz --peaks p.bed", ""},
        {"peaktally --fragments <(cat f.tsv) --peaks p.bed", ""},
        {"peaktally --fragments <(zcat f.tsv.gz) --peaks <(cat p.bed.gz)", ""},
        {"peaktally --fragments <(cat f.tsv.gz) --peaks <(zcat p.bed.gz)", ""},
        {"mkfifo ff; cat f.tsv.gz > ff & peaktally --fragments ff --peaks p.bed", ""},
        {"mkfifo ff pf; cat f.tsv > ff & cat p.bed > pf & peaktally --fragments ff --peaks pf", ""},
        {"cat f.tsv | peaktally --fragments /dev/stdin --peaks p.bed.gz", ""},
        {"cat p.bed.gz | peaktally --fragments f.tsv --peaks /dev/stdin", ""},
        {"peaktally --fragments u.tsv --peaks p.bed", ""},
        {"peaktally --fragments /dev/stdin --peaks p.bed < u.tsv.gz", ""},
        {"peaktally --fragments <(cat u.tsv) --peaks p.bed",
         ": line 300: the fragments are not sorted by contig and start, and /dev/fd/"},
        {"cat u.tsv.gz | peaktally --fragments /dev/stdin --peaks p.bed",
         "/dev/stdin is not a regular file (a pipe?), which cannot be read a second time"},
        {"mkfifo ff; cat u.tsv > ff & peaktally --fragments ff --peaks p.bed",
         "ff: line 300: the fragments are not sorted by contig and start"},
        {"cat f.tsv | peaktally --fragments /dev/stdin --peaks /dev/stdin",
         "/dev/stdin: the peaks are the same stream as the fragments /dev/stdin"},
        {"peaktally --fragments f.tsv --peaks <(cat f.tsv.gz)",
         ": line 2: the peaks begin with the first fragment of f.tsv"},
    };
    for (const auto& c : cases) {
        // Leftovers from the previous case are removed, so a refusal cannot be masked by an old
        // table and mkfifo can make ff and pf again.
        std::filesystem::remove(folder / "R_ATAC_Cell_Table.csv");
        std::filesystem::remove(folder / "ff");
        std::filesystem::remove(folder / "pf");
        // The peaktally function adds --run-name R and a 120-second timeout. After the command,
        // the script kills background writers that may still be blocked on a FIFO the program
        // never read, then exits with the program's status; 9 means the cd failed.
        const std::string script = "cd '" + folder.string() +
                                   "' || exit 9; peaktally() { timeout 120 '" PEAKTALLY_PROGRAM
                                   "' --run-name R \"$@\"; }; " +
                                   c.command + "; status=$?; kill $(jobs -p) 2>/dev/null; exit $status";
        const ProgramRun run = runProgramCapturing({"bash", "-c", script}, folder / "out.txt", folder / "err.txt");
        const std::filesystem::path written = folder / "R_ATAC_Cell_Table.csv";
        if (*c.refusal == '\0') {
            EXPECT_EQ(run.status, 0) << c.command << "\n" << run.err;
            // A missing table is compared as empty text, so the failure shows the expected table.
            EXPECT_EQ(std::filesystem::exists(written) ? support::read_text_file(written.string()) : "", table)
                << c.command;
        } else {
            EXPECT_EQ(run.status, 1) << c.command << "\n" << run.err;
            EXPECT_NE(run.err.find(c.refusal), std::string::npos) << c.command << "\n" << run.err;
            EXPECT_FALSE(std::filesystem::exists(written)) << c.command;
        }
    }
}

// A simulated library's table, counted against its open regions, is its truth; and nucleisift
// calls the planted cells from it, with the fixed FRiP threshold.
TEST(PeakTally, SimulatedPopulationGivesItsTruthAndItsCells) {
    simulate::AtacSpec spec;
    // A fixed seed makes the simulated library, and therefore its truth, the same on every run.
    spec.seed = 20261214;
    spec.sequences = false;
    spec.contigLengths = {1200000, 800000};
    spec.regions = 200;
    spec.fragmentsPerRegion = 0;
    spec.backgroundFragments = 0;
    spec.population = {.cells = 150, .cellFragments = 300, .background = 1500, .debris = 30};
    const simulate::AtacTruth truth = simulate::simulateAtac(spec);
    const std::filesystem::path folder = path_of("population");
    std::filesystem::create_directories(folder);
    simulate::writeAtacTruth(truth, folder);

    const std::vector<CellCounts> cells =
        count_cells((folder / "fragments.tsv").string(), read_peaks((folder / "regions.bed").string()));
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> expected;
    std::set<std::string> planted;
    std::ifstream labels(folder / "labels_truth.tsv");
    std::string line;
    // The first line of labels_truth.tsv is a header. Each later line gives the cell, its role,
    // its fragments and its sites in regions.
    std::getline(labels, line);
    while (std::getline(labels, line)) {
        std::istringstream fields(line);
        std::string cell, role;
        std::int64_t fragments = 0, sites = 0;
        fields >> cell >> role >> fragments >> sites;
        // Labels with no fragments are left out, because found holds only the labels that
        // count_cells returned.
        if (fragments > 0) expected[cell] = {fragments, sites};
        if (role == "cell") planted.insert(cell);
    }
    // Matches spec.population.cells.
    ASSERT_EQ(planted.size(), 150u);
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> found;
    for (const CellCounts& cell : cells) found[cell.label] = {cell.fragments, cell.sites_in_peaks};
    EXPECT_EQ(found, expected);

    write_cell_table(cells, (folder / "table.csv").string());
    nucleisift::CellTable table = nucleisift::read_cell_table((folder / "table.csv").string());
    nucleisift::sort_by_sites_in_peaks(table);
    nucleisift::Seams seams;
    // The draw seam is replaced with a no-op, so no figure is drawn.
    seams.draw = [](plot::Figure, const std::string&) {};
    const std::vector<std::string> called =
        nucleisift::call_cells(table, false, std::nullopt, "sim", std::nullopt, (folder / "calls").string(), seams);
    std::size_t hits = 0;
    for (const std::string& label : called) hits += planted.count(label);
    // At least 99% of the planted cells must be called.
    EXPECT_GE(static_cast<double>(hits) / planted.size(), 0.99) << called.size() << " called";
    // At least 99% of the called labels must be planted cells; the max with 1 avoids dividing by
    // zero when nothing is called.
    EXPECT_GE(static_cast<double>(hits) / std::max<std::size_t>(called.size(), 1), 0.99) << called.size() << " called";
}

}  // namespace

/*
 * Tests the depthgauge program and the putative-cell reader it uses. The fixture runs the program
 * in a temporary folder with six arguments: comma-separated valid-read files, comma-separated
 * corrected-molecule files, a putative-cells JSON, comma-separated library types, an output path
 * and a thread count. The tests cover the usage error, how the "Filtered" member is read, the exit
 * status and error line for inputs that cannot be opened, are piped, are damaged or cannot be
 * written, the table for empty lists, and a generated run that must match a reference table for
 * every thread count.
 */
#include <gtest/gtest.h>

#include "Depthgauge.h"
#include "DepthgaugeReference.h"
#include "PutativeCells.h"
#include "SimulateTables.h"
#include "TestSupport.h"

namespace {

using namespace metrics_test;

// The output table starts with these six tab-separated columns.
const std::string HEADER =
    "biop_type\tds_frac\tmean_reads_per_cell\tmean_reads_per_cell_putative\tsequencing_saturation\t"
    "median_bioproducts_per_cell\n";

struct DepthgaugeProgram : ::testing::Test {
    TempFolder folder;

    ProgramRun run(const std::string& valid, const std::string& corrected, const std::string& json,
                   const std::string& types, const std::string& output, const std::string& threads = "2") {
        return runProgram({programPath("depthgauge"), valid, corrected, json, types, output, threads}, folder.path);
    }
    ProgramRun runWithCells(const std::string& cellsJson, const std::string& valid = "") {
        writeFile(folder.path / "cells.json", cellsJson);
        // When no valid file is named, the missing none.csv is passed. The JSON cases still expect
        // status 255 and the JSON message, so the JSON must fail before the input files are
        // opened.
        return run(valid.empty() ? folder.file("none.csv") : valid, "", folder.file("cells.json"), "mRNA",
                   folder.file("out.tsv"));
    }
};

TEST_F(DepthgaugeProgram, WrongArgumentCountPrintsUsage) {
    // The program takes six arguments. Zero, five and seven must each print the usage and exit
    // with 255.
    for (size_t count : {0, 5, 7}) {
        std::vector<std::string> argv{programPath("depthgauge")};
        for (size_t i = 0; i < count; ++i) argv.push_back("x");
        const ProgramRun result = runProgram(argv, folder.path);
        EXPECT_EQ(result.status, 255) << count;
        EXPECT_NE(result.err.find("Run as: depthgauge"), std::string::npos);
    }
}

TEST(PutativeCells, ShapesOfTheFilteredMember) {
    struct Case {
        const char* json;
        std::vector<std::pair<std::string, uint32_t>> slots;
    };
    // Labels map to slots in the order they first appear, and numbers become text. An object's
    // values are taken in key order, so "a" (9) gets slot 0. A repeated label keeps its first
    // slot, and the next new label takes the next free slot.
    const Case cases[] = {
        {R"({"Filtered": [101, "205"]})", {{"101", 0}, {"205", 1}}},
        {R"({"Filtered": {"b": 7, "a": 9}})", {{"9", 0}, {"7", 1}}},
        {R"({"Filtered": [5, "7", 5, 9]})", {{"5", 0}, {"7", 1}, {"9", 2}}},  // repeats keep their first slot
        {R"({"Filtered": []})", {}},
    };
    for (const Case& c : cases) {
        JsonValue document;
        document.parse(c.json);
        const PutativeCells cells = buildPutativeCells(document);
        EXPECT_EQ(cells.size(), c.slots.size()) << c.json;
        for (const auto& [label, slot] : c.slots) EXPECT_EQ(cells.at(label), slot) << c.json;
    }
}

TEST_F(DepthgaugeProgram, UnusablePutativeCellFilesEndWith255) {
    struct Case {
        const char* json;
        const char* message;
    };
    // The cases cover a null document, a top-level array, a string in place of the list, and text
    // that is not JSON.
    const Case cases[] = {
        {"null", "Failed to parse putative cells json: Cannot create const iterator for non-iterable type: undefined"},
        {"[1, 2]",
         "Failed to parse putative cells json: Cannot access member key ( Filtered ) from non-object type: array"},
        {R"({"Filtered": "12"})",
         "Failed to parse putative cells json: Cannot create const iterator for non-iterable type: string"},
        {"{not json", "Failed to load the putative cells json file: "},
    };
    for (const Case& c : cases) {
        const ProgramRun result = runWithCells(c.json);
        EXPECT_EQ(result.status, 255) << c.json;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(folder.path / "out.tsv"));
    }
}

// An input that cannot be opened, missing ones included, ends the run before any work, naming the
// file and the cause; an earlier table under the output name stays as it was.
TEST_F(DepthgaugeProgram, InputsThatCannotBeOpenedFailBeforeAnyWork) {
    writeFile(folder.path / "cells.json", "{\"Filtered\": [1]}");
    writeFile(folder.path / "good.csv", "1,ACGT,G1,\n");
    writeFile(folder.path / "mols.csv", "1,G1,ACGT,ACGT\n");
    // dangling.csv is a link to a file that does not exist.
    fs::create_symlink(folder.path / "gone.csv", folder.path / "dangling.csv");
    struct Case {
        std::string valid;
        std::string corrected;
        std::string message;
    };
    const std::string good = folder.file("good.csv");
    const std::string mols = folder.file("mols.csv");
    // The cases are, in turn: a missing valid file, a missing file second in the list, a missing
    // corrected file, a dangling link, a path that runs through a regular file, a directory given
    // as input, and an empty name between two commas.
    const Case cases[] = {
        {folder.file("none.csv"), mols, folder.file("none.csv") + ": Failed to open for reading: No such file"},
        {good + "," + folder.file("none.csv"), mols,
         folder.file("none.csv") + ": Failed to open for reading: No such file"},
        {good, folder.file("none.csv"), folder.file("none.csv") + ": Failed to open for reading: No such file"},
        {good, mols + "," + folder.file("dangling.csv"),
         folder.file("dangling.csv") + ": Failed to open for reading: No such file"},
        {good + "/part.csv", mols, good + "/part.csv: Failed to open for reading: Not a directory"},
        {good, folder.path.string(), folder.path.string() + ": Failed to open for reading: Is a directory"},
        {good + ",," + good, mols, "An input file name is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.valid + " " + c.corrected);
        // The earlier table is rewritten before each run, so every case must leave it as it was.
        writeFile(folder.path / "out.tsv", "earlier table\n");
        const ProgramRun result = run(c.valid, c.corrected, folder.file("cells.json"), "mRNA", folder.file("out.tsv"));
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("ERROR    " + c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("Built corrected mols table"), std::string::npos) << result.err;
        EXPECT_EQ(readFile(folder.path / "out.tsv"), "earlier table\n");
        // The five files written above plus the two logs make 7 entries, so no output or temporary
        // file may remain.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()),
                  7);  // with the run's two logs
    }
}

// An input given through a pipe gives the table it gives as a file (the corrected molecules, read once), or is
// refused before any work (the valid reads, read once for each sampled fraction and library type).
TEST_F(DepthgaugeProgram, PipedInputsGiveTheTableOfFilesOrAreRefused) {
    writeFile(folder.path / "cells.json", "{\"Filtered\": [1, 2]}");
    std::string valid, mols;
    for (int cell = 1; cell <= 2; ++cell)
        for (int umi = 0; umi < 40; ++umi) {
            // The code is a 5-letter UMI built from the base-4 digits of umi. Each UMI gets 1 to 3
            // valid reads (umi % 3 + 1) and one molecule line.
            const std::string code = std::string(1, "ACGT"[umi % 4]) + std::string(1, "ACGT"[umi / 4 % 4]) + "GT" +
                                     std::string(1, "ACGT"[umi / 16]);
            const std::string gene = "G" + std::to_string(umi % 7);
            for (int read = 0; read <= umi % 3; ++read) valid += std::to_string(cell) + "," + code + "," + gene + ",\n";
            mols += std::to_string(cell) + "," + gene + "," + code + "," + code + "\n";
        }
    writeFile(folder.path / "valid.csv", valid);
    writeFile(folder.path / "mols.csv", mols);
    // bash runs the command so that the <(...) form hands the program a /dev/fd path, which is a
    // pipe.
    const auto depthgauge = [this](const std::string& validArgument, const std::string& molsArgument) {
        return runProgram({"bash", "-c",
                           "cd " + folder.path.string() + " && exec " + programPath("depthgauge") + " " +
                               validArgument + " " + molsArgument + " cells.json mRNA out.tsv 1"},
                          folder.path);
    };
    ASSERT_EQ(depthgauge("valid.csv", "mols.csv").status, 0);
    const std::string table = readFile(folder.path / "out.tsv");
    // The 0.1 row must show nonzero reads, so comparing the piped run against this table is
    // meaningful.
    ASSERT_EQ(table.find("mRNA\t0.1\t0\t"), std::string::npos) << table;
    fs::remove(folder.path / "out.tsv");

    const ProgramRun piped = depthgauge("valid.csv", "<(cat mols.csv)");
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(readFile(folder.path / "out.tsv"), table);
    fs::remove(folder.path / "out.tsv");

    // The valid-read file is read once for each fraction and library type, so a pipe in that place
    // is refused before any work.
    const ProgramRun refused = depthgauge("<(cat valid.csv)", "mols.csv");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("ERROR    /dev/fd/"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(": Not a regular file (a pipe?): it is read more than once"), std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.err.find("Built corrected mols table"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(folder.path / "out.tsv"));
}

// Lists without files, or without library types, are no error: a table of zeros, or the header alone.
TEST_F(DepthgaugeProgram, EmptyListsGiveZerosOrTheHeaderAlone) {
    writeFile(folder.path / "cells.json", "{\"Filtered\": []}");
    const ProgramRun result = run("", "", folder.file("cells.json"), "mRNA", folder.file("out.tsv"));
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string table = readFile(folder.path / "out.tsv");
    EXPECT_EQ(table.substr(0, HEADER.size()), HEADER);
    // With no files and no cells, every row is zero, and the saturation is shown with four
    // decimals.
    EXPECT_NE(table.find("mRNA\t0.1\t0\t0\t0.0000\t0\n"), std::string::npos);
    EXPECT_NE(table.find("mRNA\t0.9\t0\t0\t0.0000\t0\n"), std::string::npos);
    EXPECT_NE(result.err.find("0 putative cells found"), std::string::npos);
    writeFile(folder.path / "cells.json", "{\"Filtered\": [1]}");
    // An empty list of library types gives no rows, so only the header is written.
    EXPECT_EQ(run("", "", folder.file("cells.json"), "", folder.file("empty.tsv")).status, 0);
    EXPECT_EQ(readFile(folder.path / "empty.tsv"), HEADER);
}

TEST_F(DepthgaugeProgram, UnreadableInputsAndOutputsAreFailures) {
    writeFile(folder.path / "cells.json", "{\"Filtered\": [1]}");
    writeFile(folder.path / "valid.csv.gz", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03garbage", 18));
    // The same unreadable file is given first as valid reads and then as corrected molecules. Both
    // runs must exit with 1 and leave no table.
    ProgramRun result = run(folder.file("valid.csv.gz"), "", folder.file("cells.json"), "mRNA", folder.file("out.tsv"));
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("ERROR    " + folder.file("valid.csv.gz")), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(folder.path / "out.tsv"));
    result = run("", folder.file("valid.csv.gz"), folder.file("cells.json"), "mRNA", folder.file("out.tsv"));
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(fs::exists(folder.path / "out.tsv"));
    result = run("", "", folder.file("cells.json"), "mRNA", folder.file("no/such/folder/out.tsv"));
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Cannot open output file: " + folder.file("no/such/folder/out.tsv") + " for writing"),
              std::string::npos);
    // Only cells.json, valid.csv.gz and the two logs remain in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 4);  // no stray temporaries
}

// A damaged or malformed input (as opposed to a missing one) fails naming the file and line, and
// leaves no output table.
TEST_F(DepthgaugeProgram, DamagedInputsFailNamingTheFileAndLine) {
    writeFile(folder.path / "cells.json", "{\"Filtered\": [1]}");
    std::string rows;
    for (int i = 0; i < 50000; ++i) rows += std::to_string(i) + ",ACGTACGT,GENE" + std::to_string(i % 9) + ",\n";
    writeGzip(folder.path / "whole.csv.gz", rows);
    const std::string packed = readFile(folder.path / "whole.csv.gz");
    // Cutting the gzip of 50000 rows in half makes the stream end before it is complete.
    writeFile(folder.path / "cut.csv.gz", packed.substr(0, packed.size() / 2));
    writeFile(folder.path / "binary.csv", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x01", 19));
    // 1,200,000 NUL bytes with no newline go past the 1MB line limit that the message names.
    writeFile(folder.path / "nul.csv", std::string(1200000, '\0'));
    writeGzip(folder.path / "short.csv.gz", "1,ACGT,G1,\n2,ACGT\n");
    writeFile(folder.path / "short_mols.csv", "1,G1,ACGT,ACGA\n\n1,G2,ACGT\n");
    struct Case {
        const char* valid;
        const char* corrected;
        const char* message;
    };
    const Case cases[] = {
        {"cut.csv.gz", "", "cut.csv.gz: Failed reading: "},
        {"binary.csv", "", "binary.csv: Failed reading: line 1: fewer than 4 comma-separated fields"},
        {"nul.csv", "", "nul.csv: Failed reading: line 1: no new line character within 1MB"},
        {"short.csv.gz", "", "short.csv.gz: Failed reading: line 2: fewer than 4 comma-separated fields"},
        {"whole.csv.gz", "short_mols.csv", "short_mols.csv: Failed reading: line 3: fewer than 4 comma-separated"},
        {"whole.csv.gz", "binary.csv", "binary.csv: Failed reading: line 1: fewer than 4 comma-separated fields"},
    };
    for (const Case& c : cases) {
        const std::string corrected = *c.corrected ? folder.file(c.corrected) : "";
        const ProgramRun result =
            run(folder.file(c.valid), corrected, folder.file("cells.json"), "mRNA,Epitag", folder.file("out.tsv"));
        EXPECT_EQ(result.status, 1) << c.valid << " " << c.corrected << "\n" << result.err;
        EXPECT_NE(result.err.find("ERROR    " + folder.path.string() + "/" + c.message), std::string::npos)
            << result.err;
        // No file with out.tsv in its name may remain, including any temporary file.
        for (const auto& entry : fs::directory_iterator(folder.path))
            EXPECT_EQ(entry.path().string().find("out.tsv"), std::string::npos) << entry.path();
    }
    // The intact table still runs.
    EXPECT_EQ(run(folder.file("whole.csv.gz"), "", folder.file("cells.json"), "mRNA", folder.file("out.tsv")).status,
              0);
}

// A whole run on generated gzip tables: the table of the plain restatement, for every thread count.
TEST_F(DepthgaugeProgram, GeneratedRunGivesTheExpectedTableForAnyThreadCount) {
    GeneratedRun generated(true);
    std::string valid;
    for (const std::string& path : generated.validFiles) valid += (valid.empty() ? "" : ",") + path;
    simulate::writePutativeCellsJson(generated.truth, folder.path / "cells.json");
    const std::string expected = generated.expectedTable({"mRNA", "Epitag"});
    // Thread counts written in hex, with a leading zero, as 0, or as a word must all give the same
    // table.
    for (const char* threads : {"1", "0x4", "010", "0", "none"}) {
        const ProgramRun result = run(valid, generated.folder.file("corrected.csv.gz"), folder.file("cells.json"),
                                      "mRNA,Epitag", folder.file("out.tsv"), threads);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(readFile(folder.path / "out.tsv"), expected) << threads;
    }
    // The 19 lines are the header plus nine sampled fractions for each of the two library types.
    EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 19);
    // Epitag rows come first, even though mRNA is listed first in the argument.
    EXPECT_EQ(expected.substr(HEADER.size(), 7), "Epitag\t");
}

}  // namespace

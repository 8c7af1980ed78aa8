/*
 * Tests the runreport library and its program. add_cell_summaries adds gzip per-cell summary parts
 * into a CellTally, one row per cell label and bioproduct. pick_cells keeps the labels at or above
 * a molecule floor, and putative_cells_json writes them. summarize_run joins the tally with the
 * sequencing metrics, quality and saturation files into a Dict, and summary_text renders that Dict
 * as text. The program's `cells` and `summary` commands run as child processes, and the checks
 * cover exit status, the message on standard error and whether an output exists after a refusal.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "../common/ProgramRun.h"
#include "runreport/Runreport.h"
#include "support/GzipLines.h"
#include "support/PyText.h"

namespace runreport {
namespace {

// Each string becomes one line of the gzip part, in the given order. Later tests call this again
// on the same path between cases and expect the part to hold only the new rows.
void write_summary(const std::string& path, const std::vector<std::string>& rows) {
    support::GzipWriter out(path);
    for (const std::string& row : rows) out.write_line(row);
    out.commit();
}

// The temporary stream is closed at the end of the statement, so the file is complete before the
// next line reads it.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Sections are headed by #Name#. The Combined_stats row of #Sequencing# gives 85 labelled and 65
// useful read pairs, and the #VDJ# section has a header and no rows.
const char* kSeqMetrics =
    "## run\n#Read_Filtering#\nNum_Reads_in_FASTQ,Library\n100,L1\n100,Combined_stats\n"
    "#Sequencing#\nTotal_Reads,Cellular_Reads,Pct_Cellular,Cellular_Reads_Aligned_Uniquely,"
    "Pct_Cellular_Reads_Aligned_Uniquely,Useful_Reads,Pct_Useful,Library\n"
    "90,80,88.89,70,77.78,60,66.67,L1\n95,85,89.47,75,78.95,65,68.42,Combined_stats\n#VDJ#\nTotal_Reads,Library\n";

// Of the two mRNA rows, the one at ds_frac 0.9 supplies the reported saturation: 81.2345 appears
// in the summary rounded to 81.23.
const char* kSaturation =
    "biop_type\tds_frac\tmean_reads_per_cell\tmean_reads_per_cell_putative\tsequencing_saturation\t"
    "median_bioproducts_per_cell\nmRNA\t0.1\t1\t1\t10.0000\t1\nmRNA\t0.9\t9\t9\t81.2345\t2\n";

// Two parts whose rows add up per cell; a label one molecule short of the floor is no cell.
TEST(Runreport, CellsAddUpOverPartsAndTheFloorIsInclusive) {
    TemporaryFolder dir("runreport");
    // Rows are label, bioproduct, then six counts, and the third field is reads. Cell 12 has GENE1
    // in part a and GENE2 in part b, so it gets 5 + 4 = 9 reads and 3 + 4 = 7 molecules.
    write_summary(dir.file("a.gz"), {"12,GENE1,5,3,3,4,3,3", "7,GENE1,2,0,0,2,2,2", "3,GENE2,9,0,0,9,9,9"});
    write_summary(dir.file("b.gz"), {"12,GENE2,4,0,0,4,4,4", "7,GENE3,1,0,0,1,0,0", "100,GENE3,20,0,0,9,10,10"});
    CellTally tally;
    add_cell_summaries({dir.file("a.gz"), dir.file("b.gz")}, tally);
    EXPECT_EQ(tally.at("12").reads, 9);
    EXPECT_EQ(tally.at("12").molecules, 7);
    EXPECT_EQ(tally.at("12").genes, 2);
    EXPECT_EQ(tally.at("7").genes, 1);  // a bioproduct without a corrected molecule is no gene of the cell
    // Molecules per label are 12:7, 7:2, 3:9 and 100:10. At floor 7 the labels come back in
    // numeric order (3, 12, 100), not in text order. At floor 10, label 3 with 9 molecules falls
    // out and label 100 with exactly 10 stays.
    EXPECT_EQ(pick_cells(tally, 7), (std::vector<std::string>{"3", "12", "100"}));
    EXPECT_EQ(pick_cells(tally, 10), (std::vector<std::string>{"100"}));
    // The labels are written as JSON numbers, not quoted strings.
    EXPECT_EQ(putative_cells_json(pick_cells(tally, 7)), "{\"Filtered\": [3, 12, 100]}");
}

// A bioproduct may reach two parts with other cells: nothing is counted twice, nothing refused.
TEST(Runreport, ABioproductInTwoPartsWithOtherCellsIsCounted) {
    TemporaryFolder dir("runreport");
    // Bioproduct G appears under cells 12 and 7 in part a and cell 8 in part b. No cell and
    // bioproduct pair repeats, so each row counts once: cell 12 gets 1 + 3 = 4 and cell 7 gets 2 +
    // 5 = 7.
    write_summary(dir.file("a.gz"), {"12,G,1,0,0,1,1,1", "7,G,2,0,0,2,2,2", "7,H,5,0,0,5,5,5"});
    write_summary(dir.file("b.gz"), {"8,G,4,0,0,4,4,4", "12,H,3,0,0,3,3,3"});
    CellTally tally;
    add_cell_summaries({dir.file("a.gz"), dir.file("b.gz")}, tally);
    EXPECT_EQ(tally.at("12").molecules, 4);
    EXPECT_EQ(tally.at("7").molecules, 7);
    EXPECT_EQ(tally.at("8").molecules, 4);
}

// A part in the order of its cells has a run of rows per cell and bioproduct: each bioproduct comes
// back once per cell, its earlier cells looked up without being gathered again (100,000 rows take
// a moment, not the minutes of a gathering per run); a row repeated at the end is still found.
TEST(Runreport, APartInTheOrderOfItsCellsIsReadInOnePassAndItsRepeatsFound) {
    TemporaryFolder dir("runreport");
    // 2000 cells of 50 rows each make 100,000 rows in cell order.
    constexpr int kCells = 2000, kGenes = 50;
    std::vector<std::string> rows;
    for (int cell = 1; cell <= kCells; ++cell)
        for (int gene = 0; gene < kGenes; ++gene)
            rows.push_back(std::to_string(cell) + ",G" + std::to_string(gene) + ",1,0,0,1,1,1");
    write_summary(dir.file("by_cell.gz"), rows);
    CellTally tally;
    add_cell_summaries({dir.file("by_cell.gz")}, tally);
    EXPECT_EQ(tally.size(), static_cast<std::size_t>(kCells));
    EXPECT_EQ(tally.at("7").molecules, kGenes);
    rows.push_back(rows[kGenes + 3]);
    write_summary(dir.file("again.gz"), rows);
    CellTally again;
    // Only std::invalid_argument is caught, so a refusal thrown as any other type fails the test
    // instead of passing it.
    try {
        add_cell_summaries({dir.file("again.gz")}, again);
        ADD_FAILURE() << "a repeated row is taken";
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find("holds cell 2 and bioproduct G3 twice (lines 54 and 100001)"),
                  std::string::npos)
            << error.what();
    }
}

TEST(Runreport, MalformedSummaryRowsNameFileAndLine) {
    TemporaryFolder dir("runreport");
    // Each row breaks one rule: only seven fields, a count that is not a number, a negative count,
    // an empty label, a label that is not digits, and a label alone.
    for (const std::string row : {"12,GENE1,5,3,3,4,3", "12,GENE1,5,3,3,4,x,3", "12,GENE1,5,3,3,4,-3,3",
                                  ",GENE1,5,3,3,4,3,3", "c1,GENE1,5,3,3,4,3,3", "12"}) {
        write_summary(dir.file("bad.gz"), {"1,G,1,1,1,1,1,1", row});
        CellTally tally;
        try {
            add_cell_summaries({dir.file("bad.gz")}, tally);
            ADD_FAILURE() << "accepted: " << row;
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(dir.file("bad.gz") + ", line 2"), std::string::npos)
                << error.what();
        }
    }
}

// A cell label is a cell index in its plain decimal form, one text for one cell: a label written otherwise (a leading
// zero, a minus zero) would be a second cell beside the plain one, in one part or in two, and is refused naming its
// part and line; no cell list is written.
TEST(Runreport, ACellLabelNotWrittenPlainlyIsRefusedNamingItsRow) {
    TemporaryFolder dir("runreport");
    // The test needs PROJECT_BIN_DIR set to the folder that holds the built runreport program.
    const std::string program = std::string(std::getenv("PROJECT_BIN_DIR")) + "/runreport";
    // The refused label is named by its own part and line in every case: when the plain form comes
    // first, when it comes later, and when it never appears, as with 00 beside 7.
    const struct {
        std::vector<std::string> first, second;  // the rows of each part; no second part when empty
        std::string refusal;                     // the part and line named
    } cases[] = {
        {{"10044748,G1,5,0,5,5,5,5", "010044748,G2,5,0,5,5,5,5"}, {}, "a.gz, line 2"},
        {{"10044748,G1,5,0,5,5,5,5"}, {"010044748,G2,5,0,5,5,5,5"}, "b.gz, line 1"},
        {{"010044748,G1,5,0,5,5,5,5"}, {"10044748,G2,5,0,5,5,5,5"}, "a.gz, line 1"},
        {{"0,G1,5,0,5,5,5,5", "-0,G2,5,0,5,5,5,5"}, {}, "a.gz, line 2"},
        {{"7,G1,5,0,5,5,5,5"}, {"00,G2,5,0,5,5,5,5"}, "b.gz, line 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first.back() + (c.second.empty() ? "" : " | " + c.second.back()));
        // Removing the list first means the exists check below reflects this case alone, not a
        // file left by an earlier case.
        std::filesystem::remove(dir.file("cells.json"));
        write_summary(dir.file("a.gz"), c.first);
        std::string parts = dir.file("a.gz");
        if (!c.second.empty()) {
            write_summary(dir.file("b.gz"), c.second);
            parts += "," + dir.file("b.gz");
        }
        // Every row holds 5 molecules, so at floor 5 each label would be a cell. The run must
        // still stop with status 1 and write no list.
        const ProgramRun run = runProgramCapturing({program, "cells", "--min-cell-molecules", "5", "--cell-summaries",
                                                    parts, "--output", dir.file("cells.json")},
                                                   dir.file("out"), dir.file("err"));
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(dir.file(c.refusal) + ": malformed per-cell summary row (cell label '"),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("is not a cell index in its plain decimal form"), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("cells.json")));
    }
}

TEST(Runreport, SummaryFiguresComeFromTheStepsFiles) {
    TemporaryFolder dir("runreport");
    // Molecules per cell are 15, 10, 20 and 5, so floor 10 keeps cells 1 to 3. That gives 45
    // molecules and 40 + 20 + 40 = 100 reads, a mean of 33.33 reads, a median of 15 molecules and,
    // with 2, 1 and 1 genes, a median of 1 gene.
    write_summary(dir.file("cells.gz"), {"1,G1,30,0,0,12,12,12", "1,G2,10,0,0,3,3,3", "2,G1,20,0,0,10,10,10",
                                         "3,G1,40,0,0,20,20,20", "4,G1,5,0,0,5,5,5"});
    write_text(dir.file("seq.csv"), kSeqMetrics);
    write_text(dir.file("sat.tsv"), kSaturation);
    write_text(dir.file("quality.json"), R"({"Read Quality Metrics": {"L1": {"Total number of reads": 90}, )"
                                         R"("Combined_stats": {"Total number of reads": 100}}})");
    SummaryInputs inputs{.cell_summaries = {dir.file("cells.gz")},
                         .min_cell_molecules = 10,
                         .quality_metrics = dir.file("quality.json"),
                         .seq_metrics = dir.file("seq.csv"),
                         .saturation = dir.file("sat.tsv"),
                         .main_outputs = {dir.file("z.bam"), "/elsewhere/a.csv"}};
    const support::Dict summary = summarize_run(inputs);
    // The total of 100 is the Combined_stats figure of quality.json. The 85 and 65 come from the
    // Combined_stats row of the #Sequencing# section in seq.csv.
    EXPECT_EQ(support::json_dumps(summary),
              "{\"read_pairs\": {\"total\": 100, \"with_cell_label\": 85, \"assigned_to_genes\": 65}, "
              "\"min_cell_molecules\": 10, \"cells\": 3, \"molecules_in_cells\": 45, \"reads_in_cells\": 100, "
              "\"mean_reads_per_cell\": 33.33, \"median_molecules_per_cell\": 15.0, \"median_genes_per_cell\": 1.0, "
              "\"sequencing_saturation_at_0.9\": 81.23, \"outputs\": [\"a.csv\", \"z.bam\"], \"warnings\": []}");
    EXPECT_NE(summary_text(summary).find("Cell labels with >= 10 molecules: 3"), std::string::npos);

    // Without a row at ds_frac 0.9 there is no saturation figure, and summarize_run throws.
    write_text(dir.file("sat.tsv"),
               "biop_type\tds_frac\tmean_reads_per_cell\tmean_reads_per_cell_putative\t"
               "sequencing_saturation\tmedian_bioproducts_per_cell\nmRNA\t0.1\t1\t1\t10\t1\n");
    EXPECT_THROW(summarize_run(inputs), std::runtime_error);
    write_text(dir.file("sat.tsv"), kSaturation);
    // This file has a #Sequencing# section with only an L1 row, and the error must name seq.csv.
    write_text(dir.file("seq.csv"), "#Sequencing#\nTotal_Reads,Cellular_Reads,Useful_Reads,Library\n1,1,1,L1\n");
    try {
        summarize_run(inputs);
        ADD_FAILURE() << "a metrics file without its Combined_stats row was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("seq.csv: no Combined_stats row"), std::string::npos);
    }
}

// A run whose figures point at a wrong reference or bead edition succeeds with a warning that names the
// figure; the text ends with it.
TEST(Runreport, FiguresOfAWrongReferenceOrBeadEditionEndTheSummaryWithAWarning) {
    TemporaryFolder dir("runreport");
    write_summary(dir.file("cells.gz"), {"1,G1,30,0,0,12,12,12"});
    write_text(dir.file("sat.tsv"), kSaturation);
    write_text(dir.file("quality.json"),
               R"({"Read Quality Metrics": {"Combined_stats": {"Total number of reads": 1000}}})");
    const SummaryInputs inputs{.cell_summaries = {dir.file("cells.gz")},
                               .min_cell_molecules = 10,
                               .quality_metrics = dir.file("quality.json"),
                               .seq_metrics = dir.file("seq.csv"),
                               .saturation = dir.file("sat.tsv"),
                               .main_outputs = {}};
    struct Case {
        int labelled, assigned;
        std::vector<std::string> warnings;
    };
    // Against 1000 read pairs, 500 labelled is 50.0 % and gives no warning, while 499 is 49.9 %
    // and does. Likewise 100 assigned (10.0 %) passes and 99 (9.9 %) warns. The last case gives
    // both warnings, the cell label one first.
    for (const Case& c : std::vector<Case>{
             {500, 100, {}},
             {499, 100, {"only 49.9 % of the read pairs carry a cell label"}},
             {900, 99, {"only 9.9 % of the read pairs were assigned to genes"}},
             {10,
              5,
              {"only 1.0 % of the read pairs carry a cell label", "only 0.5 % of the read pairs were assigned"}}}) {
        // Only the two counts change between cases. The same inputs are summarized again, so each
        // pass reads seq.csv anew.
        write_text(dir.file("seq.csv"), "#Sequencing#\nTotal_Reads,Cellular_Reads,Useful_Reads,Library\n1000," +
                                            std::to_string(c.labelled) + "," + std::to_string(c.assigned) +
                                            ",Combined_stats\n");
        const support::Dict summary = summarize_run(inputs);
        const support::List& warnings = summary.at("warnings").as_list();
        ASSERT_EQ(warnings.size(), c.warnings.size()) << c.labelled << " " << c.assigned;
        const std::string text = summary_text(summary);
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            // rfind at position 0 checks that the warning begins with "WARNING: " followed by the
            // expected words. The last case gives only the start of its second warning.
            EXPECT_EQ(warnings[i].as_text().rfind("WARNING: " + c.warnings[i], 0), 0u) << warnings[i].as_text();
            EXPECT_NE(text.find(warnings[i].as_text() + "\n"), std::string::npos);
        }
        if (!warnings.empty()) {
            // The last warning and its newline must be the final characters of the text, so the
            // warnings follow every other line.
            EXPECT_EQ(text.substr(text.size() - warnings.back().as_text().size() - 1),
                      warnings.back().as_text() + "\n");
        }
    }
}

TEST(Runreport, CommandWritesTheCellListAndRefusesBadOptions) {
    TemporaryFolder dir("runreport");
    write_summary(dir.file("cells.gz"), {"5,G1,30,0,0,12,12,12", "6,G1,3,0,0,3,3,3"});
    const std::string program = std::string(std::getenv("PROJECT_BIN_DIR")) + "/runreport";
    // The program path is put first so each call lists only its arguments.
    const auto run = [&](std::vector<std::string> words) {
        words.insert(words.begin(), program);
        return runProgramCapturing(words, dir.file("out"), dir.file("err"));
    };
    // With no floor given, cell 5 with 12 molecules is kept and cell 6 with 3 is not.
    EXPECT_EQ(run({"cells", "--cell-summaries", dir.file("cells.gz"), "--output", dir.file("cells.json")}).status, 0);
    std::ifstream cells(dir.file("cells.json"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(cells), {}), "{\"Filtered\": [5]}");
    // Status 2 marks a usage error: a floor of 0, an unknown command, or `cells` without a list.
    // Status 1 marks a run that fails on its input, as with the missing part below, whose message
    // names the file.
    EXPECT_EQ(run({"cells", "--cell-summaries", dir.file("cells.gz"), "--min-cell-molecules", "0"}).status, 2);
    EXPECT_EQ(run({"count"}).status, 2);
    EXPECT_EQ(run({"cells"}).status, 2);
    const ProgramRun missing = run({"cells", "--cell-summaries", dir.file("none.gz")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("none.gz"), std::string::npos);
}

// A file given twice (by one name, by two, or as a copy) would count its cells twice; an empty list names no
// file. Both are refused with a message that says so, and nothing is written.
TEST(Runreport, RepeatedOrEmptySummaryListsAreRefused) {
    TemporaryFolder dir("runreport");
    write_summary(dir.file("cells.gz"), {"5,G1,30,0,0,12,12,12", "6,G1,3,0,0,3,3,3"});
    write_summary(dir.file("other.gz"), {"7,G1,30,0,0,12,12,12"});
    std::filesystem::create_symlink(dir.file("cells.gz"), dir.file("again.gz"));
    std::filesystem::copy_file(dir.file("cells.gz"), dir.file("copy.gz"));
    write_summary(dir.file("overlap.gz"), {"9,G2,1,0,0,1,1,1", "6,G1,3,0,0,3,3,3", "5,G2,1,0,0,1,1,1"});
    const std::string program = std::string(std::getenv("PROJECT_BIN_DIR")) + "/runreport";
    const struct {
        std::string list;
        std::string message;
    } cases[] = {
        {dir.file("cells.gz") + "," + dir.file("other.gz") + "," + dir.file("cells.gz"),
         "the per-cell summary " + dir.file("cells.gz") + " is given twice"},
        {dir.file("cells.gz") + "," + dir.file("again.gz"),
         dir.file("again.gz") + " is given twice (also as " + dir.file("cells.gz") + ")"},
        {dir.file("cells.gz") + "," + dir.file("other.gz") + "," + dir.file("copy.gz"),
         "the per-cell summaries " + dir.file("cells.gz") + " (line 1) and " + dir.file("copy.gz") +
             " (line 1) both hold cell 5 and bioproduct G1"},
        {dir.file("overlap.gz") + "," + dir.file("other.gz") + "," + dir.file("cells.gz"),
         "the per-cell summaries " + dir.file("overlap.gz") + " (line 2) and " + dir.file("cells.gz") +
             " (line 2) both hold cell 6 and bioproduct G1"},
        {"", "the list of per-cell summaries holds an empty name (item 1 of 1)"},
        {dir.file("cells.gz") + ",", "holds an empty name (item 2 of 2)"},
    };
    for (const auto& c : cases) {
        const ProgramRun run =
            runProgramCapturing({program, "cells", "--cell-summaries", c.list, "--output", dir.file("cells.json")},
                                dir.file("out"), dir.file("err"));
        EXPECT_EQ(run.status, 1) << c.list;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("cells.json"))) << c.list;
    }
}

// Parts as files, compressed or not, and through pipes (a process substitution, a FIFO, standard
// input), which give their rows once: the cells of the files, or a refusal naming the parts and lines
// of a row given twice, in two parts or in one, and no cell list.
TEST(Runreport, PartsThroughPipesGiveTheCellsOfTheFilesOrARefusal) {
    TemporaryFolder dir("runreport");
    // At floor 2 the cells are 5 (12 + 1 molecules), 6 (3 + 2) and 7 (12). Cell 8 with 1 molecule
    // falls out, and every case that succeeds must give this same list.
    write_summary(dir.file("a.gz"), {"5,G1,30,0,0,12,12,12", "6,G1,3,0,0,3,3,3", "5,G2,9,0,0,1,1,1"});
    write_summary(dir.file("b.gz"), {"7,G3,30,0,0,12,12,12", "6,G3,2,0,0,2,2,2", "8,G1,1,0,0,1,1,1"});
    write_summary(dir.file("twice.gz"), {"5,G1,30,0,0,12,12,12", "6,G1,3,0,0,3,3,3", "5,G1,30,0,0,12,12,12"});
    write_summary(dir.file("back.gz"),
                  {"5,G1,30,0,0,12,12,12", "6,G2,3,0,0,3,3,3", "7,G1,1,0,0,1,1,1", "5,G1,30,0,0,12,12,12"});
    const std::string program = std::string(std::getenv("PROJECT_BIN_DIR")) + "/runreport";
    const std::string cells = "{\"Filtered\": [5, 6, 7]}";
    // The parts arrive zipped (cat of a .gz) or unzipped (zcat), through process substitution,
    // FIFOs or standard input. A substitution is named /dev/fd/N, so its refusal is matched only
    // on the fixed text. /dev/stdin given twice is refused as a repeated name.
    const struct {
        const char* parts;    // the value of --cell-summaries
        const char* feed;     // run first, in the background
        const char* refusal;  // empty: `cells`
    } cases[] = {
        {"a.gz,b.gz", "", ""},
        {"<(cat a.gz),<(zcat b.gz)", "", ""},
        {"fa,fb", "mkfifo fa fb; cat a.gz > fa & zcat b.gz > fb &", ""},
        {"a.gz,/dev/stdin", "cat b.gz |", ""},
        {"<(cat a.gz),<(cat b.gz),<(cat a.gz)", "",
         " (line 1) and /dev/fd/"},  // the same row in the first and third parts
        {"fa,b.gz,fc", "mkfifo fa fc; zcat a.gz > fa & cat a.gz > fc &",
         "the per-cell summaries fa (line 1) and fc (line 1) both hold cell 5 and bioproduct G1"},
        {"/dev/stdin,/dev/stdin", "cat a.gz |", "the per-cell summary /dev/stdin is given twice"},
        {"twice.gz", "", "the per-cell summary twice.gz holds cell 5 and bioproduct G1 twice (lines 1 and 3)"},
        {"b.gz,<(zcat twice.gz)", "", "holds cell 5 and bioproduct G1 twice (lines 1 and 3)"},
        {"back.gz", "", "the per-cell summary back.gz holds cell 5 and bioproduct G1 twice (lines 1 and 4)"},
        {"b.gz,/dev/stdin", "cat back.gz |",
         "the per-cell summary /dev/stdin holds cell 5 and bioproduct G1 twice (lines 1 and 4)"},
    };
    for (const auto& c : cases) {
        for (const char* name : {"cells.json", "fa", "fb", "fc"}) std::filesystem::remove(dir.file(name));
        // The feed starts writers in the background, or pipes into the program. timeout bounds a
        // run that would wait forever on a pipe, and kill ends writers still blocked after the
        // program stops. The script exits with the program's own status.
        const std::string script = "cd '" + dir.path.string() + "' || exit 9; " + c.feed + " timeout 120 '" + program +
                                   "' cells --min-cell-molecules 2 --cell-summaries " + c.parts +
                                   " --output cells.json; status=$?; kill $(jobs -p) 2>/dev/null; exit $status";
        const ProgramRun run = runProgramCapturing({"bash", "-c", script}, dir.file("out"), dir.file("err"));
        // An empty refusal means the run must succeed and write the list.
        if (*c.refusal == '\0') {
            EXPECT_EQ(run.status, 0) << c.parts << "\n" << run.err;
            std::ifstream written(dir.file("cells.json"));
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), cells) << c.parts;
        } else {
            EXPECT_EQ(run.status, 1) << c.parts << "\n" << run.err;
            EXPECT_NE(run.err.find(c.refusal), std::string::npos) << c.parts << "\n" << run.err;
            EXPECT_FALSE(std::filesystem::exists(dir.file("cells.json"))) << c.parts;
        }
    }
}

// The summary and its text go out together: when the summary cannot be written, no text either.
TEST(Runreport, SummaryAndTextArePublishedTogether) {
    TemporaryFolder dir("runreport");
    write_summary(dir.file("cells.gz"), {"1,G1,30,0,0,12,12,12"});
    write_text(dir.file("seq.csv"), kSeqMetrics);
    write_text(dir.file("sat.tsv"), kSaturation);
    write_text(dir.file("quality.json"),
               R"({"Read Quality Metrics": {"Combined_stats": {"Total number of reads": 1}}})");
    std::filesystem::create_directories(dir.file("o"));
    const std::string program = std::string(std::getenv("PROJECT_BIN_DIR")) + "/runreport";
    const auto run = [&](const std::string& output) {
        return runProgramCapturing({program, "summary", "--cell-summaries", dir.file("cells.gz"), "--quality-metrics",
                                    dir.file("quality.json"), "--seq-metrics", dir.file("seq.csv"), "--saturation",
                                    dir.file("sat.tsv"), "--output", output},
                                   dir.file("out"), dir.file("err"));
    };
    // Output o is an existing folder, so the summary cannot be written there. The run must fail
    // naming o, leave o empty, write no o.txt, and leave no file with .tmp. in its name.
    const ProgramRun refused = run(dir.file("o"));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(dir.file("o")), std::string::npos) << refused.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("o.txt")));
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("o")));
    std::size_t left = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        left += entry.path().filename().string().find(".tmp.") != std::string::npos;
    EXPECT_EQ(left, 0u);

    // With output s.json, the text is written beside it as s.txt.
    EXPECT_EQ(run(dir.file("s.json")).status, 0);
    EXPECT_TRUE(std::filesystem::exists(dir.file("s.json")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("s.txt")));
}

}  // namespace
}  // namespace runreport

/*
 * Tests the umitally molecule step on small gzip tables whose lines hold cell, UMI, bioproduct and
 * epitag UMI. It calls annotate_molecules and its helpers in process, and also runs the built
 * program under a shell. Each annotate_molecules call reads one table and a run metadata JSON and
 * writes five outputs named from the table's name and suffix, which outputs() gathers for
 * byte-for-byte checks. Targeted runs also draw plots into SIEVEXgraphs. The program tests check
 * that a failed, stopped or disk-starved run leaves one run's files whole and no temporaries.
 * Tests that write files hold a ScratchDirectory, so relative names resolve inside it.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "../common/ProgramRun.h"
#include "../common/ScratchDirectory.h"
#include "../include/PausedRun.h"
#include "../include/SmallDisk.h"
#include "../support/LogCapture.h"
#include "SimulateTables.h"
#include "plot/Render.h"
#include "support/Errors.h"
#include "support/GzipLines.h"
#include "support/PyText.h"
#include "umitally/Umitally.h"

namespace umitally {
namespace {

namespace fs = std::filesystem;

// Reads the whole file 16 KiB at a time until gzread returns no more bytes, and throws only when
// the file cannot be opened.
std::string gunzip(const fs::path& path) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) throw std::runtime_error("cannot open " + path.string());
    std::string text;
    char buf[1 << 14];
    int n;
    while ((n = gzread(f, buf, sizeof(buf))) > 0) text.append(buf, static_cast<std::size_t>(n));
    gzclose(f);
    return text;
}

// Writes the lines as given, with no header, and commits so the table exists under its name.
void write_table(const fs::path& path, const std::vector<std::string>& lines) {
    support::GzipWriter out(path.string());
    for (const auto& line : lines) out.write_line(line);
    out.commit();
}

// Writes metadata.json with Run_Base_Name run1 and the given Assay, pasted unescaped into the JSON
// text. Returns the file name so a call can pass it straight as the metadata argument.
std::string metadata(const std::string& assay) {
    writeWholeFile("metadata.json", "{\"Run_Base_Name\": \"run1\", \"Assay\": \"" + assay + "\"}");
    return "metadata.json";
}

// The outputs of one call, by their kind.
struct Outputs {
    std::string molecules, corrected, summary, stats, totals;
};

// For name "run1" and suffix "3" this reads run1_Annotation_Molecule.csv.3.gz and the others.
// stats.json has a fixed name that is not built from either. A missing gzip output makes gunzip
// throw.
Outputs outputs(const std::string& name, const std::string& suffix) {
    return {gunzip(name + "_Annotation_Molecule.csv." + suffix + ".gz"),
            gunzip(name + "_Annotation_Molecule_corrected.csv." + suffix + ".gz"),
            gunzip(name + "_CellBiopSummary.csv." + suffix + ".gz"),
            readWholeFile(name + "_bioproduct_stats." + suffix + ".json"), readWholeFile("stats.json")};
}

// Cell 12 holds UMI AAAT one substitution from AAAA (merged), and the epitag bioproduct carries
// epitag UMIs, one of them empty; the "*" group leaves no trace.
const std::vector<std::string> kSmallTable = {
    "9,TTTT,*,",
    "12,AAAA,CD3E,",
    "12,AAAA,CD3E,",
    "12,AAAA,CD3E,",
    "12,AAAT,CD3E,",
    "12,CCCC,CD3E,",
    "5,GGGG,CD3E,",
    "5,GGGG,CD3E,",
    "12,AAAA,CD4|pAbO,GGTT",
    "12,AAAA,CD4|pAbO,GGTT",
    "12,AAAC,CD4|pAbO,GGTA",
    "12,ACGT,CD4|pAbO,",
};

// These are the WTA stats of CD3E in kSmallTable. It has 7 reads over 4 raw molecules (AAAA, AAAT,
// CCCC in cell 12, GGGG in cell 5), so depth is 7/4 = 1.75. Merging AAAT into AAAA leaves 3
// molecules, 7/3 = 2.33. AAAA (4 reads) and GGGG (2 reads) are the non-singletons, giving 6 reads
// over 2 molecules. Sievex does not apply, so its fields are "-".
const std::string kCd3eNotApplicable =
    "\"CD3E\": {\"Raw_Reads\": 7, \"Raw_Molecules\": 4, \"Raw_Seq_Depth\": 1.75, \"Mendix_Adjusted_Molecules\": 3, "
    "\"Mendix_Adjusted_Reads_non-singleton\": 6, \"Mendix_Adjusted_Molecules_non-singleton\": 2, "
    "\"Mendix_Adjusted_Seq_Depth\": 2.33, \"Sievex_Adjusted_Reads\": \"-\", \"Sievex_Adjusted_Molecules\": \"-\", "
    "\"Sievex_Minimum_Depth\": \"-\", \"Sievex_Adjusted_Seq_Depth\": \"-\", \"Sievex_Depth_Status\": "
    "\"not_applicable\"}";
// With UMI option 1, CD4|pAbO keys its molecules GGTT (2 reads), GGTA (1) and ACGT (1, whose
// epitag is empty), which gives 4/3 = 1.33. Merging GGTA into GGTT leaves 2 molecules, depth 2.0.
// Only GGTT, now with 3 reads, is a non-singleton. The Sievex cut-off of 0 keeps all 4 reads.
const std::string kCd4LowDepth =
    "\"CD4|pAbO\": {\"Raw_Reads\": 4, \"Raw_Molecules\": 3, \"Raw_Seq_Depth\": 1.33, \"Mendix_Adjusted_Molecules\": "
    "2, \"Mendix_Adjusted_Reads_non-singleton\": 3, \"Mendix_Adjusted_Molecules_non-singleton\": 1, "
    "\"Mendix_Adjusted_Seq_Depth\": 2.0, \"Sievex_Adjusted_Reads\": 4, \"Sievex_Adjusted_Molecules\": 2, "
    "\"Sievex_Minimum_Depth\": 0, \"Sievex_Adjusted_Seq_Depth\": 2.0, \"Sievex_Depth_Status\": \"low_depth\"}";

TEST(AnnotateMolecules, SmallTableByteForByte) {
    ScratchDirectory dir;
    write_table("run1_Sorted_Valid_Reads.csv.3.gz", kSmallTable);
    LogCapture log;
    // The arguments are the table, UMI option 1, the metadata, name run1, suffix "3", and false
    // for a sample-tag table.
    annotate_molecules("run1_Sorted_Valid_Reads.csv.3.gz", 1, metadata("WTA"), "run1", "3", false);
    const Outputs out = outputs("run1", "3");
    EXPECT_EQ(out.molecules, "");
    // Each corrected line holds cell, bioproduct, the UMI as read and the UMI it was merged into.
    // The "*" row of cell 9 leaves no line.
    EXPECT_EQ(out.corrected, "12,CD3E,AAAT,AAAA\n12,CD4|pAbO,GGTA,GGTT\n");
    EXPECT_EQ(out.summary, "12,CD3E,5,4,5,3,2,2\n5,CD3E,2,2,2,1,1,1\n12,CD4|pAbO,4,3,4,3,2,2\n");
    EXPECT_EQ(out.stats, "{" + kCd3eNotApplicable + ", " + kCd4LowDepth + "}");
    // 7 is the raw molecules of both bioproducts, 4 + 3. 2 is the two corrected lines.
    EXPECT_EQ(out.totals, "{\"total_molecules\": 7, \"num_molecules_corrected\": 2}");
    // Two bioproducts are counted, because the "*" group is not one.
    EXPECT_NE(log.text().find(" - INFO -     Ran molecule correction on 2 bioproducts\n"), std::string::npos);
    // WTA draws no plots, so the folder is never made.
    EXPECT_FALSE(fs::exists("SIEVEXgraphs"));
    // Nothing but the outputs is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 7);
}

TEST(AnnotateMolecules, UmiOptionsChooseTheMoleculeKey) {
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "12,CD3E,AAAT,AAAA\n12,CD4|pAbO,AAAC,AAAA\n"},  // the R1 UMI throughout
        {1, "12,CD3E,AAAT,AAAA\n12,CD4|pAbO,GGTA,GGTT\n"},  // the epitag UMI when there is one
        {2, "12,CD3E,AAAT,AAAA\n"},                         // AAAAGGTT and AAACGGTA are two apart
    };
    // Each option gets a fresh folder, so one option's outputs cannot stand in for another's.
    for (const auto& [option, corrected] : cases) {
        ScratchDirectory dir;
        write_table("t.gz", kSmallTable);
        annotate_molecules("t.gz", option, metadata("WTA"), "run1", "3", false);
        EXPECT_EQ(outputs("run1", "3").corrected, corrected) << "option " << option;
    }
    ScratchDirectory dir;
    write_table("t.gz", kSmallTable);
    // Option 3 is outside the accepted 0 to 2 and is refused before any output.
    EXPECT_THROW(annotate_molecules("t.gz", 3, metadata("WTA"), "run1", "3", false), std::invalid_argument);
}

TEST(AnnotateMolecules, TargetedAssaysCorrectTheDepthOfEveryBioproduct) {
    ScratchDirectory dir;
    write_table("t.gz", kSmallTable);
    annotate_molecules("t.gz", 1, metadata("Targeted"), "run1", "3", false);
    // Under Targeted, CD3E gets Sievex values too. A minimum depth of 0 removes nothing, so its
    // Sievex reads and molecules equal the 7 and 3 above.
    EXPECT_EQ(outputs("run1", "3").stats,
              "{\"CD3E\": {\"Raw_Reads\": 7, \"Raw_Molecules\": 4, \"Raw_Seq_Depth\": 1.75, "
              "\"Mendix_Adjusted_Molecules\": 3, \"Mendix_Adjusted_Reads_non-singleton\": 6, "
              "\"Mendix_Adjusted_Molecules_non-singleton\": 2, \"Mendix_Adjusted_Seq_Depth\": 2.33, "
              "\"Sievex_Adjusted_Reads\": 7, \"Sievex_Adjusted_Molecules\": 3, \"Sievex_Minimum_Depth\": 0, "
              "\"Sievex_Adjusted_Seq_Depth\": 2.33, \"Sievex_Depth_Status\": \"low_depth\"}, " +
                  kCd4LowDepth + "}");
}

// The assay is read in any letter case, as a text or a list; a value that names neither WTA nor
// Targeted is refused, naming it.
TEST(AnnotateMolecules, TheAssayIsReadInAnyLetterCase) {
    ScratchDirectory dir;
    write_table("t.gz", kSmallTable);
    // Each call rewrites m.json and reruns on the same table, overwriting the previous outputs,
    // and returns the new stats.
    const auto stats_with = [](const std::string& assay_json) {
        writeWholeFile("m.json", "{\"Run_Base_Name\": \"run1\", \"Assay\": " + assay_json + "}");
        annotate_molecules("t.gz", 1, "m.json", "run1", "3", false);
        return outputs("run1", "3").stats;
    };
    const std::string targeted = stats_with("\"Targeted\"");
    const std::string wta = stats_with("\"WTA\"");
    // The two assays must give different stats, or the comparisons below would prove nothing.
    ASSERT_NE(targeted, wta);
    for (const std::string assay : {"\"TARGETED\"", "\"targeted\"", "[\"tarGeted\"]"})
        EXPECT_EQ(stats_with(assay), targeted) << assay;
    // A list holding "Wta" alongside "ATAC" reads as WTA.
    for (const std::string assay : {"\"wta\"", "[\"Wta\", \"ATAC\"]"}) EXPECT_EQ(stats_with(assay), wta) << assay;
    // A near spelling like "Targetted" or a list of only "WT" is refused, not matched loosely.
    for (const std::string assay : {"\"ATAC\"", "\"Targetted\"", "[\"WT\"]"}) {
        try {
            stats_with(assay);
            ADD_FAILURE() << "accepted " << assay;
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find("m.json: the Assay of the run metadata"), std::string::npos)
                << error.what();
        }
    }
}

TEST(AnnotateMolecules, SampleTagTablesAreNotCorrected) {
    ScratchDirectory dir;
    write_table("t.gz", kSmallTable);
    // The last argument marks a sample-tag table. Even under Targeted it gets no correction and no
    // Sievex cut-off.
    annotate_molecules("t.gz", 1, metadata("Targeted"), "run1_SampleTag", "0", true);
    const Outputs out = outputs("run1_SampleTag", "0");
    EXPECT_EQ(out.corrected, "");
    // Without correction, cell 12's CD3E keeps its 3 raw molecules in the last two counts, where
    // the WTA run had 2.
    EXPECT_EQ(out.summary, "12,CD3E,5,3,5,3,3,3\n5,CD3E,2,2,2,1,1,1\n12,CD4|pAbO,4,2,4,3,3,3\n");
    EXPECT_NE(out.stats.find("\"Raw_Molecules\": 4, \"Raw_Seq_Depth\": 1.75, \"Mendix_Adjusted_Molecules\": 4"),
              std::string::npos);
    EXPECT_NE(out.stats.find("\"Sievex_Adjusted_Reads\": \"-\", \"Sievex_Adjusted_Molecules\": \"-\", "
                             "\"Sievex_Minimum_Depth\": \"-\", \"Sievex_Adjusted_Seq_Depth\": \"-\", "
                             "\"Sievex_Depth_Status\": \"not_applicable\"}, \"CD4|pAbO\""),
              std::string::npos);
    // No corrections are made, so num_molecules_corrected is 0.
    EXPECT_EQ(out.totals, "{\"total_molecules\": 7, \"num_molecules_corrected\": 0}");
}

TEST(AnnotateMolecules, AGeneInSeveralRunsIsCountedPerRun) {
    ScratchDirectory dir;
    write_table("t.gz", {"1,AAAA,CD3E,", "1,CCCC,CD4,", "2,GGGG,CD3E,", "2,GGGG,CD3E,"});
    LogCapture log;
    annotate_molecules("t.gz", 0, metadata("WTA"), "r", "0", false);
    const Outputs out = outputs("r", "0");
    // CD3E of cell 1 and CD3E of cell 2 are separate runs of lines and get separate summary rows.
    EXPECT_EQ(out.summary, "1,CD3E,1,0,1,1,1,1\n1,CD4,1,0,1,1,1,1\n2,CD3E,2,2,2,1,1,1\n");
    // The last run's record replaces the first one's, in the first one's place.
    EXPECT_TRUE(out.stats.starts_with("{\"CD3E\": {\"Raw_Reads\": 2, \"Raw_Molecules\": 1, ")) << out.stats;
    EXPECT_NE(out.stats.find("}, \"CD4\": {\"Raw_Reads\": 1,"), std::string::npos);
    // total_molecules counts AAAA, CCCC and GGGG across all runs, even though the CD3E stats show
    // only the last run's 1 molecule.
    EXPECT_EQ(out.totals, "{\"total_molecules\": 3, \"num_molecules_corrected\": 0}");
    // Three runs of lines make three bioproducts counted, though only two names appear.
    EXPECT_NE(log.text().find("Ran molecule correction on 3 bioproducts"), std::string::npos);
}

TEST(AnnotateMolecules, EmptyTable) {
    ScratchDirectory dir;
    write_table("t.gz", {});
    LogCapture log;
    annotate_molecules("t.gz", 1, metadata("WTA"), "r", "0", false);
    const Outputs out = outputs("r", "0");
    // All three gzip outputs exist but are empty.
    EXPECT_EQ(out.molecules + out.corrected + out.summary, "");
    EXPECT_EQ(out.stats, "{}");
    EXPECT_EQ(out.totals, "{\"total_molecules\": 0, \"num_molecules_corrected\": 0}");
    EXPECT_NE(log.text().find("Ran molecule correction on 0 bioproducts"), std::string::npos);
}

TEST(AnnotateMolecules, AFailedPassLeavesNoOutput) {
    ScratchDirectory dir;
    // Each call below fails at a different point: this table, metadata without an Assay, a missing
    // input, an assay that is neither WTA nor Targeted, and names refused as arguments.
    write_table("t.gz", {"1,AAAA,CD3E,", "1,AAAA,CD3E"});
    EXPECT_THROW(annotate_molecules("t.gz", 1, metadata("WTA"), "r", "0", false), std::runtime_error);
    writeWholeFile("nometa.json", "{\"Run_Base_Name\": \"r\"}");
    EXPECT_THROW(annotate_molecules("t.gz", 1, "nometa.json", "r", "0", false), std::runtime_error);
    EXPECT_THROW(annotate_molecules("missing.gz", 1, metadata("WTA"), "r", "0", false), std::runtime_error);
    write_table("good.gz", {"1,AAAA,CD3E"});
    EXPECT_THROW(annotate_molecules("good.gz", 1, metadata("ATAC"), "r", "0", false), std::runtime_error);
    // Names that start with '-' or '.', are empty, or hold '/' are refused with invalid_argument.
    for (const std::string name : {"-r", ".r", "", "a/b"}) {
        EXPECT_THROW(annotate_molecules("good.gz", 1, metadata("WTA"), name, "0", false), std::invalid_argument)
            << name;
    }
    fs::remove("good.gz");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    // Only files made before the failing calls remain: no outputs and no temporaries.
    EXPECT_EQ(left, (std::vector<std::string>{"metadata.json", "nometa.json", "t.gz"}));
}

// A generated table with known molecules: every read and UMI is counted, and the corrections
// found are those planted (variants of a UMI within its cell and gene).
TEST(AnnotateMolecules, GeneratedTableWithKnownTruth) {
    ScratchDirectory dir;
    simulate::TableSpec spec;
    spec.cells = 60;
    spec.genes = 30;
    spec.maxMoleculesPerGroup = 6;
    spec.maxReadsPerMolecule = 8;
    spec.umiErrorRate = 0.15;
    spec.unassignedReads = 20;
    const simulate::TableTruth truth = simulate::simulateTables(spec);
    // The truth is written as one valid-read table, whose first path must carry suffix 0 so
    // outputs("run1", "0") finds the results.
    const auto paths = simulate::writeValidReadTables(truth, "run1_Sorted_Valid_Reads.csv", 1, true);
    ASSERT_EQ(paths.front().filename(), "run1_Sorted_Valid_Reads.csv.0.gz");
    annotate_molecules(paths.front().string(), 1, metadata("WTA"), "run1", "0", false);
    const Outputs out = outputs("run1", "0");

    std::map<std::string, std::int64_t> reads_per_gene;
    std::set<std::string> distinct_umis;
    for (const auto& read : truth.reads) {
        // "*" reads are skipped, just as the "*" group leaves no trace in kSmallTable.
        if (read.gene == "*") continue;
        ++reads_per_gene[read.gene];
        // Distinct cell, gene and UMI triples are the molecules before correction, which
        // total_molecules counts.
        distinct_umis.insert(read.cell + "," + read.gene + "," + read.umi);
    }
    const support::Value stats = support::json_loads(out.stats);
    ASSERT_EQ(stats.as_dict().size(), reads_per_gene.size());
    for (const auto& [gene, reads] : reads_per_gene) EXPECT_EQ(stats[gene]["Raw_Reads"].as_int(), reads) << gene;
    const support::Value totals = support::json_loads(out.totals);
    EXPECT_EQ(totals["total_molecules"].as_int(), static_cast<std::int64_t>(distinct_umis.size()));

    std::set<std::string> planted, found;
    // Planted corrections are put in the corrected file's line format, cell,gene,UMI,corrected
    // UMI, so lines compare directly.
    for (const auto& c : truth.corrections) planted.insert(c.cell + "," + c.gene + "," + c.umi + "," + c.correctedUmi);
    std::istringstream lines(out.corrected);
    for (std::string line; std::getline(lines, line);) found.insert(line);
    EXPECT_EQ(totals["num_molecules_corrected"].as_int(), static_cast<std::int64_t>(found.size()));
    std::size_t both = 0;
    for (const auto& line : found) both += planted.count(line);
    // At least 50 planted corrections keep the 90% bounds meaningful.
    ASSERT_GT(planted.size(), 50u);
    // Both found-of-planted and planted-of-found must reach 90%. For example, 60 planted need 60 *
    // 9 / 10 = 54 found among them.
    EXPECT_GE(both, planted.size() * 9 / 10) << both << " of " << planted.size() << " planted corrections found";
    EXPECT_GE(both, found.size() * 9 / 10) << both << " of " << found.size() << " corrections were planted";
}

TEST(SievexAdjust, CountsBelowTheCutoffBecomeZero) {
    const std::vector<std::pair<support::Value, std::vector<std::int64_t>>> rows = {
        {0, {1, 2, 3, 4}}, {2, {0, 2, 3, 4}}, {3.98, {0, 0, 0, 4}}};
    for (const auto& [cutoff, expected] : rows)
        for (std::int64_t count = 1; count <= 4; ++count)
            EXPECT_EQ(sievex_adjust(cutoff, count), expected[count - 1]) << support::Value(cutoff).kind_name();
    // A count equal to the real cut-off 4.0 is kept.
    EXPECT_EQ(sievex_adjust(4.0, 4), 4);
}

TEST(ProcessSievex, RunsTheCutoffOnlyForCorrectedBioproductsOfReadTables) {
    ScratchDirectory dir;
    const noisefloor::ValidCounters counts = {{"1", {1, 5, 5}}};
    const support::Dict not_applicable{{"status", "not_applicable"}, {"minDepth", 0}};
    // Of the four combinations of the two flags, only false then true runs
    // noisefloor::si_error_correction. The other three give not_applicable with minDepth 0.
    EXPECT_EQ(process_sievex(counts, false, false, "r", "0", "CD3E"), not_applicable);
    EXPECT_EQ(process_sievex(counts, true, false, "r", "0", "CD3E"), not_applicable);
    EXPECT_EQ(process_sievex(counts, true, true, "r", "0", "CD3E"), not_applicable);
    EXPECT_EQ(process_sievex(counts, false, true, "r", "0", "CD3E"),
              noisefloor::si_error_correction(counts, "r", "0", "CD3E"));
    // The dictionary returned by the cut-off starts with the minDepth key.
    EXPECT_EQ(process_sievex(counts, false, true, "r", "0", "CD3E").begin()->first, "minDepth");
}

TEST(SeqDepth, RoundsAndWritesZeroWithAWarningWithoutMolecules) {
    LogCapture log;
    // Reads are divided by molecules and rounded to two decimals, so 7/3 gives 2.33 and 12/1 gives
    // 12.0, with nothing logged.
    EXPECT_EQ(seq_depth(7, 3, "x"), 2.33);
    EXPECT_EQ(seq_depth(12, 1, "x"), 12.0);
    EXPECT_EQ(log.text(), "");
    // Zero molecules give 0.0, and a WARNING names the label passed in.
    EXPECT_EQ(seq_depth(0, 0, "Bioproduct CD3E after the Sievex cut-off"), 0.0);
    EXPECT_NE(log.text().find(" - WARNING - Bioproduct CD3E after the Sievex cut-off has no molecule"),
              std::string::npos);
}

TEST(TableNames, FromTheFileName) {
    struct Case {
        std::string path, name, suffix;
        bool sampletag;
    };
    // "/data/run1_Sorted_Valid_Reads.csv.12.gz" splits into run1 and 12. A suffix that is not
    // digits falls back to "name" and "suffix", while an empty one is kept empty. With the marker
    // twice, the last one splits. "_SampleTag_" sets sampletag_reads even when the name falls
    // back.
    const std::vector<Case> cases = {
        {"/data/run1_Sorted_Valid_Reads.csv.12.gz", "run1", "12", false},
        {"run1_SampleTag_Sorted_Valid_Reads.csv.0.gz", "run1_SampleTag", "0", true},
        {"run1_Sorted_Valid_Reads.csv.a.gz", "name", "suffix", false},
        {"run1_Sorted_Valid_Reads.csv..gz", "run1", "", false},
        {"run1_Sorted_Valid_Reads.csv.3Xgz", "run1", "3", false},
        {"run1_Sorted_Valid_Reads.csv.0", "name", "suffix", false},
        {"a_Sorted_Valid_Reads.csv.1_Sorted_Valid_Reads.csv.2.gz", "a_Sorted_Valid_Reads.csv.1", "2", false},
        {"x_SampleTag_Sorted_Valid_Reads.tsv", "name", "suffix", true},
    };
    for (const auto& c : cases) {
        const TableNames names = table_names(c.path);
        EXPECT_EQ(names.name, c.name) << c.path;
        EXPECT_EQ(names.suffix, c.suffix) << c.path;
        EXPECT_EQ(names.sampletag_reads, c.sampletag) << c.path;
    }
}

support::Dict parse(std::vector<std::string> words) {
    // Adds the program name as argv[0]. The char pointers point into words, which lives until cli
    // returns.
    words.insert(words.begin(), "umitally");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    return cli(static_cast<int>(argv.size()), argv.data());
}

TEST(Cli, OptionsBecomeTheArgumentsOfTheStep) {
    const support::Dict options =
        parse({"--valid-annot", "/d/run1_Sorted_Valid_Reads.csv.12.gz", "--run-metadata", "m.json"});
    // name, suffix and sampletag_reads come from --valid-annot as table_names gives them.
    // umi_option defaults to 1.
    EXPECT_EQ(options, (support::Dict{{"name", "run1"},
                                      {"suffix", "12"},
                                      {"sampletag_reads", false},
                                      {"valid_annot", "/d/run1_Sorted_Valid_Reads.csv.12.gz"},
                                      {"umi_option", 1},
                                      {"metadata_file", "m.json"}}));
    EXPECT_EQ(parse({"--valid-annot", "v", "--run-metadata", "m", "--umi-option", "2"}).at("umi_option"), 2);
    // A missing required option, an unknown one, or a UMI option that is not an integer from 0 to
    // 2 ends the parse with SystemExit status 2.
    for (const auto& bad :
         std::vector<std::vector<std::string>>{{"--valid-annot", "v"},
                                               {"--run-metadata", "m"},
                                               {"--valid-annot", "v", "--run-metadata", "m", "--x"},
                                               {"--valid-annot", "v", "--run-metadata", "m", "--umi-option", "1.5"},
                                               {"--valid-annot", "v", "--run-metadata", "m", "--umi-option", "3"}}) {
        try {
            parse(bad);
            ADD_FAILURE() << "accepted " << bad.back();
        } catch (const support::SystemExit& e) {
            EXPECT_EQ(e.status(), 2);
        }
    }
}

// UMIs at least two substitutions apart: six base-4 digits of i and their sum modulo 4.
std::string distinct_umi(int i) {
    // For example, i = 1 gives digits C,A,A,A,A,A, sum 1, so the result is "CAAAAAC". Two values
    // below 4096 that differ in one digit also differ in the sum's last letter.
    std::string umi;
    int sum = 0;
    for (int d = 0; d < 6; ++d, i /= 4) {
        umi += "ACGT"[i % 4];
        sum += i % 4;
    }
    return umi + "ACGT"[sum % 4];
}

// The build folder comes from PROJECT_BIN_DIR, which must be set in the environment.
std::string program() { return std::string(std::getenv("PROJECT_BIN_DIR")) + "/umitally"; }

int run(const std::string& arguments) {
    // Runs through the shell in the current folder, with stderr in log.txt for the messages below.
    const int status = std::system((program() + " " + arguments + " 2>log.txt").c_str());
    // A run ended by a signal gives -1, not an exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The reads of a bioproduct whose depth fit is accepted (and drawn): 300 singletons and 300 molecules of
// `fewest` to `fewest` + 19 reads over ten cells.
std::vector<std::string> bimodal_bioproduct(const std::string& gene, int fewest = 40) {
    std::vector<std::string> lines;
    for (int cell = 10; cell < 20; ++cell) {
        for (int m = 0; m < 60; ++m) {
            // i runs from 0 to 599 across the ten cells, so UMIs are distinct across cells too.
            const int i = (cell - 10) * 60 + m;
            // Odd i are singletons. Even i get fewest + (i / 2) % 20 reads, so with 40, i = 0
            // gives 40, i = 38 gives 59, and i = 40 gives 40 again.
            const int reads = i % 2 ? 1 : fewest + (i / 2) % 20;
            for (int r = 0; r < reads; ++r)
                lines.push_back(std::to_string(cell) + "," + distinct_umi(i) + "," + gene + ",");
        }
    }
    return lines;
}

TEST(UmitallyCommand, DrawsTheBimodalBioproductOnly) {
    ScratchDirectory dir;
    // BIG: drawn; SMALL: a few molecules.
    std::vector<std::string> lines = bimodal_bioproduct("BIG");
    // SMALL's 5 one-read molecules in cell 10 are too few to draw.
    for (int m = 0; m < 5; ++m) lines.push_back("10," + distinct_umi(m) + ",SMALL,");
    write_table("run1_Sorted_Valid_Reads.csv.3.gz", lines);
    metadata("Targeted");
    ASSERT_EQ(run("--valid-annot run1_Sorted_Valid_Reads.csv.3.gz --run-metadata metadata.json"), 0)
        << readWholeFile("log.txt");
    std::vector<fs::path> plots;
    for (const auto& entry : fs::directory_iterator("SIEVEXgraphs")) plots.push_back(entry.path().filename());
    ASSERT_EQ(plots, std::vector<fs::path>{"run1_3_BIG_SIEVEX_cutoff.png"});
    // The plot is checked as a 2560 by 1920 PNG.
    EXPECT_EQ(plot::png_size("SIEVEXgraphs/run1_3_BIG_SIEVEX_cutoff.png"), std::make_pair(2560, 1920));
    const std::string stats = readWholeFile("run1_bioproduct_stats.3.json");
    EXPECT_NE(stats.find("\"Sievex_Adjusted_Molecules\": 300, \"Sievex_Minimum_Depth\": "), std::string::npos);
    // The cut-off keeps the 300 multi-read molecules. Their reads cycle through 40 to 59 fifteen
    // times, so the mean depth is 49.5.
    EXPECT_NE(stats.find("\"Sievex_Adjusted_Seq_Depth\": 49.5, \"Sievex_Depth_Status\": \"pass\"}"), std::string::npos);
    // Cell 10 has 30 singletons and 30 molecules of 40 to 59 then 40 to 49 reads, giving 990 + 445
    // = 1435 reads. With the singletons that makes 1465 reads, over 60 molecules.
    EXPECT_NE(gunzip("run1_CellBiopSummary.csv.3.gz").find("10,BIG,1465,1435,1435,60,60,30\n"), std::string::npos);

    // A plot that cannot be written (drawn on its own thread) fails the run and leaves no output.
    for (const char* output : {"run1_Annotation_Molecule.csv.3.gz", "run1_Annotation_Molecule_corrected.csv.3.gz",
                               "run1_CellBiopSummary.csv.3.gz", "run1_bioproduct_stats.3.json", "stats.json"})
        fs::remove(output);
    fs::remove("SIEVEXgraphs/run1_3_BIG_SIEVEX_cutoff.png");
    // A folder at the plot's name makes the plot impossible to write.
    fs::create_directory("SIEVEXgraphs/run1_3_BIG_SIEVEX_cutoff.png");
    EXPECT_EQ(run("--valid-annot run1_Sorted_Valid_Reads.csv.3.gz --run-metadata metadata.json"), 1);
    EXPECT_NE(readWholeFile("log.txt").find("run1_3_BIG_SIEVEX_cutoff.png"), std::string::npos);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(".")) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"SIEVEXgraphs", "log.txt", "metadata.json",
                                              "run1_Sorted_Valid_Reads.csv.3.gz"}));

    // A bad UMI option or a missing --valid-annot is a usage error with status 2, while a missing
    // input file gives 1.
    EXPECT_EQ(run("--valid-annot run1_Sorted_Valid_Reads.csv.3.gz --run-metadata metadata.json --umi-option 7"), 2);
    EXPECT_EQ(run("--run-metadata metadata.json"), 2);
    EXPECT_EQ(run("--valid-annot missing.gz --run-metadata metadata.json"), 1);
}

// Every file under the working folder but the log, with its bytes.
std::map<std::string, std::string> working_files() {
    std::map<std::string, std::string> files;
    // Folders are recorded as "<folder>", so a folder made or removed shows as a difference.
    // log.txt is skipped because every run rewrites it.
    for (const auto& entry : fs::recursive_directory_iterator("."))
        if (entry.path() != "./log.txt")
            files[entry.path().string()] = entry.is_directory() ? "<folder>" : readWholeFile(entry.path());
    return files;
}

// run1_Sorted_Valid_Reads.csv.3.gz with a bimodal bioproduct (see bimodal_bioproduct) of each gene and its fewest reads.
void write_genes_table(const std::vector<std::pair<std::string, int>>& genes) {
    std::vector<std::string> lines;
    for (const auto& [gene, fewest] : genes) {
        const std::vector<std::string> reads = bimodal_bioproduct(gene, fewest);
        lines.insert(lines.end(), reads.begin(), reads.end());
    }
    // Every call overwrites the same table name, so a rerun reads the new genes.
    write_table("run1_Sorted_Valid_Reads.csv.3.gz", lines);
}

// The plots are outputs of the run like the others: a rerun over an earlier run's folder on other
// bioproducts leaves its own plots only, and a rerun that fails (a folder under the name of its last
// plot) leaves the earlier run's plots and files as they were.
TEST(UmitallyCommand, ARerunLeavesOnlyItsOwnPlots) {
    ScratchDirectory dir;
    metadata("Targeted");
    const std::string arguments = "--valid-annot run1_Sorted_Valid_Reads.csv.3.gz --run-metadata metadata.json";
    const auto plots = [] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator("SIEVEXgraphs")) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    // The first run draws A and B, and its B plot is kept to compare with later.
    write_genes_table({{"A", 40}, {"B", 40}});
    ASSERT_EQ(run(arguments), 0) << readWholeFile("log.txt");
    ASSERT_EQ(plots(), (std::vector<std::string>{"run1_3_A_SIEVEX_cutoff.png", "run1_3_B_SIEVEX_cutoff.png"}));
    const std::string earlier_b = readWholeFile("SIEVEXgraphs/run1_3_B_SIEVEX_cutoff.png");

    write_genes_table({{"B", 60}, {"C", 40}});
    // A folder in the way of C's plot makes the rerun fail, and every file, earlier plots
    // included, must stay as it was.
    fs::create_directory("SIEVEXgraphs/run1_3_C_SIEVEX_cutoff.png");
    const auto before = working_files();
    EXPECT_EQ(run(arguments), 1);
    EXPECT_TRUE(working_files() == before) << "the earlier run's files changed";

    fs::remove("SIEVEXgraphs/run1_3_C_SIEVEX_cutoff.png");
    ASSERT_EQ(run(arguments), 0) << readWholeFile("log.txt");
    EXPECT_EQ(plots(), (std::vector<std::string>{"run1_3_B_SIEVEX_cutoff.png", "run1_3_C_SIEVEX_cutoff.png"}));
    // B is redrawn from fewest 60 rather than 40, so its bytes differ. A, which the new table
    // lacks, is removed and logged.
    EXPECT_NE(readWholeFile("SIEVEXgraphs/run1_3_B_SIEVEX_cutoff.png"), earlier_b);
    EXPECT_NE(
        readWholeFile("log.txt").find("Removed " + fs::absolute("SIEVEXgraphs/run1_3_A_SIEVEX_cutoff.png").string() +
                                      ", written by an earlier run in this folder"),
        std::string::npos)
        << readWholeFile("log.txt");
}

// A rerun over an earlier run's folder stopped by a signal to its group ends by that signal and leaves one run whole:
// stopped while it stages its plots, it leaves the earlier run's plots as they were and none of its temporaries;
// stopped as it renames its outputs onto their names, it ends the publishing first, removing the earlier plots it does
// not draw, and leaves nothing kept aside.
TEST(UmitallyCommand, AStoppedRerunLeavesOneRunWhole) {
    ScratchDirectory dir;
    metadata("Targeted");
    const std::string arguments = "--valid-annot run1_Sorted_Valid_Reads.csv.3.gz --run-metadata metadata.json";
    // Lists the regular files of one folder, not recursively, with their bytes.
    const auto listing = [](const fs::path& folder) {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.is_regular_file()) files[entry.path().filename()] = readWholeFile(entry.path());
        return files;
    };
    write_genes_table({{"A", 40}, {"B", 40}});
    ASSERT_EQ(run(arguments), 0) << readWholeFile("log.txt");
    const auto earlier = listing("SIEVEXgraphs");
    ASSERT_EQ(earlier.size(), 2u);
    write_genes_table({{"B", 60}, {"C", 40}});
    // Each case names the signal, the call the rerun is stopped after, and a part of that call's
    // path.
    const struct {
        int signal;
        const char* call;
        const char* path_part;  // of the call the rerun is stopped after
    } cases[] = {
        {SIGTERM, "mkostemp", "/.run1_3_C_SIEVEX_cutoff.png.tmp."},
        {SIGINT, "rename", "/run1_3_B_SIEVEX_cutoff.png"},
    };
    // The SIGTERM case leaves the earlier plots, so the SIGINT case starts from the same earlier
    // run.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + c.path_part);
        // The marks folder sits beside the scratch folder, named after it with "_marks". It is
        // removed at the end of the test.
        const int status = paused_run::stopped_at(fs::current_path(), fs::current_path().parent_path() /
                                                                          (fs::current_path().filename().string() + "_marks"),
                                                  PAUSED_CALL_LIBRARY, program(), arguments, c.call, c.path_part,
                                                  c.signal);
        ASSERT_TRUE(WIFSIGNALED(status)) << "not stopped: " << status << "\n" << readWholeFile("err.txt");
        EXPECT_EQ(WTERMSIG(status), c.signal);
        const auto plots = listing("SIEVEXgraphs");
        std::vector<std::string> names;
        for (const auto& [name, bytes] : plots) names.push_back(name);
        // Stopped after making C's temporary, the rerun has renamed nothing yet. Stopped after
        // renaming B, it has finished publishing: new B and C, and no A.
        if (c.signal == SIGTERM) {
            EXPECT_TRUE(plots == earlier) << ::testing::PrintToString(names);
        } else {
            EXPECT_EQ(names, (std::vector<std::string>{"run1_3_B_SIEVEX_cutoff.png", "run1_3_C_SIEVEX_cutoff.png"}));
            EXPECT_TRUE(plots.at("run1_3_B_SIEVEX_cutoff.png") != earlier.at("run1_3_B_SIEVEX_cutoff.png"));
        }
        // No kept-aside or temporary file is left in the working folder after either stop.
        for (const auto& [name, bytes] : listing(".")) {
            EXPECT_EQ(name.find(".earlier."), std::string::npos) << name;
            EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
        }
    }
    fs::remove_all(fs::current_path().parent_path() / (fs::current_path().filename().string() + "_marks"));
}

// A table whose name and suffix lengthen another's draws plots under names that start like the other's
// ("run1_3_0_A": gene A of run1_3's part 0, or gene 0_A of run1's part 3): a run on the shorter one in the
// same folder leaves them, and removes its own earlier plots only.
TEST(UmitallyCommand, ARerunLeavesThePlotsOfAnotherTableInTheFolder) {
    ScratchDirectory dir;
    metadata("Targeted");
    // Table run1_3 with suffix 0 draws run1_3_0_A, a name that also starts with run1_3_.
    write_table("run1_3_Sorted_Valid_Reads.csv.0.gz", bimodal_bioproduct("A"));
    ASSERT_EQ(run("--valid-annot run1_3_Sorted_Valid_Reads.csv.0.gz --run-metadata metadata.json"), 0)
        << readWholeFile("log.txt");
    ASSERT_TRUE(fs::exists("SIEVEXgraphs/run1_3_0_A_SIEVEX_cutoff.png"));
    const std::string other = "--valid-annot run1_Sorted_Valid_Reads.csv.3.gz --run-metadata metadata.json";
    write_table("run1_Sorted_Valid_Reads.csv.3.gz", bimodal_bioproduct("B"));
    ASSERT_EQ(run(other), 0) << readWholeFile("log.txt");
    write_table("run1_Sorted_Valid_Reads.csv.3.gz", bimodal_bioproduct("C"));
    // The second run on run1 suffix 3 removes its own earlier B plot, but must keep run1_3_0_A.
    ASSERT_EQ(run(other), 0) << readWholeFile("log.txt");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("SIEVEXgraphs")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"run1_3_0_A_SIEVEX_cutoff.png", "run1_3_C_SIEVEX_cutoff.png"}));
}

// On a full disk no output is left under a final name (nor a temporary), and the message names
// the file and the cause, wherever the disk fills up.
TEST(UmitallyCommand, AFullDiskLeavesNoOutputAndSaysSo) {
    if (!small_disk::available()) GTEST_SKIP() << "no mount namespaces here";
    ScratchDirectory dir;
    std::vector<std::string> lines;
    // 300 genes, 39 cells and 5 molecules each, with 1 to 3 reads, make enough output to fill each
    // small disk.
    for (int gene = 0; gene < 300; ++gene)
        for (int cell = 1; cell < 40; ++cell)
            for (int m = 0; m < 5; ++m)
                for (int r = 0; r <= (gene + cell + m) % 3; ++r)
                    lines.push_back(std::to_string(cell) + "," + distinct_umi(cell * 5 + m) + ",GENE" +
                                    std::to_string(1000 + gene) + ",");
    write_table("run1_Sorted_Valid_Reads.csv.3.gz", lines);
    metadata("WTA");
    const std::string disk = (dir.path / "disk").string();
    fs::create_directories(disk);
    // Each size fills the disk at a different stage of writing.
    for (const std::size_t bytes : {16384, 65536, 131072}) {
        SCOPED_TRACE(bytes);
        const ProgramRun run = runProgramCapturing(
            small_disk::command(disk, bytes, (dir.path / "listing").string(),
                                {"sh", "-c", "cd \"$0\" && exec \"$@\"", disk, program(), "--valid-annot",
                                 (dir.path / "run1_Sorted_Valid_Reads.csv.3.gz").string(), "--run-metadata",
                                 (dir.path / "metadata.json").string()}),
            dir.path / "out", dir.path / "err");
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(": No space left on device"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("run1_"), std::string::npos) << run.err;
        // The listing of the disk must be empty, so no output or temporary is left there.
        EXPECT_EQ(readWholeFile(dir.path / "listing"), "");
    }
}

}  // namespace
}  // namespace umitally

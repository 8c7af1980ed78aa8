// Unit tables: GTF feature tables and span merging, metrics sections, typed tables, contig-name
// escapes, PFM lines, option splitting, suffix scans and the motif-position import.
#include <cmath>
#include <cstdio>
#include <limits>

#include "../support/LogCapture.h"
#include "TestSupport.h"
#include "omnibundle/Omnibundle.h"
#include "support/Errors.h"
#include "support/PackageLogger.h"

namespace omnibundle_test {
namespace {

using namespace omnibundle;
using Span = std::tuple<std::string, std::uint32_t, std::uint32_t>;  // gene, start, end

// Reads the gene_name, Start and End columns back as tuples, one per row in table order; std::get
// throws if a column holds another type.
std::vector<Span> spans(const Frame& frame) {
    std::vector<Span> out;
    const auto& genes = std::get<TextColumn>(frame.find("gene_name")->data).values;
    const auto& start = std::get<std::vector<std::uint32_t>>(frame.find("Start")->data);
    const auto& end = std::get<std::vector<std::uint32_t>>(frame.find("End")->data);
    for (std::size_t i = 0; i < frame.rows(); ++i) out.emplace_back(genes[i], start[i], end[i]);
    return out;
}

// Every row is on chr1 and the + strand, with index labels 0, 1, 2 and so on as text; Chromosome
// and Strand are categorical.
Frame featureTable(const std::vector<Span>& rows) {
    Frame frame;
    TextColumn chrom, strand, genes;
    std::vector<std::uint32_t> start, end;
    for (const auto& [gene, s, e] : rows) {
        frame.index.push_back(std::to_string(frame.index.size()));
        chrom.values.push_back("chr1");
        strand.values.push_back("+");
        genes.values.push_back(gene);
        start.push_back(s);
        end.push_back(e);
    }
    frame.set_column("Chromosome", Categorical::from_texts(chrom));
    frame.set_column("Start", start);
    frame.set_column("End", end);
    frame.set_column("Strand", Categorical::from_texts(strand));
    frame.set_column("gene_name", genes);
    return frame;
}

TEST(MergeOverlappingFeatures, SpansOfOneGeneMergeWhenTheyOverlapOrTouch) {
    struct Case {
        std::vector<Span> in, out;
    };
    // Traced: 100-200 and 200-300 share the point 200 and merge, 100-200 and 201-300 stay apart, a
    // contained span vanishes, unsorted spans of A chain into 100-350, and output is ordered by
    // gene name with B's 250-260 inside 100-300.
    const Case cases[] = {
        {{{"A", 100, 200}}, {{"A", 100, 200}}},
        {{{"A", 100, 200}, {"A", 200, 300}}, {{"A", 100, 300}}},
        {{{"A", 100, 200}, {"A", 201, 300}}, {{"A", 100, 200}, {"A", 201, 300}}},
        {{{"A", 100, 400}, {"A", 150, 200}}, {{"A", 100, 400}}},
        {{{"A", 280, 350}, {"A", 100, 200}, {"A", 150, 300}}, {{"A", 100, 350}}},
        {{{"B", 100, 300}, {"A", 150, 200}, {"B", 250, 260}}, {{"A", 150, 200}, {"B", 100, 300}}},
    };
    for (const Case& c : cases) {
        const Frame merged = merge_overlapping_features(featureTable(c.in));
        EXPECT_EQ(spans(merged), c.out);
        // The index is renumbered 0 to n - 1 after merging.
        EXPECT_EQ(merged.index.back(), std::to_string(c.out.size() - 1));
    }
}

struct GtfFile {
    TempDir temp;
    fs::path path = temp.path() / "a.gtf";
    explicit GtfFile(const std::string& text) { std::ofstream(path) << text; }
};

std::string gtfLine(const std::string& chrom, const std::string& type, int start, long end, const std::string& attrs) {
    // The nine tab-separated GTF fields: sequence, source, type, start, end, score, strand, frame
    // and attributes.
    return chrom + "\tsim\t" + type + "\t" + std::to_string(start) + "\t" + std::to_string(end) + "\t.\t+\t.\t" +
           attrs + "\n";
}

TEST(GtfFeatures, SelectionFallbacksAndTreatments) {
    // Rows: two genes named A on chr2 and chr1, G3 with no name, a gene with neither id nor name,
    // two overlapping exons of G3, and two transcripts of G3 of which one has a transcript_id.
    const GtfFile gtf(gtfLine("chr2", "Gene", 11, 50, "gene_id \"G1\"; gene_name \"A\";") +
                      gtfLine("chr1", "gene", 21, 40, "gene_id \"G2\"; gene_name \"A\";") +
                      gtfLine("chr1", "gene", 31, 90, "gene_id \"G3\";") + gtfLine("chr1", "gene", 5, 9, "tag \"x\";") +
                      gtfLine("chr1", "Exon", 101, 200, "gene_id \"G3\";") +
                      gtfLine("chr1", "exon", 150, 300, "gene_id \"G3\";") +
                      gtfLine("chr1", "transcript", 31, 90, "gene_id \"G3\"; transcript_id \"T3\";") +
                      gtfLine("chr1", "transcript", 31, 90, "gene_id \"G3\";"));
    const GtfTable table = read_gtf(gtf.path.string());
    // One row per gene name with its first record; the record without a name takes its id.
    EXPECT_EQ(spans(get_gtf_feature(table, "GENE")), (std::vector<Span>{{"G3", 30, 90}, {"A", 10, 50}}));
    // The exons 101-200 and 150-300 merge into one span once their starts drop by 1.
    EXPECT_EQ(spans(get_gtf_feature(table, "exon")), (std::vector<Span>{{"G3", 100, 300}}));
    const Frame transcripts = get_gtf_feature(table, "transcript");
    // A sixth column for transcript_id appears because one transcript carries it; the other record
    // is marked missing there.
    EXPECT_EQ(transcripts.columns.size(), 6u);
    EXPECT_EQ(std::get<TextColumn>(transcripts.find("transcript_id")->data).missing, (std::vector<bool>{false, true}));
    const Frame none = get_gtf_feature(table, "five_prime_utr");
    EXPECT_EQ(none.rows(), 0u);
    // An absent type gives an empty table with the five base columns.
    EXPECT_EQ(none.columns.size(), 5u);
    // Categories are sorted, although chr2 appears first in the file.
    EXPECT_EQ(std::get<Categorical>(get_gtf_feature(table, "gene").find("Chromosome")->data).categories,
              (std::vector<std::string>{"chr1", "chr2"}));
}

TEST(GtfFeatures, CoordinatesPastUnsigned32BitsNameFileAndLine) {
    // 4294967296 is one past the largest unsigned 32-bit value.
    const GtfFile gtf(gtfLine("chr1", "gene", 1, 10, "gene_id \"G\";") +
                      gtfLine("chr1", "gene", 1, 4294967296L, "gene_id \"G\";"));
    try {
        read_gtf(gtf.path.string());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("a.gtf:2"), std::string::npos) << e.what();
    }
}

TEST(MetricsSections, SectionsPairWithBlankLinesByOrder) {
    const std::vector<std::string> lines = {"##Run",
                                            "#Read Filtering#",
                                            "Reads,Pct,Library",
                                            "10,0.5,L1",
                                            "20,1.5,L2",
                                            "",
                                            "#Sample Tags#",
                                            "Tag,Reads",
                                            "ST1,5",
                                            "",
                                            "#sample_tags#",
                                            "Tag,Reads",
                                            "ST2,6",
                                            "",
                                            "#Empty#",
                                            "A,B",
                                            "",
                                            "#Unclosed#",
                                            "X,Y",
                                            "1,2"};
    // Spaces in section names become underscores. The ##Run line is outside any section, and
    // #Unclosed# has no closing blank line so it yields no section, leaving four.
    const auto sections = metrics_sections(lines, "m.csv");
    ASSERT_EQ(sections.size(), 4u);
    EXPECT_EQ(sections[0].first, "Read_Filtering");
    // Read_Filtering rows are labelled by Library, the last column, and Reads is read as integers.
    EXPECT_EQ(sections[0].second.index, (std::vector<std::string>{"L1", "L2"}));
    EXPECT_EQ(std::get<std::vector<std::int64_t>>(sections[0].second.find("Reads")->data),
              (std::vector<std::int64_t>{10, 20}));
    EXPECT_EQ(sections[1].first, "Sample_Tags");
    // Sample_Tags, spelled exactly so, keeps both columns and numbers its rows from 0, while the
    // lower-case section below is labelled by its last column.
    EXPECT_EQ(sections[1].second.index, (std::vector<std::string>{"0"}));
    EXPECT_EQ(sections[1].second.columns.size(), 2u);
    EXPECT_EQ(sections[2].first, "sample_tags");
    EXPECT_EQ(sections[2].second.index, (std::vector<std::string>{"6"}));  // labelled by its last column
    EXPECT_EQ(sections[3].first, "Empty");
    // A header with no rows gives an empty section.
    EXPECT_EQ(sections[3].second.rows(), 0u);
    // These throw: a blank line before the first section header, and a row with more fields than
    // its header.
    EXPECT_THROW(metrics_sections({"", "#A#", "x", "1"}, "m.csv"), std::runtime_error);
    EXPECT_THROW(metrics_sections({"#A#", "a", "1,2", ""}, "m.csv"), std::runtime_error);
}

TEST(TypedTable, KindsLabelsCommentsAndMissingMarkers) {
    TempDir temp;
    const fs::path path = temp.path() / "t.csv";
    // The first line is a comment; the second data row ends with a comment that is cut off,
    // leaving the space before it.
    std::ofstream(path) << "#head\nCell,n,x,t,gap,flag\n42,1,1.5,a,,True\n7,2,2,NA,3,False # cut\n";
    support::table::ReadOptions options;
    options.comment = '#';
    const auto table = support::table::read_table(path.string(), options);
    // The first column gives the labels, kept as text.
    EXPECT_EQ(table.label_texts(), (std::vector<std::string>{"42", "7"}));
    using support::table::Kind;
    // gap mixes an empty field with 3 and is real because the empty field counts as missing; True
    // and False stay text.
    const std::vector<std::pair<std::string, Kind>> kinds = {
        {"n", Kind::Int}, {"x", Kind::Real}, {"t", Kind::Text}, {"gap", Kind::Real}, {"flag", Kind::Text}};
    for (const auto& [name, kind] : kinds) EXPECT_EQ(table.find(name)->kind, kind) << name;
    EXPECT_EQ(table.find("t")->missing, (std::vector<bool>{false, true}));
    EXPECT_EQ(table.find("flag")->texts[1], "False ");
    options.missing_markers = false;
    const auto kept = support::table::read_table(path.string(), options);
    // Without missing markers the empty field is a value of its own, so gap becomes text and NA
    // stays literal.
    EXPECT_EQ(kept.find("gap")->kind, Kind::Text);
    EXPECT_EQ(kept.find("t")->texts[1], "NA");
    // A row with three fields under a two-column header throws.
    std::ofstream(path) << "a,b\n1,2,3\n";
    EXPECT_THROW(support::table::read_table(path.string()), std::runtime_error);
}

TEST(TypedTable, NumbersPastTheRangeOfRealsKeepTheirValue) {
    using support::table::Kind;
    struct Case {
        std::string field;
        Kind kind;
        double value;  // for reals
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Fields past the range of double become plus or minus infinity or 0 instead of text; a
    // trailing letter makes the field text.
    const Case cases[] = {
        {"1e400", Kind::Real, inf}, {"-1e400", Kind::Real, -inf}, {"1e-400", Kind::Real, 0.0},
        {"1e400x", Kind::Text, 0},  {"2.5", Kind::Real, 2.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        const auto column = support::table::infer_column("v", {c.field}, true);
        ASSERT_EQ(column.kind, c.kind);
        if (c.kind == Kind::Real) {
            EXPECT_EQ(column.reals[0], c.value);
        }
    }
}

TEST(RunTables, ContigNamesEscapeLikeFormUrls) {
    const std::vector<std::pair<std::string, std::string>> cases = {{"chr1", "chr1"},
                                                                    {"chrUn_KI270302v1", "chrUn_KI270302v1"},
                                                                    {"HLA-A*01:01", "HLA-A%2A01%3A01"},
                                                                    {"chr 1", "chr+1"},
                                                                    {"a+b", "a%2Bb"},
                                                                    {"a/b", "a%2Fb"},
                                                                    {"\xC3\xA9", "%C3%A9"},
                                                                    {"x~y.z|%", "x~y.z%7C%25"}};
    // Letters, digits and _ . - ~ are kept, a space becomes +, and every other byte becomes % and
    // two upper-case hex digits, each byte of a multi-byte UTF-8 character separately.
    for (const auto& [name, escaped] : cases) EXPECT_EQ(quote_plus(name), escaped);
}

TEST(RunTables, PfmLinesKeepTheirEndsAsLineFeeds) {
    TempDir temp;
    const fs::path path = temp.path() / "m.pfm";
    // CRLF, a lone CR and LF each end a line and become a single LF; the last line has no end and
    // is kept without one.
    std::ofstream(path) << "a\r\nb\rc\nd";
    EXPECT_EQ(read_lines_keep_ends(path.string()), (std::vector<std::string>{"a\n", "b\n", "c\n", "d"}));
    // Truncating leaves the file empty, which gives no lines.
    std::ofstream(path, std::ios::trunc).flush();
    EXPECT_TRUE(read_lines_keep_ends(path.string()).empty());
}

TEST(StepEntry, ListOptionsSplitAtEveryComma) {
    const auto parse = [](std::vector<std::string> words) {
        // The program name goes first, in argv[0]; the pointers stay valid because words lives
        // through this call.
        words.insert(words.begin(), "omnibundle");
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        return cli(static_cast<int>(argv.size()), argv.data());
    };
    const support::Dict only = parse({"--run-metadata", "m.json"});
    // The dictionary holds 20 entries even with one option given, unset ones being None.
    EXPECT_EQ(only.size(), 20u);
    EXPECT_TRUE(only.at("data_tables").is_none());
    // Values split at every comma without trimming and keep empty pieces; an empty value gives one
    // empty piece.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"a,b", {"a", "b"}}, {"a, b", {"a", " b"}}, {"a,,b", {"a", "", "b"}}, {"a,", {"a", ""}}, {"", {""}}};
    for (const auto& [value, pieces] : cases)
        EXPECT_EQ(parse({"--run-metadata", "m", "--atac-metrics", value}).at("atac_metrics").as_texts(), pieces);
    // A repeated option keeps only its last value.
    EXPECT_EQ(parse({"--run-metadata", "m", "--data-tables", "x", "--data-tables", "y,z"}).at("data_tables").as_texts(),
              (std::vector<std::string>{"y", "z"}));
    // peak_annotation stays a single text.
    EXPECT_EQ(parse({"--run-metadata", "m", "--peak_annotation", "p"}).at("peak_annotation").as_text(), "p");
    // Leaving out --run-metadata, or giving an unknown option, ends parsing with SystemExit.
    EXPECT_THROW(parse({}), support::SystemExit);
    EXPECT_THROW(parse({"--run-metadata", "m", "--unknown", "x"}), support::SystemExit);
}

TEST(StepEntry, SuffixScansTakeTheLastCaseSensitiveMatch) {
    const PathList paths = std::vector<std::string>{"a/Run1_ATAC_Cell_by_Peak_MEX.zip", "Cell_by_Peak_MEX.zip.bak",
                                                    "b/cell_by_peak_mex.zip", "Cell_by_Peak_MEX.zip"};
    // Matches are case-sensitive ends of the path: the .bak name and the lower-case name fail, and
    // the later of the two matches wins.
    EXPECT_EQ(last_with_suffix(paths, "Cell_by_Peak_MEX.zip"), "Cell_by_Peak_MEX.zip");
    EXPECT_EQ(last_with_suffix(paths, "_ATAC_Cell_by_Motif_MEX.zip"), std::nullopt);
    // No path list gives no match.
    EXPECT_EQ(last_with_suffix(std::nullopt, "x"), std::nullopt);
}

TEST(MotifPositions, ImportStoresIndicesOrLogsAndStoresNothing) {
    AnnData motifs, peaks;
    motifs.var.index = {"A(M1)", "B(M2)"};
    peaks.var.index = {"p0", "p1", "p2"};
    const std::string header = "peak\tmotif_name\tchrom\tstart\tend\tscore\tstrand\n";
    struct Case {
        std::string body;
        std::string logged;
        bool stored;
    };
    // Three records on p2: motif_idx is each motif's position in motifs' var index, so A(M1),
    // B(M2), A(M1) give 0, 1, 0, and the empty score becomes NaN. p9 is no peak, + is no accepted
    // strand and an empty start fails; a header alone is reported as empty.
    const Case cases[] = {
        {"p2\tA(M1)\tchr1\t1\t5\t0.5\t1\np2\tB(M2)\tchr1\t7\t9\t\t-1\np2\tA(M1)\tchr2\t3\t4\t2\t1\n",
         "Imported 3 motif position records for 2 motifs across 1 peaks", true},
        {"p9\tA(M1)\tchr1\t1\t5\t0.5\t1\n", "Failed to import motif positions: ", false},
        {"p1\tA(M1)\tchr1\t1\t5\t0.5\t+\n", "Failed to import motif positions: ", false},
        {"p1\tA(M1)\tchr1\t\t5\t0.5\t1\n", "Failed to import motif positions: ", false},
        {"", "Motif positions file is empty", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        TempDir temp;
        const fs::path path = temp.path() / "pos.tsv";
        std::ofstream(path) << header << c.body;
        // A copy of motifs per case, so no case starts with a stored table.
        AnnData target = motifs;
        LogCapture log;
        // Not wrapped in a try block: these failures surface in the log and leave uns unchanged
        // rather than throwing.
        import_motif_positions(target, peaks, path.string());
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        EXPECT_EQ(target.uns.find("motif_positions") != nullptr, c.stored);
        if (!c.stored) continue;
        const Frame& table = std::get<Frame>(*target.uns.find("motif_positions"));
        std::vector<std::string> names;
        for (const auto& column : table.columns) names.push_back(column.name);
        // peak and motif_name are replaced by motif_idx and peak_idx at the end of the table.
        EXPECT_EQ(names,
                  (std::vector<std::string>{"chrom", "start", "end", "score", "strand", "motif_idx", "peak_idx"}));
        EXPECT_EQ(std::get<std::vector<std::uint16_t>>(table.find("motif_idx")->data),
                  (std::vector<std::uint16_t>{0, 1, 0}));
        EXPECT_TRUE(std::isnan(std::get<std::vector<float>>(table.find("score")->data)[1]));
    }
}

}  // namespace
}  // namespace omnibundle_test

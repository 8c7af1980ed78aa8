/*
 * Tests the reading of GTF lines and attributes, the renaming of VDJ genes, and the
 * FeatureAssigner built from a GTF inside a temporary working folder. The line and attribute
 * parsers are fed tables of raw text. The assigner tests check its schedule, trees, contigs and
 * the gene_info JSON it writes when built. They then parse SAM lines into records, assign each
 * one, and read back the XF tag and the FeatureCounts tallied over the whole table.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "BamRecords.h"
#include "FeatureAssigner.h"
#include "GenemeterState.h"
#include "TestSupport.h"

namespace {

using testsupport::SamRecords;

// A line counts as a record once it has nine tab-separated columns, even if the last is empty, and
// the attributes keep a trailing newline; eight columns, comment lines and empty text are not
// records, and a '#' cuts the attributes even inside quotes.
TEST(GtfLine, SplitsNineColumnsAndCutsComments) {
    struct Case {
        std::string text;
        bool record;
        std::string attributes;
    };
    const std::vector<Case> table = {
        {"chr1\tsrc\tgene\t100\t200\t.\t+\t.\tgene_id \"G1\";\n", true, "gene_id \"G1\";\n"},
        {"chr1\tsrc\tgene\t100\t200\t.\t+\t.\t", true, ""},
        {"chr1\tsrc\tgene\t100\t200\t.\t+\t.", false, ""},
        {"chr1\tsrc\tgene\t100\t200\t.\t+\t\t", true, ""},
        {"chr1\tsrc\tgene\t100\t200\t.\t+\t", false, ""},
        {"# comment line", false, ""},
        {"", false, ""},
        {"chr1\tsrc\tgene\t100\t200\t.\t+\t.\tgene_name \"A#B\"; gene_id \"X\";", true, "gene_name \"A"}};
    for (const Case& c : table) {
        // Each case parses its own writable copy, since the parser is given a char pointer into
        // the text.
        std::string text = c.text;
        GTFLine line;
        EXPECT_EQ(parseGtfLine(line, text.data()), c.record) << c.text;
        if (c.record) {
            EXPECT_EQ(std::string(line.attributes), c.attributes);
        }
    }
    // Numeric columns take their leading digits: "12x" gives 12 and "." gives 0 for the end, while
    // the score reads as 3.5 and the frame as 2.
    std::string text = "c\ts\texon\t12x\t.\t3.5\t-\t2\ta";
    GTFLine line;
    ASSERT_TRUE(parseGtfLine(line, text.data()));
    EXPECT_EQ(line.start, 12u);
    EXPECT_EQ(line.end, 0u);
    EXPECT_DOUBLE_EQ(line.score, 3.5);
    EXPECT_EQ(line.strand, '-');
    EXPECT_EQ(line.frame, 2u);
}

// A value is either quoted or bare up to a semicolon. A bare value without a closing semicolon, an
// unclosed quote, a name without a value and a missing name all give empty text. A key that merely
// ends in the name, as xgene_name does, still matches.
TEST(GtfLine, Attributes) {
    const std::vector<std::tuple<std::string, std::string, std::string>> table = {
        {"gene_id \"G1\"; gene_name \"A1\";", "gene_name", "A1"},
        {"gene_id X1; gene_name \"A1\";", "gene_id", "X1"},
        {"gene_name \"A1\"; gene_id X1", "gene_id", ""},
        {"gene_name \"A1", "gene_name", ""},
        {"xgene_name \"B\";", "gene_name", "B"},
        {"gene_id \"G1\";", "gene_name", ""},
        {"gene_name", "gene_name", ""},
        {"", "gene_name", ""}};
    for (const auto& [attributes, name, value] : table) {
        GTFLine line;
        line.attributes = attributes.c_str();
        EXPECT_EQ(getGtfAttribute(line, name.c_str()), value) << attributes;
    }
}

// Names of the listed kinds get a chain suffix, and the kind gets a VDJ_, CONSTANT_VDJ_ or
// NOT_VDJ_ prefix; constant genes in the given set also get Forward or Reverse by strand. As the
// rows show, TRBV11-2 gets its suffix twice when its gene_type also matches a prefix, and Ighm,
// not in the set, is treated as an ordinary VDJ gene.
TEST(VdjNames, SuffixesAndKinds) {
    struct Case {
        std::vector<std::string> prefixes;
        std::string name, geneType;
        char strand;
        std::string kind, expectedName, expectedKind;
    };
    const std::unordered_set<std::string> human = {"IGHM", "TRAC", "TRBC1"};
    const std::vector<Case> table = {
        {{"IG_", "TR_"}, "TRAV1", "TR_V_gene", '+', "exon", "TRAV1|TRA_TVDJ", "VDJ_exon"},
        {{"IG_", "TR_"}, "IGHV1", "IG_V_gene", '-', "exon", "IGHV1|IGH_BVDJ", "VDJ_exon"},
        {{"IG_", "TR_"}, "IGHM", "IG_C_gene", '+', "exon", "IGHM|IGH_BForwardCONSTANTVDJ", "CONSTANT_VDJ_exon"},
        {{"IG_", "TR_"}, "TRBC1", "TR_C_gene", '-', "gene", "TRBC1|TRB_TReverseCONSTANTVDJ", "CONSTANT_VDJ_gene"},
        {{"IG_"}, "TRAC", "TR_C_gene", '+', "exon", "TRAC", "NOT_VDJ_exon"},
        {{"IG_", "TR_"}, "GAPDH", "protein_coding", '+', "exon", "GAPDH", "NOT_VDJ_exon"},
        {{"IG_"}, "TRBV11-2", "other", '-', "exon", "TRBV11-2|TRB_TVDJ", "VDJ_exon"},
        {{"IG_", "TR_"}, "TRBV11-2", "TR_V_gene", '+', "exon", "TRBV11-2|TRB_TVDJ|TRB_TVDJ", "VDJ_exon"},
        {{"IG_", "TR_"}, "XYZ1", "TR_V_gene", '+', "exon", "XYZ1", "NOT_VDJ_exon"},
        {{"IG_", "TR_"}, "Ighm", "IG_C_gene", '+', "exon", "Ighm|IGH_BVDJ", "VDJ_exon"},
    };
    for (const Case& c : table) {
        const std::string attributes = "gene_type \"" + c.geneType + "\";";
        GTFLine line;
        line.attributes = attributes.c_str();
        line.strand = c.strand;
        std::string kind = c.kind;
        std::string name = c.name;
        vdjModifyFeature(kind, name, line, c.prefixes, human, gLogger);
        EXPECT_EQ(name, c.expectedName) << c.name;
        EXPECT_EQ(kind, c.expectedKind) << c.name;
    }
    // gene_biotype stands in for a missing gene_type
    const std::string biotype = "gene_biotype \"IG_V_gene\";";
    GTFLine line;
    line.attributes = biotype.c_str();
    line.strand = '+';
    std::string kind = "gene";
    std::string name = "IGKV1";
    vdjModifyFeature(kind, name, line, {"IG_"}, human, gLogger);
    EXPECT_EQ(name, "IGKV1|IGK_BVDJ");
}

class AssignerTest : public ::testing::Test {
protected:
    testsupport::WorkingDir workingDir;
};

// Reads on chr2 come out __no_feature and reads on the padding contig __not_aligned, as the label
// table shows.
std::string headerText() {
    return "@SQ\tSN:chr1\tLN:5000\n@SQ\tSN:chr2\tLN:1000\n@SQ\tSN:STARReferenceCPadding\tLN:100\n";
}

// The standard schedule has four steps, the third for antisense exons using the same trees as the
// first. The gene_info JSON written while building is keyed by gene name in sorted order, and a
// gene without a name, as G5, gets the NO_NAME_ form of its id.
TEST_F(AssignerTest, ScheduleAndTreesOfTheStandardModel) {
    FeatureAssigner assigner(testsupport::dataFile("genes.gtf"), "", gLogger);
    ASSERT_EQ(assigner.annotationSchedule().size(), 4u);
    EXPECT_EQ(assigner.annotationSchedule()[2].category, "__antisense_exons_");
    EXPECT_EQ(assigner.annotationSchedule()[0].trees, assigner.annotationSchedule()[2].trees);
    EXPECT_EQ(assigner.contigs(), (std::set<std::string, std::less<>>{"abseq", "chr1", "stseq"}));
    const FeatureTreePair& exons = assigner.featureTrees().at("exon");
    EXPECT_EQ(exons.forward.at("chr1").size(), 6u);  // GENEA x3, GENEC, GENED, G5
    EXPECT_EQ(exons.reverse.at("chr1").size(), 2u);
    EXPECT_TRUE(exons.reverse.at("abseq").empty());
    EXPECT_EQ(testsupport::readFile("gtf.gene_info.json"),
              "{\"CD4pAbO\":{\"gene_id\":\"AB1\",\"gene_name\":\"CD4pAbO\"},"
              "\"G5\":{\"gene_id\":\"G5\",\"gene_name\":\"NO_NAME_G5\"},"
              "\"GENEA\":{\"gene_id\":\"G1\",\"gene_name\":\"GENEA\"},"
              "\"GENEB\":{\"gene_id\":\"G2\",\"gene_name\":\"GENEB\"},"
              "\"GENEC\":{\"gene_id\":\"G3\",\"gene_name\":\"GENEC\"},"
              "\"GENED\":{\"gene_id\":\"G4\",\"gene_name\":\"GENED\"},"
              "\"NOSTRAND\":{\"gene_id\":\"G8\",\"gene_name\":\"NOSTRAND\"},"
              "\"ST1stAbO\":{\"gene_id\":\"ST1\",\"gene_name\":\"ST1stAbO\"}}\n");
}

TEST_F(AssignerTest, LabelsOfTheStandardSchedule) {
    FeatureAssigner assigner(testsupport::dataFile("genes.gtf"), "", gLogger);
    SamRecords records(headerText());
    struct Case {
        std::string where;
        std::string label;
    };
    // flag, contig, position, CIGAR -> XF label
    const std::vector<Case> table = {
        {"0\tchr1\t150\t40M", "GENEA"},
        {"0\tchr1\t150\t51M198N30M", "GENEA"},
        {"0\tchr1\t905\t5S40M", "GENEA"},
        {"0\tchr1\t1000\t10M", "GENEA"},       // first base on the exon's last base
        {"0\tchr1\t90\t10M", "__intergenic"},  // ends on the base before the gene
        {"0\tchr1\t250\t40M", "__introns_GENEA"},
        {"16\tchr1\t150\t40M", "__antisense_exons_GENEA"},
        {"16\tchr1\t250\t40M", "__antisense_introns_GENEA"},
        {"0\tchr1\t4000\t40M", "__intergenic"},
        {"0\tchr1\t3060\t40M", "__ambiguous[G5+GENED]"},
        {"0\tchr1\t3200\t40M", "__ambiguousintrons_[G5+GENED]"},
        {"16\tchr1\t2410\t40M", "GENEB"},
        {"0\tchr1\t1560\t30M", "GENEC"},  // sense exon wins over the antisense exon of GENEB
        {"16\tchr1\t1560\t30M", "GENEB"},
        {"0\tchr1\t150\t40=", "__intergenic"},
        {"0\tchr1\t150\t*", "__not_aligned"},         // htslib reads a mapped record without CIGAR as unmapped
        {"0\tchr1\t2890\t5M806N5M", "__intergenic"},  // the skip alone covers GENED and G5
        {"0\tchr1\t4550\t20M", "__intergenic"},       // strand "." line is in no tree
        {"0\tchr1\t10\t20M", "__intergenic"},         // the start-0 line was skipped
        {"0\tchr2\t100\t40M", "__no_feature"},
        {"0\tSTARReferenceCPadding\t10\t40M", "__not_aligned"},
        {"4\tchr1\t150\t40M", "__not_aligned"},
        {"4\t*\t0\t*", "__not_aligned"},
    };
    // The sequence length is summed from the CIGAR operations that consume query bases (M, S, I, =
    // and X) so that the record parses: 5S40M gives 45 bases, 51M198N30M gives 81, and a * CIGAR
    // keeps the four bases ACGT.
    FeatureCounts counts;
    for (const Case& c : table) {
        const std::string where = c.where;
        const std::string cigar = where.substr(where.rfind('\t') + 1);
        std::string sequence = "ACGT";
        if (cigar != "*") {
            int length = 0;
            int number = 0;
            for (char ch : cigar) {
                if (std::isdigit(static_cast<unsigned char>(ch))) {
                    number = number * 10 + (ch - '0');
                } else {
                    if (ch == 'M' || ch == 'S' || ch == 'I' || ch == '=' || ch == 'X') length += number;
                    number = 0;
                }
            }
            sequence = std::string(length, 'A');
        }
        // Builds a full SAM line: read name r, then the flag, contig and position from the case,
        // mapping quality 255, no mate, and * for the qualities.
        const std::string line =
            "r\t" + where.substr(0, where.rfind('\t')) + "\t255\t" + cigar + "\t*\t0\t0\t" + sequence + "\t*";
        bam1_t* record = records.parse(line);
        assigner.assignFeature(counts, record, records.header());
        EXPECT_EQ(getStringTag(record, "XF"), c.label) << c.where;
    }
    // Tallies over the whole table: the four __not_aligned rows give 4. The intron row and the
    // ambiguous-intron row together give introns 2, while only the ambiguous exon row counts as
    // ambiguous. The six __intergenic rows give 6.
    EXPECT_EQ(counts.notAligned, 4u);
    EXPECT_EQ(counts.noFeature, 1u);
    EXPECT_EQ(counts.ambiguous, 1u);
    EXPECT_EQ(counts.introns, 2u);
    EXPECT_EQ(counts.antisenseExons, 1u);
    EXPECT_EQ(counts.antisenseIntrons, 1u);
    EXPECT_EQ(counts.intergenic, 6u);
    EXPECT_EQ(counts.spare, 0u);
}

// With the human constant genes the VDJ schedule has twelve steps. TRBC1 is a reverse-strand
// constant gene, so a flag-16 read gets its plain label and a forward read gets the antisense-exon
// label.
TEST_F(AssignerTest, VdjScheduleAndConstantGenes) {
    FeatureAssigner assigner(testsupport::dataFile("vdj.gtf"), "human", gLogger);
    ASSERT_EQ(assigner.annotationSchedule().size(), 12u);
    EXPECT_EQ(assigner.cGenes().count("TRBC1"), 1u);
    SamRecords records("@SQ\tSN:chr1\tLN:5000\n");
    const std::vector<std::pair<std::string, std::string>> table = {
        {"0\tchr1\t150", "TRBV11-2|TRB_TVDJ|TRB_TVDJ"},
        {"16\tchr1\t2100", "TRBC1|TRB_TReverseCONSTANTVDJ"},
        {"0\tchr1\t2100", "__antisense_exons_TRBC1|TRB_TReverseCONSTANTVDJ"},
        {"0\tchr1\t3050", "IGHV1|IGH_BVDJ"},
        {"0\tchr1\t4100", "GAPDH"},
    };
    FeatureCounts counts;
    for (size_t i = 0; i < table.size(); ++i) {
        // Every read is 20M with 20 bases, so only the flag, contig and position vary between
        // cases.
        bam1_t* record = records.parse("r\t" + table[i].first + "\t255\t20M\t*\t0\t0\t" + std::string(20, 'A') + "\t*");
        assigner.assignFeature(counts, record, records.header());
        EXPECT_EQ(getStringTag(record, "XF"), table[i].second) << table[i].first;
    }
}

// Waits for the shared JSON writer to escape member names that the program sets (values are escaped already).
TEST_F(AssignerTest, GeneInformationStaysValidJsonForAnyName) {
    // The first line has a bare gene_name holding a quote and a backslash, and A1 appears for two
    // ids. The expected JSON escapes that name both as key and as value and keeps A1 with G9, the
    // earlier line. It sorts the quoted name first because the quote character sorts before 1.
    testsupport::writeFile("odd.gtf",
                           "c1\ts\tgene\t1\t10\t.\t+\t.\tgene_id G7; gene_name A\"B\\C;\n"
                           "c1\ts\tgene\t20\t30\t.\t+\t.\tgene_id \"G8\"; gene_name \"A2\";\n"
                           "c1\ts\tgene\t40\t50\t.\t+\t.\tgene_id \"G9\"; gene_name \"A1\";\n"
                           "c1\ts\tgene\t60\t70\t.\t+\t.\tgene_id \"G10\"; gene_name \"A1\";\n");
    FeatureAssigner assigner("odd.gtf", "", gLogger);
    EXPECT_EQ(testsupport::readFile("gtf.gene_info.json"),
              "{\"A\\\"B\\\\C\":{\"gene_id\":\"G7\",\"gene_name\":\"A\\\"B\\\\C\"},"
              "\"A1\":{\"gene_id\":\"G9\",\"gene_name\":\"A1\"},\"A2\":{\"gene_id\":\"G8\",\"gene_name\":\"A2\"}}\n");
}

// A GTF that cannot be opened makes construction throw std::system_error.
TEST_F(AssignerTest, UnreadableGtfFails) {
    EXPECT_THROW(FeatureAssigner("/no/such/file.gtf", "", gLogger), std::system_error);
}

}  // namespace

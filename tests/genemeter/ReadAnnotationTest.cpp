/*
 * Tests read annotation. assignAlignmentGroup turns the SAM records of one read into a gene name,
 * a status and tags. annotateR2 also updates LibraryMetrics, writes valid-read CSV parts and
 * appends VDJ FASTQ text. readAlignedReadsChunk groups BAM records by read into chunks closed by
 * an empty end group. AnnotationTest parses text lines against a fixed header and clears the
 * global TERMINATE_STATE first, so a flag or message from an earlier test cannot leak in. sam()
 * fills in defaults, so each case differs only in flag, contig, CIGAR, XF label and NH.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "BamRecords.h"
#include "FeatureAssigner.h"
#include "GenemeterState.h"
#include "ReadAnnotation.h"
#include "TestSupport.h"

namespace {

using testsupport::SamRecords;

// chr1 is ordinary, phiX174 has its own rules, EXTRA1 is listed in headerSet, and abseq carries
// the epitag read.
const std::string HEADER =
    "@SQ\tSN:chr1\tLN:5000\n@SQ\tSN:phiX174\tLN:5000\n@SQ\tSN:EXTRA1\tLN:500\n@SQ\tSN:abseq\tLN:200\n";

// One record: name, flag, contig, 1-based position, CIGAR, XF label, NH; 40 bases.
std::string sam(const std::string& flag, const std::string& contig, const std::string& cigar, const std::string& label,
                int nh, const std::string& name = "R1;123;ACGTACGT", const std::string& position = "100",
                const std::string& bases = std::string(40, 'A')) {
    // MAPQ is 255, there is no mate and qualities are "*"; the XF tag is left out when the label
    // is empty.
    return name + "\t" + flag + "\t" + contig + "\t" + position + "\t255\t" + cigar + "\t*\t0\t0\t" + bases +
           "\t*\tNH:i:" + std::to_string(nh) + (label.empty() ? "" : "\tXF:Z:" + label);
}

class AnnotationTest : public ::testing::Test {
protected:
    void SetUp() override {
        TERMINATE_STATE.terminate = false;
        TERMINATE_STATE.messages.clear();
    }
    AlignmentGroup group(const std::vector<std::string>& lines) {
        AlignmentGroup records;
        for (const std::string& line : lines) records.push_back(samRecords.parse(line));
        return records;
    }
    ReadAssignment assign(const std::vector<std::string>& lines, bool excludeIntrons = false) {
        AlignmentGroup records = group(lines);
        return assignAlignmentGroup(samRecords.header(), records, headerSet, excludeIntrons);
    }

    testsupport::WorkingDir workingDir;
    SamRecords samRecords{HEADER};
    // A read on a contig in this set takes the contig name as its gene with status 1, even when
    // labelled __no_feature.
    std::unordered_set<std::string> headerSet{"EXTRA1"};
};

// By SAM flag: 4 is unmapped, 516 adds QC failure, 256 marks a secondary record and 16 the reverse
// strand.
TEST_F(AnnotationTest, GeneNameAndStatusOfAGroup) {
    struct Case {
        std::vector<std::string> records;
        std::string gene, status;
    };
    // Flag 4 gives x and 516 gives not_aligned. A phiX174 read with an N skip gives x. Two genes
    // across NH 2 give * with both names. One gene plus intergenic is corrected to that gene.
    // Same-chain VDJ genes merge; different chains give VDJMixed. A reverse-strand constant label
    // keeps only TRBC1, while the forward one becomes TRBC1|TRB_TVDJ.
    const std::vector<Case> table = {
        {{sam("0", "chr1", "40M", "GAPDH", 1)}, "GAPDH", "1"},
        {{sam("0", "chr1", "40M", "__introns_GAPDH", 1)}, "GAPDH", "introns_GAPDH"},
        {{sam("0", "EXTRA1", "40M", "__no_feature", 1)}, "EXTRA1", "1"},
        {{sam("4", "*", "*", "__not_aligned", 0, "R1;1;ACGTACGT", "0")}, "*", "x"},
        {{sam("516", "*", "*", "__not_aligned", 0, "R1;1;ACGTACGT", "0")}, "*", "not_aligned"},
        {{sam("0", "phiX174", "40M", "", 1)}, "phiX174", "1"},
        {{sam("0", "phiX174", "20M100N20M", "", 1)}, "phiX174", "x"},
        {{sam("0", "chr1", "40M", "A", 2), sam("256", "chr1", "40M", "B", 2)}, "*", "alignment:2_feature:A+B"},
        {{sam("0", "chr1", "40M", "A", 2), sam("256", "chr1", "40M", "__intergenic", 2)},
         "A",
         "alignment:2_feature:A:MAcorrected"},
        {{sam("0", "chr1", "40M", "__no_feature", 3), sam("256", "chr1", "40M", "__no_feature", 3),
          sam("256", "chr1", "40M", "__no_feature", 3)},
         "*",
         "alignment:3_feature:0"},
        {{sam("0", "chr1", "40M", "__alignment_not_unique", 2), sam("256", "chr1", "40M", "__alignment_not_unique", 2)},
         "*",
         "alignment_not_unique"},
        {{sam("0", "chr1", "40M", "TRBV1|TRB_TVDJ", 2), sam("256", "chr1", "40M", "TRBV2|TRB_TVDJ", 2)},
         "TRBV1|TRB_TVDJ+TRBV2|TRB_TVDJ",
         "alignment:2_feature:TRBV1|TRB_TVDJ+TRBV2|TRB_TVDJ:VDJMAcorrected"},
        {{sam("0", "chr1", "40M", "TRAV1|TRA_TVDJ", 2), sam("256", "chr1", "40M", "TRBV2|TRB_TVDJ", 2)},
         "*",
         "alignment:2_feature:TRAV1|TRA_TVDJ+TRBV2|TRB_TVDJ:VDJMixed"},
        {{sam("16", "chr1", "40M", "TRBC1|TRB_TReverseCONSTANTVDJ", 1)}, "TRBC1", "1"},
        {{sam("0", "chr1", "40M", "TRBC1|TRB_TReverseCONSTANTVDJ", 1)}, "TRBC1|TRB_TVDJ", "1"},
        {{sam("0", "chr1", "40M", "__ambiguous[TRBV1|TRB_TVDJ+TRBV2|TRB_TVDJ]", 1)},
         "TRBV1|TRB_TVDJ+TRBV2|TRB_TVDJ",
         "1"},
        {{sam("0", "chr1", "40M", "", 1)}, "", "1"},
    };
    for (const Case& c : table) {
        const ReadAssignment result = assign(c.records);
        EXPECT_EQ(result.geneName, c.gene) << c.records.front();
        EXPECT_EQ(result.status, c.status) << c.records.front();
    }
    // Excluding introns changes the gene to * but keeps the status introns_GAPDH.
    const ReadAssignment excluded = assign({sam("0", "chr1", "40M", "__introns_GAPDH", 1)}, true);
    EXPECT_EQ(excluded.geneName, "*");
    EXPECT_EQ(excluded.status, "introns_GAPDH");
}

TEST_F(AnnotationTest, TagsOfUniqueAndMultiMappedReads) {
    // For a unique reverse-strand constant read, XF is rewritten to TRBC1 and TR and TF are set to
    // *.
    AlignmentGroup unique = group({sam("16", "chr1", "40M", "TRBC1|TRB_TReverseCONSTANTVDJ", 1)});
    assignAlignmentGroup(samRecords.header(), unique, headerSet, false);
    EXPECT_EQ(getStringTag(unique[0], "XF"), "TRBC1");
    EXPECT_EQ(getStringTag(unique[0], "TR"), "*");
    EXPECT_EQ(getStringTag(unique[0], "TF"), "*");

    // In a multi-mapped group, the secondary record keeps its own XF and gets an empty TR.
    AlignmentGroup multi = group({sam("0", "chr1", "40M", "A", 2), sam("256", "chr1", "40M", "B", 2)});
    assignAlignmentGroup(samRecords.header(), multi, headerSet, false);
    EXPECT_EQ(getStringTag(multi[1], "TR"), "");
    EXPECT_EQ(getStringTag(multi[1], "XF"), "B");
}

TEST_F(AnnotationTest, ValidReadLinesAndVdjRecords) {
    std::string tcr;
    std::string bcr;
    {
        // Files close when this block ends, so the checks after it read finished output, and VDJ
        // files with nothing written are gone.
        ReadAnnotationFiles files("t");
        LibraryMetrics metrics("", AssayType::WTA, AB_UMI_ONLY, false, "human");
        const auto annotate = [&](const std::vector<std::string>& lines, bool vdjCellCalling = false) {
            AlignmentGroup records = group(lines);
            annotateR2(AssayType::WTA, samRecords.header(), records, headerSet, metrics, files, tcr, bcr, false,
                       vdjCellCalling);
            return records;
        };
        AlignmentGroup gapdh = annotate({sam("0", "chr1", "40M", "GAPDH", 1)});
        // CB and MR come from the name R1;123;ACGTACGT: cell index 123 and UMI ACGTACGT.
        EXPECT_EQ(getStringTag(gapdh[0], "CB"), "123");
        EXPECT_EQ(getStringTag(gapdh[0], "MR"), "ACGTACGT");
        const std::string epitagBases = "AAAACCCCGGGG" + std::string(28, 'T');
        // The first twelve bases of the epitag read become MR. The CSV line keeps the name's UMI
        // and adds those bases as a fourth field.
        AlignmentGroup epitag = annotate({sam("0", "abseq", "40M", "CD4pAbO", 1, "R2;7;TTTTGGGG", "1", epitagBases)});
        EXPECT_EQ(getStringTag(epitag[0], "MR"), "AAAACCCCGGGG");
        annotate(
            {sam("0", "chr1", "40M", "TRBV11-2|TRB_TVDJ", 1, "R3;9;CCCCAAAA", "100", "ACGTTT" + std::string(34, 'G'))});
        annotate({sam("0", "chr1", "40M", "GAPDH", 1, "R4;5;GGGGTTTT")}, true);  // VDJ cell calling: no line
    }
    // The TCR read becomes one FASTQ record headed by cell index, UMI and chain. Because the input
    // qualities are "*", it has 40 '~' quality characters.
    EXPECT_EQ(tcr, "@9|CCCCAAAA|TRB\nACGTTT" + std::string(34, 'G') + "\n+\n" + std::string(40, '~') + "\n");
    EXPECT_TRUE(bcr.empty());
    // Valid reads are spread over CSV parts chosen by validReadsPartIndex of the gene, one
    // cell,UMI,gene,epitag line per read.
    EXPECT_EQ(testsupport::readFile("t_Sorted_Valid_Reads.csv." + std::to_string(validReadsPartIndex("GAPDH"))),
              "123,ACGTACGT,GAPDH,\n");
    EXPECT_EQ(testsupport::readFile("t_Sorted_Valid_Reads.csv." + std::to_string(validReadsPartIndex("CD4pAbO"))),
              "7,TTTTGGGG,CD4pAbO,AAAACCCCGGGG\n");
    // VDJ files that received no buffer are removed when the files are closed
    EXPECT_FALSE(std::filesystem::exists("t_VDJ_TCR_Valid_Reads.fastq.gz"));
    EXPECT_FALSE(TERMINATE_STATE.terminate.load());
}

TEST_F(AnnotationTest, InputTagsOfOtherTypesAreReplacedByText) {
    FeatureAssigner assigner(testsupport::dataFile("genes.gtf"), "", gLogger);
    FeatureCounts counts;
    std::string tcr;
    std::string bcr;
    AlignmentGroup records =
        group({sam("0", "chr1", "40M", "", 1, "R1;123;ACGTACGT", "150") + "\tXF:i:5\tCB:A:x\tMR:i:3\tTR:i:1\tTF:i:2"});
    {
        ReadAnnotationFiles files("t");
        LibraryMetrics metrics("", AssayType::WTA, AB_UMI_ONLY, false, "");
        // assignFeature sets XF from the GTF first; annotateR2 then rewrites the remaining tags.
        assigner.assignFeature(counts, records[0], samRecords.header());
        annotateR2(AssayType::WTA, samRecords.header(), records, headerSet, metrics, files, tcr, bcr, false, false);
    }
    for (const auto& [tag, value] : std::vector<std::pair<std::string, std::string>>{
             {"XF", "GENEA"}, {"CB", "123"}, {"MR", "ACGTACGT"}, {"TR", "*"}, {"TF", "*"}}) {
        EXPECT_EQ(getStringTag(records[0], tag.c_str()), value) << tag;
    }
    EXPECT_EQ(testsupport::readFile("t_Sorted_Valid_Reads.csv." + std::to_string(validReadsPartIndex("GENEA"))),
              "123,ACGTACGT,GENEA,\n");
    EXPECT_FALSE(TERMINATE_STATE.terminate.load());
}

TEST_F(AnnotationTest, TargetedChecksDecideUsefulness) {
    {
        ReadAnnotationFiles files("t");
        LibraryMetrics metrics("", AssayType::TARGETED, AB_UMI_ONLY, false, "");
        std::string tcr;
        std::string bcr;
        const auto annotate = [&](const std::string& line) {
            AlignmentGroup records = group({line});
            annotateR2(AssayType::TARGETED, samRecords.header(), records, headerSet, metrics, files, tcr, bcr, false,
                       false);
        };
        // Only the forward read at position 5 counts as useful. Position 6, or the reverse strand
        // at 5, lands in Other_No_Feature.
        annotate(sam("0", "chr1", "40M", "GENE|AMPLICON", 1, "R1;1;ACGTACGT", "5"));
        annotate(sam("0", "chr1", "40M", "GENE|AMPLICON", 1, "R2;1;ACGTACGT", "6"));
        annotate(sam("16", "chr1", "40M", "GENE|AMPLICON", 1, "R3;1;ACGTACGT", "5"));
        EXPECT_EQ(metrics.usefulReads.load(), 1u);
        EXPECT_EQ(metrics.alignmentCategoryCounts.at("Other_No_Feature"), 2u);
    }
    EXPECT_EQ(testsupport::readFile("t_Sorted_Valid_Reads.csv." + std::to_string(validReadsPartIndex("GENE"))),
              "1,ACGTACGT,GENE,\n");
}

TEST(ChunkReading, GroupsChunksAndTheEndMarker) {
    testsupport::TempDir dir;
    std::string text = "@SQ\tSN:chr1\tLN:5000\n";
    // 1000 single-record groups, then the group "last" with two records although NH says 3.
    for (int i = 0; i < 1000; ++i) text += sam("0", "chr1", "4M", "", 1, "r" + std::to_string(i), "1", "ACGT") + "\n";
    // NH 3 with only two records left at the end of the file
    text += sam("0", "chr1", "4M", "", 3, "last", "1", "ACGT") + "\n" +
            sam("256", "chr1", "4M", "", 3, "last", "1", "ACGT") + "\n";
    testsupport::writeFile(dir.file("in.sam"), text);
    // After every chunk is freed, gReadSemaphore must be back at the count set here.
    setSemaphoreCounts(2);
    FragmentInput input;
    input.file = hts_open(dir.file("in.sam").c_str(), "r");
    input.header = sam_hdr_read(input.file);
    std::vector<size_t> sizes;
    bool ended = false;
    while (!ended) {
        Chunk chunk;
        readAlignedReadsChunk(chunk, input);
        sizes.push_back(chunk.size());
        // An empty group marks the end of the input.
        ended = chunk.back().empty();
        if (ended) {
            EXPECT_EQ(chunk[chunk.size() - 2].size(), 2u);
        }
        freeVectorBamRecords(chunk);
    }
    // 1000 singles, the "last" group and the end marker make 1002 groups: 447 + 447 + 108, where
    // 108 = 106 singles + last + marker.
    EXPECT_EQ(sizes, (std::vector<size_t>{447, 447, 108}));
    EXPECT_EQ(gReadSemaphore.load(), 2u);
    sam_hdr_destroy(input.header);
    hts_close(input.file);
}

TEST(ChunkReading, NameChangeEndsAGroupAndMissingNhIsReported) {
    TERMINATE_STATE.terminate = false;
    TERMINATE_STATE.messages.clear();
    testsupport::TempDir dir;
    std::string text = "@SQ\tSN:chr1\tLN:5000\n";
    text += sam("0", "chr1", "4M", "", 3, "a", "1", "ACGT") + "\n";  // claims 3 records, has 1
    text += sam("0", "chr1", "4M", "", 1, "b", "1", "ACGT") + "\n";
    text += "c\t0\tchr1\t1\t255\t4M\t*\t0\t0\tACGT\t*\n";  // no NH tag
    testsupport::writeFile(dir.file("in.sam"), text);
    setSemaphoreCounts(1);
    FragmentInput input;
    input.file = hts_open(dir.file("in.sam").c_str(), "r");
    input.header = sam_hdr_read(input.file);
    Chunk chunk;
    readAlignedReadsChunk(chunk, input);
    // The four groups are a, b, c and the end marker. Group a stops at one record because the next
    // name differs.
    ASSERT_EQ(chunk.size(), 4u);
    EXPECT_EQ(chunk[0].size(), 1u);
    EXPECT_EQ(std::string(bam_get_qname(chunk[1][0])), "b");
    EXPECT_TRUE(chunk[3].empty());
    EXPECT_TRUE(TERMINATE_STATE.terminate.load());
    // A record without NH sets terminate and leaves one message naming that read.
    EXPECT_EQ(TERMINATE_STATE.messages.count("BAM record without an NH tag: c"), 1u);
    freeVectorBamRecords(chunk);
    sam_hdr_destroy(input.header);
    hts_close(input.file);
}

}  // namespace

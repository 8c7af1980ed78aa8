/*
 * Checks the fixed values shared across the pipeline: the read 1 layouts of V1 and Nova beads,
 * edition names and minimum read lengths, and insert sequences. It also checks adapters against
 * their reverse complements, the order and headers of the metrics sections, and the
 * constant-region gene sets. Several checks tie one constant to others, so changing a range,
 * linker or alignment type means updating the related constants too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "Constants.h"

namespace {

// Reverses, then maps A to T, T to A, C to G and any other character to C, so the result is a true
// complement only for uppercase ACGT input.
std::string reverseComplement(std::string sequence) {
    std::reverse(sequence.begin(), sequence.end());
    for (char& base : sequence) base = base == 'A' ? 'T' : base == 'T' ? 'A' : base == 'C' ? 'G' : 'C';
    return sequence;
}

// Ranges are half-open, so the length is end minus start.
size_t length(const Range& range) { return range.end - range.start; }

}  // namespace

TEST(Constants, ReadLayoutsTileTheReadAndMatchTheLinkers) {
    struct Layout {
        const char* edition;
        std::vector<Range> ranges;  // label 1, linker 1, label 2, linker 2, label 3, UMI
        const std::string& linker1;
        const std::string& linker2;
    };
    const Layout layouts[] = {
        {"V1",
         {RANGE_CELL_LABEL_1_BEAD_VERSION_1, RANGE_LINKER_1_BEAD_VERSION_1, RANGE_CELL_LABEL_2_BEAD_VERSION_1,
          RANGE_LINKER_2_BEAD_VERSION_1, RANGE_CELL_LABEL_3_BEAD_VERSION_1, RANGE_UMI_BEAD_VERSION_1},
         STRING_LINKER_1_BEAD_VERSION_1,
         STRING_LINKER_2_BEAD_VERSION_1},
        {"Nova",
         {RANGE_CELL_LABEL_1_BEAD_VERSION_NOVA, RANGE_LINKER_1_BEAD_VERSION_NOVA, RANGE_CELL_LABEL_2_BEAD_VERSION_NOVA,
          RANGE_LINKER_2_BEAD_VERSION_NOVA, RANGE_CELL_LABEL_3_BEAD_VERSION_NOVA, RANGE_UMI_BEAD_VERSION_NOVA},
         STRING_LINKER_1_BEAD_VERSION_NOVA,
         STRING_LINKER_2_BEAD_VERSION_NOVA},
    };
    for (const Layout& layout : layouts) {
        // Each range must start where the previous one ended, beginning at 0, so the six ranges
        // tile read 1 with no gap or overlap and the last end is that edition's minimum read 1
        // length; for V1, with 9-base labels, linkers of 12 and 13 and an 8-base UMI, that is
        // 9+12+9+13+9+8 = 60.
        uint64_t position = 0;
        for (const Range& range : layout.ranges) {
            EXPECT_EQ(range.start, position) << layout.edition;
            EXPECT_EQ(range.step, 1u) << layout.edition;
            position = range.end;
        }
        EXPECT_EQ(MIN_R1_LENGTH.at(layout.edition), position);
        EXPECT_EQ(length(layout.ranges[0]), 9u);
        EXPECT_EQ(length(layout.ranges[2]), 9u);
        EXPECT_EQ(length(layout.ranges[4]), 9u);
        EXPECT_EQ(length(layout.ranges[5]), 8u);
        // Each linker string must fill exactly the range reserved for it.
        EXPECT_EQ(layout.linker1.size(), length(layout.ranges[1]));
        EXPECT_EQ(layout.linker2.size(), length(layout.ranges[3]));
    }
    EXPECT_EQ(STRING_LINKER_1_BEAD_VERSION_1.size(), 12u);
    EXPECT_EQ(STRING_LINKER_2_BEAD_VERSION_1.size(), 13u);
    EXPECT_EQ(STRING_5_PRIME_LINKER_1_BEAD_VERSION_NOVA, "AATG");
    EXPECT_EQ(STRING_5_PRIME_LINKER_2_BEAD_VERSION_NOVA, "CCAC");
}

TEST(Constants, EditionsAndInserts) {
    EXPECT_EQ(VECTOR_STRING_BEAD_VERSION_V1, std::vector<std::string>{"V1"});
    EXPECT_EQ(VECTOR_STRING_BEAD_VERSION_NOVA, std::vector<std::string>{"Nova"});
    EXPECT_EQ(VECTOR_STRING_BEAD_VERSION_NOVA_V2, std::vector<std::string>{"NovaV2"});
    EXPECT_EQ(MIN_R1_LENGTH.at("NovaV2"), 43u);
    // Exactly three editions have a minimum length; an unknown one throws from at.
    EXPECT_EQ(MIN_R1_LENGTH.size(), 3u);
    EXPECT_THROW(MIN_R1_LENGTH.at("V2"), std::out_of_range);

    EXPECT_EQ(VECTOR_STRING_INSERTS_BEAD_VERSION_1, std::vector<std::string>{""});
    // The Nova inserts come in order of length, index i holding i bases, from the empty string to
    // three bases.
    EXPECT_EQ(VECTOR_STRING_INSERTS_BEAD_VERSION_NOVA, (std::vector<std::string>{"", "A", "GT", "TCA"}));
    for (size_t i = 0; i < VECTOR_STRING_INSERTS_BEAD_VERSION_NOVA.size(); ++i)
        EXPECT_EQ(VECTOR_STRING_INSERTS_BEAD_VERSION_NOVA[i].size(), i);
    EXPECT_EQ(STRING_CELL_KEY_VERSION_A, "A");
    EXPECT_EQ(STRING_CELL_KEY_VERSION_B, "B");
}

TEST(Constants, AdaptersAndNames) {
    EXPECT_EQ(STRING_ADAPTER_TSO1_REVERSE, reverseComplement(STRING_ADAPTER_TSO1_FORWARD));
    EXPECT_EQ(STRING_ADAPTER_TSO2_REVERSE, reverseComplement(STRING_ADAPTER_TSO2_FORWARD));
    EXPECT_EQ(STRING_ADAPTER_5_PRIME_PRIMER_REVERSE_COMPLEMENT, reverseComplement(STRING_ADAPTER_5_PRIME_PRIMER));
    EXPECT_EQ(STRING_ADAPTER_TSO1_FORWARD, "TATGCGTAGTAGGTATG");
    EXPECT_EQ(STRING_ADAPTER_TSO2_FORWARD, "GTGGAGTCGTGATTATA");
    EXPECT_EQ(STRING_ADAPTER_5_PRIME_PRIMER, "ACAGGAAACTCATGGTGCGT");
    EXPECT_EQ(TAG_CL_NAME, "CB");
    EXPECT_EQ(TAG_UMI_NAME, "MR");
    EXPECT_EQ(PASS3_DELIM_STR, "|");
    EXPECT_EQ(NAMED_PIPE_ANNOTATED_R2, "annotated_r2.fastq");
    EXPECT_EQ(STRING_PHIX174, "phiX174");
}

TEST(Constants, MetricsSectionsAndColumns) {
    ASSERT_EQ(METRICS_SEGMENT_ORDERING.size(), METRICS_SEGMENT_COLUMN_HEADER_MAP.size());
    const std::pair<const char*, size_t> expectedSections[] = {
        {"filter_stats", 13}, {"read_stats", 8}, {"map_stats", 32}, {"tag_stats", 11}, {"vdj_stats", 10}};
    // Adds two per section plus its columns: (13+8+32+11+10) + 2*5 = 84.
    size_t texts = 0;
    for (size_t i = 0; i < METRICS_SEGMENT_ORDERING.size(); ++i) {
        const auto& [shortName, columns] = METRICS_SEGMENT_COLUMN_HEADER_MAP.at(METRICS_SEGMENT_ORDERING[i]);
        EXPECT_EQ(shortName, expectedSections[i].first);
        EXPECT_EQ(columns.size(), expectedSections[i].second) << shortName;
        // Every section named in the ordering must end with a Library column.
        EXPECT_EQ(columns.back(), "Library");
        texts += 2 + columns.size();
    }
    EXPECT_EQ(texts, 84u);

    ASSERT_EQ(WTA_ALIGNMENT_TYPES.size(), 15u);
    const auto& alignmentColumns = METRICS_SEGMENT_COLUMN_HEADER_MAP.at("#Alignment_Categories#").second;
    EXPECT_EQ(alignmentColumns.front(), "Cellular_Reads");
    // After the leading Cellular_Reads column each alignment type owns two adjacent columns, its
    // Cellular_Reads_ column at 1+2i and its Pct_Cellular_ column at 2+2i, so type 14 fills
    // columns 29 and 30.
    for (size_t i = 0; i < WTA_ALIGNMENT_TYPES.size(); ++i) {
        EXPECT_EQ(alignmentColumns[1 + 2 * i], "Cellular_Reads_" + WTA_ALIGNMENT_TYPES[i]);
        EXPECT_EQ(alignmentColumns[2 + 2 * i], "Pct_Cellular_" + WTA_ALIGNMENT_TYPES[i]);
    }
    EXPECT_EQ(WTA_ALIGNMENT_TYPES[0], "Mapped_to_Genes_mRNA");
    EXPECT_EQ(WTA_ALIGNMENT_TYPES[14], "Other_Intergenic");
}

TEST(Constants, ConstantRegionGenesAreCaseSensitive) {
    EXPECT_EQ(SET_STRING_HUMAN_C_GENES.size(), 21u);
    EXPECT_EQ(SET_STRING_MOUSE_C_GENES.size(), 20u);
    EXPECT_TRUE(SET_STRING_HUMAN_C_GENES.count("IGHG1"));
    EXPECT_FALSE(SET_STRING_MOUSE_C_GENES.count("IGHG1"));
    EXPECT_TRUE(SET_STRING_MOUSE_C_GENES.count("Ighg1"));
    EXPECT_FALSE(SET_STRING_HUMAN_C_GENES.count("Ighg1"));
    EXPECT_TRUE(SET_STRING_MOUSE_C_GENES.count("Ighg2c"));
    // Lookups are exact: Ighg2c is present but Ighg2 is not, and the human and mouse spellings of
    // one gene never cross sets.
    EXPECT_FALSE(SET_STRING_MOUSE_C_GENES.count("Ighg2"));
}

/*
 * Holds the fixed read layouts, sequences, names and report tables the programs share, split by
 * bead edition where they differ. The edition strings key MIN_R1_LENGTH, so a lookup with any
 * other text finds nothing. The read ranges, linker strings and minimum lengths must agree: each
 * linker's length equals the width of its range, and each edition's minimum equals the end of its
 * UMI range. The metrics tables are read together: METRICS_SEGMENT_ORDERING fixes the section
 * order, the map gives each section's short name and columns, and every column list ends with
 * Library.
 */
#pragma once

// Constants shared by all programs: bead editions, the layout of the cell-label read, linkers,
// inserts, cell-label lists, adapter and primer sequences, annotation names, and the tables of
// the sequencing metrics summary, alignment categories and constant-region genes.
//
// Every constant has internal linkage, so each source file holds its own copy, built before the
// globals of that file. The cell-label lists are references to lists built on first use, which
// gives the same guarantee without copying them into every file.

#include <map>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "CellLabelLists.h"
#include "Range.h"

// ---- Bead editions ----------------------------------------------------------------------------

static const std::string STRING_BEAD_VERSION_V1 = "V1";
// NovaV2 is its own key in MIN_R1_LENGTH, with the same minimum of 43 as Nova, since it reads with
// the Nova ranges and linkers.
static const std::string STRING_BEAD_VERSION_NOVA = "Nova";
static const std::string STRING_BEAD_VERSION_NOVA_V2 = "NovaV2";

// The editions that take the settings of each family.
static const std::vector<std::string> VECTOR_STRING_BEAD_VERSION_V1 = {STRING_BEAD_VERSION_V1};
// Each family list holds exactly one edition, so a membership test in one of these picks an
// edition by its exact name.
static const std::vector<std::string> VECTOR_STRING_BEAD_VERSION_NOVA = {STRING_BEAD_VERSION_NOVA};
static const std::vector<std::string> VECTOR_STRING_BEAD_VERSION_NOVA_V2 = {STRING_BEAD_VERSION_NOVA_V2};

// Minimum length of the cell-label read: the end of the edition's UMI range.
static const std::map<std::string, unsigned long> MIN_R1_LENGTH = {
    {STRING_BEAD_VERSION_V1, 60}, {STRING_BEAD_VERSION_NOVA, 43}, {STRING_BEAD_VERSION_NOVA_V2, 43}};

// ---- Layout of the cell-label read without insert (NovaV2 uses the Nova layout) ---------------

static const Range RANGE_CELL_LABEL_1_BEAD_VERSION_1 = {0, 9, 1};
// The V1 widths add up to the minimum length: three labels of 9, linkers of 12 and 13 and a UMI of
// 8 give 27 + 25 + 8 = 60, the end of the UMI range. The third field is 1 in every range here.
static const Range RANGE_LINKER_1_BEAD_VERSION_1 = {9, 21, 1};
static const Range RANGE_CELL_LABEL_2_BEAD_VERSION_1 = {21, 30, 1};
static const Range RANGE_LINKER_2_BEAD_VERSION_1 = {30, 43, 1};
static const Range RANGE_CELL_LABEL_3_BEAD_VERSION_1 = {43, 52, 1};
static const Range RANGE_UMI_BEAD_VERSION_1 = {52, 60, 1};

// The Nova widths add up the same way: three labels of 9, two linkers of 4 and a UMI of 8 give 27
// + 8 + 8 = 43, the Nova entry of MIN_R1_LENGTH.
static const Range RANGE_CELL_LABEL_1_BEAD_VERSION_NOVA = {0, 9, 1};
static const Range RANGE_LINKER_1_BEAD_VERSION_NOVA = {9, 13, 1};
static const Range RANGE_CELL_LABEL_2_BEAD_VERSION_NOVA = {13, 22, 1};
static const Range RANGE_LINKER_2_BEAD_VERSION_NOVA = {22, 26, 1};
static const Range RANGE_CELL_LABEL_3_BEAD_VERSION_NOVA = {26, 35, 1};
static const Range RANGE_UMI_BEAD_VERSION_NOVA = {35, 43, 1};

// ---- Linkers and inserts ----------------------------------------------------------------------

static const std::string STRING_LINKER_1_BEAD_VERSION_1 = "ACTGGCCTGCGA";
// Each linker string is as long as the width of its range: the first V1 linker has 12 bases for
// positions 9 to 21, the second 13 for 30 to 43, and each Nova linker 4 for its range of width 4.
static const std::string STRING_LINKER_2_BEAD_VERSION_1 = "GGTAGCGGTGACA";
static const std::string STRING_LINKER_1_BEAD_VERSION_NOVA = "GTGA";
static const std::string STRING_LINKER_2_BEAD_VERSION_NOVA = "GACA";
// These 4-base linkers have no range in the layouts above.
static const std::string STRING_5_PRIME_LINKER_1_BEAD_VERSION_NOVA = "AATG";
static const std::string STRING_5_PRIME_LINKER_2_BEAD_VERSION_NOVA = "CCAC";

// The insert at index i is i bases long; callers rely on it.
static const std::vector<std::string> VECTOR_STRING_INSERTS_BEAD_VERSION_1 = {""};
// The Nova inserts have lengths 0, 1, 2 and 3, so the largest index is 3. V1 has only index 0, the
// empty insert.
static const std::vector<std::string> VECTOR_STRING_INSERTS_BEAD_VERSION_NOVA = {"", "A", "GT", "TCA"};

// ---- Cell-label lists -------------------------------------------------------------------------

static const std::string STRING_CELL_KEY_VERSION_A = "A";
// These key versions are plain text; the lists below are selected with CellLabelVersion values.
static const std::string STRING_CELL_KEY_VERSION_B = "B";

// Each version has three lists, requested by position 1, 2 and 3. Each name is bound by const
// reference to the list that cellLabelList returns.
static const std::vector<std::string>& VECTOR_STRING_CELL_KEY_1_VERSION_A = cellLabelList(CellLabelVersion::A, 1);
static const std::vector<std::string>& VECTOR_STRING_CELL_KEY_2_VERSION_A = cellLabelList(CellLabelVersion::A, 2);
static const std::vector<std::string>& VECTOR_STRING_CELL_KEY_3_VERSION_A = cellLabelList(CellLabelVersion::A, 3);
static const std::vector<std::string>& VECTOR_STRING_CELL_KEY_1_VERSION_B = cellLabelList(CellLabelVersion::B, 1);
static const std::vector<std::string>& VECTOR_STRING_CELL_KEY_2_VERSION_B = cellLabelList(CellLabelVersion::B, 2);
static const std::vector<std::string>& VECTOR_STRING_CELL_KEY_3_VERSION_B = cellLabelList(CellLabelVersion::B, 3);

// ---- Adapter and primer sequences -------------------------------------------------------------

static const std::string STRING_ADAPTER_TSO1_FORWARD = "TATGCGTAGTAGGTATG";
// Each _REVERSE string is the reverse complement of its _FORWARD partner. For example, reversing
// the TSO1 forward sequence and swapping A with T and C with G gives CATACCTACTACGCATA.
static const std::string STRING_ADAPTER_TSO1_REVERSE = "CATACCTACTACGCATA";
static const std::string STRING_ADAPTER_TSO2_FORWARD = "GTGGAGTCGTGATTATA";
static const std::string STRING_ADAPTER_TSO2_REVERSE = "TATAATCACGACTCCAC";
static const std::string STRING_ADAPTER_5_PRIME_PRIMER = "ACAGGAAACTCATGGTGCGT";
// This string is the reverse complement of the primer above, built the same way as the TSO reverse
// strings.
static const std::string STRING_ADAPTER_5_PRIME_PRIMER_REVERSE_COMPLEMENT = "ACGCACCATGAGTTTCCTGT";

// ---- Names used in read annotation, intermediate files and pipes -----------------------------

static const std::string TAG_CL_NAME = "CB";
// Both tag names are two characters long.
static const std::string TAG_UMI_NAME = "MR";
static const std::string PASS3_DELIM_STR = "|";
// This name holds no folder, so it is taken relative to the folder where the pipe is made.
static const std::string NAMED_PIPE_ANNOTATED_R2 = "annotated_r2.fastq";
static const std::string STRING_PHIX174 = "phiX174";

// ---- Sequencing metrics summary ---------------------------------------------------------------

// Section tags in output order.
static const std::vector<std::string> METRICS_SEGMENT_ORDERING = {"#Read_Filtering#", "#Sequencing#",
                                                                  "#Alignment_Categories#", "#Sample_Tags#", "#VDJ#"};

// Section tag -> (short section name, column names).
static const std::map<std::string, std::pair<std::string, std::vector<std::string>>> METRICS_SEGMENT_COLUMN_HEADER_MAP =
    {
        {"#Read_Filtering#",
         {"filter_stats",
          {"Num_Reads_in_FASTQ", "Num_Read_Pair_non_Overlap", "Pct_Read_Pair_Overlap", "Num_Reads_After_Length_Filter",
           "Pct_Len_Filter", "Num_Reads_After_Q20_Filter", "Pct_Qual_Filter", "Num_Reads_After_SNF_Filter",
           "Pct_SNF_Filter", "Num_Reads_After_Combined_Filter", "Pct_Discarded_by_All_Filters",
           "Pct_Q30_Bases_in_Filtered_R2", "Library"}}},
        {"#Sequencing#",
         {"read_stats",
          {"Total_Reads", "Cellular_Reads", "Pct_Cellular", "Cellular_Reads_Aligned_Uniquely",
           "Pct_Cellular_Reads_Aligned_Uniquely", "Useful_Reads", "Pct_Useful", "Library"}}},
        {"#Alignment_Categories#",
         {"map_stats",
          {"Cellular_Reads",
           "Cellular_Reads_Mapped_to_Genes_mRNA",
           "Pct_Cellular_Mapped_to_Genes_mRNA",
           "Cellular_Reads_Mapped_to_Genes_Epitag",
           "Pct_Cellular_Mapped_to_Genes_Epitag",
           "Cellular_Reads_Mapped_to_Genes_Poolmark",
           "Pct_Cellular_Mapped_to_Genes_Poolmark",
           "Cellular_Reads_Mapped_to_Genes_VDJ_TCR",
           "Pct_Cellular_Mapped_to_Genes_VDJ_TCR",
           "Cellular_Reads_Mapped_to_Genes_VDJ_BCR",
           "Pct_Cellular_Mapped_to_Genes_VDJ_BCR",
           "Cellular_Reads_Unaligned",
           "Pct_Cellular_Unaligned",
           "Cellular_Reads_Not_Unique",
           "Pct_Cellular_Not_Unique",
           "Cellular_Reads_Other",
           "Pct_Cellular_Other",
           "Cellular_Reads_Other_No_Feature",
           "Pct_Cellular_Other_No_Feature",
           "Cellular_Reads_Other_Ambiguous",
           "Pct_Cellular_Other_Ambiguous",
           "Cellular_Reads_Other_Introns",
           "Pct_Cellular_Other_Introns",
           "Cellular_Reads_Other_Antisense",
           "Pct_Cellular_Other_Antisense",
           "Cellular_Reads_Other_Antisense_Exons",
           "Pct_Cellular_Other_Antisense_Exons",
           "Cellular_Reads_Other_Antisense_Introns",
           "Pct_Cellular_Other_Antisense_Introns",
           "Cellular_Reads_Other_Intergenic",
           "Pct_Cellular_Other_Intergenic",
           "Library"}}},
        {"#Sample_Tags#",
         {"tag_stats",
          {"Total_Reads", "Useful_Reads", "Pct_Useful", "Cellular_Reads", "Pct_Cellular",
           "Reads_with_Correct_Start_Position", "Pct_Correct_Start", "Reads_Passing_Alignment_Length", "Pct_Align_Len",
           "Final_Useful_Reads_After_Subsampling", "Library"}}},
        {"#VDJ#",
         {"vdj_stats",
          {"Total_Reads", "Cellular_Reads", "Pct_Cellular", "Cellular_VDJ_Filtered_Reads", "Pct_Cellular_VDJ_Filtered",
           "Cellular_VDJ_BCR_Filtered_Reads", "Pct_Cellular_VDJ_BCR_Filtered", "Cellular_VDJ_TCR_Filtered_Reads",
           "Pct_Cellular_VDJ_TCR_Filtered", "Library"}}},
};

// Alignment categories of the library metrics, in counter order.
static const std::vector<std::string> WTA_ALIGNMENT_TYPES = {"Mapped_to_Genes_mRNA",
                                                             "Mapped_to_Genes_Epitag",
                                                             "Mapped_to_Genes_Poolmark",
                                                             "Mapped_to_Genes_VDJ_TCR",
                                                             "Mapped_to_Genes_VDJ_BCR",
                                                             "Unaligned",
                                                             "Not_Unique",
                                                             "Other",
                                                             "Other_No_Feature",
                                                             "Other_Ambiguous",
                                                             "Other_Introns",
                                                             "Other_Antisense",
                                                             "Other_Antisense_Exons",
                                                             "Other_Antisense_Introns",
                                                             "Other_Intergenic"};

// ---- Constant-region genes of immune receptors ------------------------------------------------

static const std::unordered_set<std::string> SET_STRING_HUMAN_C_GENES = {
    "IGHA1", "IGHA2", "IGHD",  "IGHE",  "IGHG1", "IGHG2", "IGHG3", "IGHG4", "IGHM",  "IGKC", "IGLC1",
    "IGLC2", "IGLC3", "IGLC6", "IGLC7", "TRAC",  "TRBC1", "TRBC2", "TRDC",  "TRGC1", "TRGC2"};

// Matching in these sets is exact and case-sensitive, so the human "IGHM" and the mouse "Ighm"
// each match only their own species' set. The human set holds 21 names and the mouse set 20.
static const std::unordered_set<std::string> SET_STRING_MOUSE_C_GENES = {
    "Igha",  "Ighg1", "Ighg2a", "Ighg2b", "Ighg2c", "Ighe",  "Ighm",  "Ighd",  "Igkc",  "Iglc1",
    "Iglc2", "Iglc3", "Trac",   "Trbc1",  "Trbc2",  "Trgc1", "Trgc2", "Trgc3", "Trgc4", "Trdc"};

/*
 * Tests LibraryMetrics::update, which takes a UMI, gene name, status text, epitag UMI and a flag,
 * returns an UpdateResult, and adds to the read counters and alignmentCategoryCounts. A table maps
 * each status form to its category and usefulness. Other tests cover the UMI option, the UMI
 * length gate, VDJ chain classification, the targeted checks and summing with +=.
 * calculateRelativeMetrics derives summary sections from the counters and a quality JSON block,
 * and writes aggregate categories back into the counters.
 */
#include <gtest/gtest.h>

#include "Constants.h"
#include "LibraryMetrics.h"

namespace {

// An eight-base UMI passes the length check; seven or nine bases are rejected, as shortUmi shows.
const std::string UMI8 = "ACGTACGT";
// With R1_AND_AB_UMI this twelve-base epitag UMI joins UMI8, giving 20 characters.
const std::string ABUMI = "AAAACCCCGGGG";

LibraryMetrics wta(UMIOption option = AB_UMI_ONLY, bool excludeIntrons = false, std::string vdj = "") {
    return LibraryMetrics("", AssayType::WTA, option, excludeIntrons, std::move(vdj));
}

TEST(LibraryMetrics, StatusesGiveCategoriesAndUsefulness) {
    struct Case {
        std::string gene, status;
        std::string category;
        bool useful;
    };
    const std::vector<Case> table = {
        {"GENEA", "1", "Mapped_to_Genes_mRNA", true},
        {"GENEA", "alignment:2_feature:GENEA:MAcorrected", "Mapped_to_Genes_mRNA", true},
        {"*", "alignment:2_feature:A+B", "Not_Unique", false},
        {"*", "alignment_not_unique", "Not_Unique", false},
        {"*", "ambiguous[A+B]", "Other_Ambiguous", false},
        {"GENEA", "introns_GENEA", "Other_Introns", true},
        {"*", "antisense_exons_GENEA", "Other_Antisense_Exons", false},
        {"*", "antisense_introns_GENEA", "Other_Antisense_Introns", false},
        {"*", "intergenic", "Other_Intergenic", false},
        {"*", "x", "Unaligned", false},
        {"*", "no_feature", "Other_No_Feature", false},
        {"*", "not_aligned", "Other_No_Feature", false},
        {"phiX174", "1", "Other_No_Feature", false},
        {"ST1stAbO", "1", "Mapped_to_Genes_Poolmark", true},
    };
    // A fresh object for each case means every counter checked must be exactly 0 or 1.
    for (const Case& c : table) {
        LibraryMetrics metrics = wta();
        const UpdateResult result = metrics.update(UMI8, c.gene, c.status, "", true);
        EXPECT_EQ(result.isUseful, c.useful) << c.status;
        // at() throws if the key is absent, so this also proves the category exists.
        EXPECT_EQ(metrics.alignmentCategoryCounts.at(c.category), 1u) << c.status;
        EXPECT_EQ(metrics.cellularReads.load(), 1u);
        EXPECT_EQ(metrics.usefulReads.load(), c.useful ? 1u : 0u);
        // Every category except Unaligned and Not_Unique counts as aligned uniquely.
        const bool unique = c.category != "Unaligned" && c.category != "Not_Unique";
        EXPECT_EQ(metrics.alignedUniquelyReads.load(), unique ? 1u : 0u) << c.status;
    }
    // With excludeIntrons, an intron read still lands in Other_Introns but is no longer useful.
    LibraryMetrics excluding = wta(AB_UMI_ONLY, true);
    EXPECT_FALSE(excluding.update(UMI8, "*", "introns_GENEA", "", true).isUseful);
    EXPECT_EQ(excluding.alignmentCategoryCounts.at("Other_Introns"), 1u);
}

TEST(LibraryMetrics, UmiChoiceAndLengths) {
    LibraryMetrics both = wta(R1_AND_AB_UMI);
    EXPECT_TRUE(both.update(UMI8, "CD4pAbO", "1", ABUMI, true).isUseful);  // 20 characters
    EXPECT_EQ(both.alignmentCategoryCounts.at("Mapped_to_Genes_Epitag"), 1u);
    // An epitag gene with an empty epitag UMI is dropped before any counting under all three
    // options.
    for (UMIOption option : {R1_UMI_ONLY, AB_UMI_ONLY, R1_AND_AB_UMI}) {
        LibraryMetrics metrics = wta(option);
        EXPECT_FALSE(metrics.update(UMI8, "CD4pAbO", "1", "", true).isUseful);  // no epitag UMI: never counted
        EXPECT_EQ(metrics.cellularReads.load(), 0u);
    }
    // update throws for an option outside the named ones, and cellularReads stays 0, so the throw
    // comes before counting.
    LibraryMetrics invalid = wta(static_cast<UMIOption>(7));
    EXPECT_THROW(invalid.update(UMI8, "CD4pAbO", "1", ABUMI, true), std::invalid_argument);
    EXPECT_EQ(invalid.cellularReads.load(), 0u);

    LibraryMetrics shortUmi = wta();
    // A seven-base and a nine-base UMI: phiX and sample-tag reads still reach their own counters,
    // but no cellular read or category is added.
    EXPECT_FALSE(shortUmi.update("ACGTACG", "phiX174", "1", "", true).isUseful);
    EXPECT_FALSE(shortUmi.update("ACGTACGTA", "ST1stAbO", "1", "", true).isUseful);
    EXPECT_EQ(shortUmi.phixReads.load(), 1u);
    EXPECT_EQ(shortUmi.sampleTagReads.load(), 1u);
    EXPECT_EQ(shortUmi.cellularReads.load(), 0u);
    EXPECT_EQ(shortUmi.alignmentCategoryCounts.at("Other_No_Feature"), 0u);
}

TEST(LibraryMetrics, VdjChainsAndTargetedGate) {
    LibraryMetrics vdj = wta(AB_UMI_ONLY, false, "human");
    EXPECT_EQ(vdj.update(UMI8, "TRBV2|TRB_TVDJ", "1", "", true).chainType, "TCR");
    EXPECT_EQ(vdj.update(UMI8, "IGHV1|IGH_BVDJ", "1", "", true).chainType, "BCR");
    const UpdateResult odd = vdj.update(UMI8, "ODDVDJ", "1", "", true);
    EXPECT_EQ(odd.chainType, "");
    // All three reads count as VDJ reads, but only the two with a recognised TCR or BCR chain
    // count as filtered.
    EXPECT_EQ(vdj.vdjReads.load(), 3u);
    EXPECT_EQ(vdj.vdjFilteredReads.load(), 2u);
    EXPECT_EQ(vdj.vdjTcrFilteredReads.load(), 1u);
    EXPECT_EQ(vdj.vdjBcrFilteredReads.load(), 1u);
    EXPECT_EQ(vdj.alignmentCategoryCounts.at("Mapped_to_Genes_mRNA"), 1u);
    EXPECT_EQ(vdj.alignmentCategoryCounts.at("Mapped_to_Genes_VDJ_TCR"), 1u);

    LibraryMetrics targeted("hs", AssayType::TARGETED, AB_UMI_ONLY, false, "");
    const TargetedChecks startOnly{true, false};
    EXPECT_FALSE(targeted.update(UMI8, "GENE", "x", "", false).isUseful);
    // With the fifth argument false, a targeted read with status 1 is not useful and goes to
    // Other_No_Feature, like the sample tag on the next call.
    EXPECT_FALSE(targeted.update(UMI8, "GENE", "1", "", false).isUseful);
    // Passing only the start check is not enough for a sample tag; the next call needs both checks
    // and the flag set.
    const UpdateResult tag = targeted.update(UMI8, "ST1stAbO", "1", "", false, &startOnly);
    EXPECT_FALSE(tag.isSampleTag);
    EXPECT_EQ(targeted.alignmentCategoryCounts.at("Unaligned"), 1u);
    EXPECT_EQ(targeted.alignmentCategoryCounts.at("Other_No_Feature"), 2u);
    const TargetedChecks bothChecks{true, true};
    EXPECT_TRUE(targeted.update(UMI8, "ST1stAbO", "1", "", true, &bothChecks).isSampleTag);
    // Both tag reads had the start check, giving 2; only the second had the length check, giving
    // 1.
    EXPECT_EQ(targeted.tagCorrectStartReads.load(), 2u);
    EXPECT_EQ(targeted.tagAlignLengthReads.load(), 1u);
    EXPECT_EQ(targeted.sampleTagReads.load(), 1u);
}

TEST(LibraryMetrics, SumsAndRelativeMetrics) {
    LibraryMetrics fresh = wta();
    // Summing two fresh objects keeps every WTA category present and at zero.
    fresh += wta();
    for (const std::string& name : WTA_ALIGNMENT_TYPES) EXPECT_EQ(fresh.alignmentCategoryCounts.at(name), 0u);

    LibraryMetrics metrics("hs", AssayType::WTA, AB_UMI_ONLY, false, "human");
    metrics.cellularReads = 40;
    metrics.alignmentCategoryCounts["Other_Antisense_Exons"] = 5;
    metrics.alignmentCategoryCounts["Other_Antisense_Introns"] = 7;
    metrics.alignmentCategoryCounts["Mapped_to_Genes_mRNA"] = 10;
    metrics.alignmentCategoryCounts["Mapped_to_Genes_Epitag"] = 4;
    metrics.alignmentCategoryCounts["Unaligned"] = 6;
    metrics.alignmentCategoryCounts["Not_Unique"] = 8;
    metrics.usefulReads = 1;
    metrics.tagCorrectStartReads = 3;
    LibraryMetrics copy(metrics);
    LibraryMetrics combined("hs", AssayType::WTA, AB_UMI_ONLY, false, "human");
    // Adding the original and its copy doubles each counter: 40 becomes 80 and 3 becomes 6.
    combined += metrics;
    combined += copy;
    EXPECT_EQ(combined.cellularReads.load(), 80u);
    EXPECT_EQ(combined.tagCorrectStartReads.load(), 6u);

    JsonValue block;
    block["Number of reads after quality filtering"] = std::string("x");
    // A string where the read count belongs makes the conversion throw std::bad_cast.
    EXPECT_THROW(metrics.calculateRelativeMetrics(block), std::bad_cast);

    JsonValue quality;
    quality.parse("{\"Number of reads after quality filtering\": 3}");
    JsonValue relative = metrics.calculateRelativeMetrics(quality);
    // The aggregates are sums written into the counters: 5 + 7 antisense gives 12, and 10 mRNA + 4
    // epitag gives 14.
    EXPECT_EQ(metrics.alignmentCategoryCounts.at("Other_Antisense"), 12u);
    EXPECT_EQ(metrics.alignmentCategoryCounts.at("Mapped_to_Genes"), 14u);
    EXPECT_EQ(metrics.alignmentCategoryCounts.at("Other"), 12u);
    EXPECT_EQ(relative["read_stats"].size(), 7u);
    // These values fit percentages over the 3 quality-filtered reads: 1 useful read gives 33.33,
    // and 40 cellular reads give 1333.33.
    EXPECT_EQ(static_cast<std::string>(relative["read_stats"][6]), "33.33");
    EXPECT_EQ(static_cast<std::string>(relative["read_stats"][2]), "1333.33");
    EXPECT_EQ(relative["map_stats"].size(), 31u);
    EXPECT_EQ(static_cast<std::string>(relative["map_stats"][1]), "10");
    // 10 mRNA reads out of 40 cellular reads gives 25.00.
    EXPECT_EQ(static_cast<std::string>(relative["map_stats"][2]), "25.00");
    EXPECT_EQ(relative["tag_stats"].size(), 10u);
    EXPECT_EQ(static_cast<std::string>(relative["tag_stats"][5]), "NA");
    EXPECT_EQ(static_cast<std::string>(relative["tag_stats"][2]), "0.00");
    EXPECT_EQ(relative["vdj_stats"].size(), 9u);
    // the same counters give the same document again
    EXPECT_EQ(metrics.calculateRelativeMetrics(quality).stringify(), relative.stringify());

    LibraryMetrics plain = wta();
    JsonValue truth;
    truth.parse("{\"Number of reads after quality filtering\": true}");
    // A boolean count is accepted and shown as 1. This library's result holds only the map_stats
    // and read_stats keys.
    JsonValue plainRelative = plain.calculateRelativeMetrics(truth);
    EXPECT_EQ(static_cast<std::string>(plainRelative["read_stats"][0]), "1");
    EXPECT_EQ(plainRelative.keys(), (std::vector<std::string>{"map_stats", "read_stats"}));
}

}  // namespace

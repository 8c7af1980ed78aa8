/*
 * Tests readvetter::check_fastqs on small simulated cohorts. It finds each lane's bead edition,
 * library, files and ATAC index orientation. It pairs R1, R2 and I2 by name across folders and
 * writes fastq_read_pairs.json and, when asked, use_star_long.json. Unusable input is refused with
 * std::invalid_argument naming the file. Each test works in an fdtest::WorkDir, so the JSON files
 * written to the working directory can be read back by their bare names.
 */
#include <gtest/gtest.h>

#include "../forgedriver/ForgedriverTestSupport.h"
#include "BeadReadSimulator.h"
#include "Readvetter.h"
#include "support/PyText.h"

namespace {

using support::Dict;
using Strings = std::vector<std::string>;

// A small cohort written as <prefix>_R1/_R2(/_I2).fastq.gz.
Strings cohort(const std::string& prefix, const std::string& edition, bool atac, bool reverse, size_t r2Length = 50,
               double junk = 0.0) {
    // Twenty cells of 10–20 reads each, with rare substitutions and no indels. junk sets the share
    // of reads that carry no usable structure.
    simulate::CohortOptions options;
    options.edition = edition;
    options.cells = 20;
    options.minReadsPerCell = 10;
    options.maxReadsPerCell = 20;
    options.atac = atac;
    options.reverseIndex = reverse;
    options.r2Length = r2Length;
    options.junkFraction = junk;
    options.substitutionRate = 0.002;
    options.indelRate = 0.0;
    Strings paths = simulate::writeCohort(simulate::simulateCohort(options), prefix, atac);
    paths.pop_back();  // the truth table
    for (std::string& path : paths) {
        // bgzip -f replaces each file with its compressed form, so the path gains ".gz".
        EXPECT_EQ(fdtest::run({"bgzip", "-f", path}).status, 0);
        path += ".gz";
    }
    return paths;
}

TEST(Readvetter, FindsTheEditionAndOrientationOfEachLane) {
    struct Case {
        std::string edition;
        bool atac, reverse;
    };
    for (const Case& c : std::vector<Case>{{"V1", false, false},
                                           {"Nova", false, false},
                                           {"NovaV2", false, false},
                                           {"V1", true, false},
                                           {"Nova", true, true},
                                           {"NovaV2", true, true}}) {
        fdtest::WorkDir dir;
        const Strings files = cohort("Lib-" + c.edition + "_S1_L001", c.edition, c.atac, c.reverse);
        const auto [summary, lanes] = readvetter::check_fastqs(files, c.atac ? "ATAC" : "WTA", 2, false);
        ASSERT_EQ(lanes.size(), 1u);
        const Dict& lane = lanes[0];
        EXPECT_EQ(lane.at("beadVersion").as_text(), c.edition);
        EXPECT_EQ(lane.at("library").as_text(), "Lib-" + c.edition);
        EXPECT_EQ(lane.at("R1").as_text(), files[0]);
        EXPECT_EQ(lane.at("R2").as_text(), files[1]);
        if (c.atac) {
            EXPECT_EQ(lane.at("indexReadOrientation").as_text(), c.reverse ? "Reverse" : "Forward") << c.edition;
            EXPECT_EQ(lane.at("IndexPair").as_text(), "I2");
            EXPECT_EQ(lane.at("I2").as_text(), files[2]);
        }
        // The pair listing holds R1 first and then R2, both under one readPairId and the lane's
        // edition.
        const support::Value pairs = support::json_load_file("fastq_read_pairs.json");
        const auto& entries = pairs["fastq_read_pairs"].as_list();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[1]["readFlag"], support::Value("R2"));
        EXPECT_EQ(entries[1]["filename"], support::Value(files[1]));
        EXPECT_EQ(entries[0]["readPairId"], entries[1]["readPairId"]);
        EXPECT_EQ(entries[0]["beadVersion"], support::Value(c.edition));
        // With the last argument false, no use_star_long.json is written.
        EXPECT_FALSE(std::filesystem::exists("use_star_long.json"));
    }
}

TEST(Readvetter, LanesLibrariesAndLongReads) {
    fdtest::WorkDir dir;
    Strings files = cohort("A_S1_L001", "V1", false, false);
    // This lane's R2 reads are 700 bases long, the trigger for long-read alignment below.
    const Strings second = cohort("A_S1_L002", "V1", false, false, 700);
    const Strings third = cohort("B_S2_L001", "Nova", false, false);
    // The files are mixed across lanes. The lanes are expected as A L001, then B (its R2 comes
    // next), then A L002.
    files.insert(files.end(), {third[1], second[0], third[0], second[1]});
    const auto [summary, lanes] = readvetter::check_fastqs(files, "WTA", 1, true);
    ASSERT_EQ(lanes.size(), 3u);
    EXPECT_EQ(lanes[1].at("library").as_text(), "B");
    EXPECT_EQ(lanes[1].at("beadVersion").as_text(), "Nova");
    EXPECT_EQ(lanes[2].at("R2").as_text(), second[1]);
    EXPECT_EQ(summary.at("libraries").as_texts(), (Strings{"A", "B"}));
    EXPECT_EQ(fdtest::readFile("use_star_long.json"), "true\n");
    readvetter::check_fastqs({files[0], files[1]}, "WTA", 1, true);
    // With only the 50-base lane, the same call writes false.
    EXPECT_EQ(fdtest::readFile("use_star_long.json"), "false\n");
    // An empty run name is taken from the first file's library. A given name is kept and written
    // to run_name.json.
    EXPECT_EQ(readvetter::write_run_name_json("", files[0] + "," + files[1]), "A");
    EXPECT_EQ(readvetter::write_run_name_json("Given", files[0]), "Given");
    EXPECT_EQ(fdtest::readFile("run_name.json"), "{\"run_name\": \"Given\"}\n");
}

// Lanes are paired by file name, wherever the files lie; the folder tells lanes apart only when their names agree.
TEST(Readvetter, PairsLanesByNameAcrossFolders) {
    fdtest::WorkDir dir;
    const Strings a = cohort("A_S1_L001", "V1", false, false);
    const Strings b = cohort("B_S1_L001", "V1", false, false);
    for (const char* folder : {"r1", "r2", "run1", "run2"}) std::filesystem::create_directory(folder);
    // Copies a working-directory file into the folder and returns the relative path that the lanes
    // are expected to report.
    const auto moved = [](const std::string& file, const std::string& folder) {
        const std::string path = folder + "/" + file;
        std::filesystem::copy_file(file, path);
        return path;
    };
    struct Case {
        Strings reads;
        std::vector<std::pair<std::string, std::string>> pairs;  // R1, R2 of each lane, in order
    };
    const std::vector<Case> cases = {
        // R1 and R2 in folders of their own, given in any order.
        {{moved(a[0], "r1"), moved(b[1], "r2"), moved(a[1], "r2"), moved(b[0], "r1")},
         {{"r1/" + a[0], "r2/" + a[1]}, {"r1/" + b[0], "r2/" + b[1]}}},
        // The same names in two folders: each folder holds one lane.
        {{moved(a[0], "run1"), moved(a[0], "run2"), moved(a[1], "run2"), moved(a[1], "run1")},
         {{"run1/" + a[0], "run1/" + a[1]}, {"run2/" + a[0], "run2/" + a[1]}}},
    };
    for (const Case& c : cases) {
        const auto [summary, lanes] = readvetter::check_fastqs(c.reads, "WTA", 1, false);
        ASSERT_EQ(lanes.size(), c.pairs.size()) << c.reads[0];
        for (size_t i = 0; i < lanes.size(); ++i) {
            EXPECT_EQ(lanes[i].at("R1").as_text(), c.pairs[i].first);
            EXPECT_EQ(lanes[i].at("R2").as_text(), c.pairs[i].second);
        }
    }
    // Still refused: an R1 without any R2 of its name, and a name shared by folders that do not pair up.
    for (const Strings& reads :
         {Strings{"r1/" + a[0], "r2/" + b[1]}, Strings{"run1/" + a[0], "r2/" + a[1], "run2/" + a[0]}}) {
        // Both inputs leave an R1 without a matching R2: b's R2 has another name, and a[0] in run1
        // and run2 has only one R2.
        try {
            readvetter::check_fastqs(reads, "WTA", 1, false);
            ADD_FAILURE() << "accepted " << reads[0];
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find("without its R"), std::string::npos) << error.what();
        }
    }
}

TEST(Readvetter, RefusesUnusableInputNamingTheFile) {
    fdtest::WorkDir dir;
    const Strings wta = cohort("W_S1_L001", "V1", false, false);
    const Strings atac = cohort("X_S1_L001", "Nova", true, false);
    const Strings junk = cohort("J_S1_L001", "V1", false, false, 50, 0.9);
    // E has an empty R1. F has an R1 in FASTA form. P's I2 is decompressed but still named .gz.
    fdtest::writeFile("E_R1.fastq", "");
    fdtest::writeFile("E_R2.fastq", "@a\nA\n+\nI\n");
    fdtest::writeFile("F_R1.fastq", ">a\nACGT\n");
    fdtest::writeFile("F_R2.fastq", "@a\nA\n+\nI\n");
    fdtest::writeFile("P_R1.fastq.gz", fdtest::readFile(atac[0]));
    fdtest::writeFile("P_R2.fastq.gz", fdtest::readFile(atac[1]));
    fdtest::writeFile("P_I2.fastq.gz", fdtest::gunzip(atac[2]));
    struct Case {
        Strings reads;
        std::string assay, fault;
    };
    // The refusals, in order, are a missing R2, an empty R1, a FASTA R1, R1 alone, a repeated R1,
    // a file of the lane that is neither R1, R2 nor I2, ATAC without I2, an I2 that is not
    // compressed, and a lane of 90% junk reads.
    const std::vector<Case> cases = {
        {{wta[0], "absent_R2.fastq"}, "WTA", "absent_R2.fastq"},
        {{"E_R1.fastq", "E_R2.fastq"}, "WTA", "E_R1.fastq"},
        {{"F_R1.fastq", "F_R2.fastq"}, "WTA", "F_R1.fastq"},
        {{wta[0]}, "WTA", wta[0]},
        {{wta[0], wta[1], wta[0]}, "WTA", wta[0]},
        {{wta[0], wta[1], "W_S1_L001_nothing.fastq"}, "WTA", "W_S1_L001_nothing.fastq"},
        {{atac[0], atac[1]}, "ATAC", atac[0]},
        {{"P_R1.fastq.gz", "P_R2.fastq.gz", "P_I2.fastq.gz"}, "ATAC", "P_I2.fastq.gz"},
        {{junk[0], junk[1]}, "WTA", junk[0]},
    };
    for (const Case& c : cases) {
        try {
            readvetter::check_fastqs(c.reads, c.assay, 1, false);
            ADD_FAILURE() << "accepted, expected a complaint about " << c.fault;
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.fault), std::string::npos) << error.what();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "unexpected error kind: " << error.what();
        }
    }
}

}  // namespace

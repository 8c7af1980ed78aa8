/*
 * Checks the FASTA controls shipped with the project in three ways. The synthetic ones must be
 * byte for byte what the controls generator writes now, and the generator must not write a PhiX
 * file. The PhiX control must be one record of the expected length, ends and GC count. Every
 * control must hold ids unique within it and sequences unique across all controls, made only of
 * ACGT. records_of parses a FASTA file into id and sequence pairs for the last two tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "../support/ScratchFolder.h"
#include "support/Files.h"
#include "support/Utils.h"

namespace fs = std::filesystem;

namespace {

// The synthetic controls that the generator writes; the PhiX control is the real genome.
const std::vector<std::string> kSynthetic = {"hs",           "mm", "vdj-human-tcr", "vdj-human-bcr", "vdj-mouse-tcr",
                                             "vdj-mouse-bcr"};

// One FASTA record: the header line without its '>' and the sequence lines joined.
struct Record {
    std::string id;
    std::string seq;
};

std::vector<Record> records_of(const std::string& path) {
    std::vector<Record> records;
    support::LineReader lines(path);
    std::string line;
    // Lines before the first header are dropped, and sequence lines are appended with no
    // separator, so a wrapped sequence comes back as one string.
    while (lines.next(line)) {
        if (!line.empty() && line[0] == '>')
            records.push_back({line.substr(1), ""});
        else if (!records.empty())
            records.back().seq += line;
    }
    return records;
}

}  // namespace

TEST(Controls, CheckedInFilesAreTheGeneratorsOutput) {
    const std::string folder = scratch_path("controls_", "regenerated");
    fs::create_directories(folder);
    // Runs the built generator into the scratch folder, so that each written file can be compared
    // with the shipped file of the same name.
    const std::string command = std::string(std::getenv("PROJECT_BIN_DIR")) + "/controls " + folder;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    for (const auto& name : kSynthetic) {
        const std::string shipped = support::utils::get_control(name);
        EXPECT_EQ(support::read_text_file(folder + "/" + name + ".fasta"), support::read_text_file(shipped))
            << shipped << " differs from the generator's output: rerun tools/controls";
    }
    // The generator writes only the synthetic controls, so a phix.fasta here would mean it
    // produced its own PhiX.
    EXPECT_FALSE(fs::exists(folder + "/phix.fasta")) << "the generator must leave the real PhiX genome alone";
}

// The PhiX control is the phiX174 genome (GenBank J02482.1) under the control's record name, so
// that spike-in reads align to it.
TEST(Controls, PhixIsTheRealGenome) {
    const auto phix = records_of(support::utils::get_control("phix"));
    ASSERT_EQ(phix.size(), 1u);
    EXPECT_EQ(phix[0].id, "phiX174_control");
    // ASSERT, because the substr calls below assume at least 5386 bases.
    ASSERT_EQ(phix[0].seq.size(), 5386u);
    EXPECT_EQ(phix[0].seq.substr(0, 40), "GAGTTTTATCGCTTCCATGACGCAGAAGTTAACACTTTCG");
    EXPECT_EQ(phix[0].seq.substr(5386 - 30), "GATAAAAATGATTGGCGTATCCAACCTGCA");
    // The length, both ends and the G+C count together catch a truncated, shifted or edited genome
    // without storing the sequence in the test.
    std::size_t gc = 0;
    for (char base : phix[0].seq) gc += base == 'G' || base == 'C';
    EXPECT_EQ(gc, 2411u);
}

TEST(Controls, HoldDistinctPlainSequencesUnderTheExpectedIds) {
    // The set of sequences spans every control, so a sequence that appears in two different
    // controls fails too, while ids need only be unique within one control.
    std::set<std::string> seqs;
    std::vector<std::string> controls = kSynthetic;
    controls.push_back("phix");
    for (const auto& name : controls) {
        std::set<std::string> ids;
        for (const auto& record : records_of(support::utils::get_control(name))) {
            EXPECT_TRUE(ids.insert(record.id).second) << record.id << " twice in " << name;
            EXPECT_TRUE(seqs.insert(record.seq).second) << record.id << " repeats a sequence";
            // find_first_not_of returns npos only when every base is A, C, G or T, so lowercase or
            // N fails.
            EXPECT_EQ(record.seq.find_first_not_of("ACGT"), std::string::npos) << record.id;
        }
    }
    const auto phix = records_of(support::utils::get_control("phix"));
    ASSERT_EQ(phix.size(), 1u);
    EXPECT_NE(phix[0].id.find("phiX"), std::string::npos);
    EXPECT_EQ(phix[0].seq.size(), 5386u);
    for (const char* version : {"hs", "mm"}) {
        const auto tags = records_of(support::utils::get_control(version));
        ASSERT_EQ(tags.size(), 12u);
        EXPECT_EQ(tags.front().id, "Tag_01|stAbO");
        EXPECT_EQ(tags.back().id, "Tag_12|stAbO");
    }
    EXPECT_EQ(records_of(support::utils::get_control("vdj-human-tcr"))[0].id, "TRAC|TRA_TVDJ");
    EXPECT_EQ(records_of(support::utils::get_control("vdj-human-bcr"))[0].id, "IGHM|IGH_BVDJ");
    EXPECT_EQ(records_of(support::utils::get_control("vdj-mouse-tcr"))[0].id, "Trac|TRA_TVDJ");
    // Control names are compared exactly: "Hs" is not "hs".
    EXPECT_THROW(support::utils::get_control("Hs"), std::invalid_argument);
}

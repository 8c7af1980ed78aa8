/*
 * Checks the FASTA helpers: the duplicate check that repairs, sorts and writes records or stops,
 * the epitag suffix check, combining files, the emptiness test and the choice of valid targets per
 * cell calling mode. Each test runs in its own FreshFolder working folder. new_log returns only
 * the log text written since its previous call, so each row of a case table is checked against its
 * own messages, under a SCOPED_TRACE that names the row.
 */
#include <optional>

#include "FreshFolder.h"
#include "genomegate/Genomegate.h"
#include "support/Constants.h"
#include "support/Errors.h"

using namespace genomegate;
namespace call = support::constants::PutativeCellCall;

namespace {

class FastaChecks : public FreshFolder {};

// Builds records whose id fills both of the first two fields, as the combine test expects of
// records read from files.
std::vector<FastaRecord> records(std::initializer_list<std::pair<const char*, const char*>> id_seq) {
    std::vector<FastaRecord> out;
    for (const auto& [id, seq] : id_seq) out.push_back({id, id, seq});
    return out;
}

}  // namespace

// The rows expect records in byte order, so upper case sorts first (B, G1, G2, a). They also
// expect repair before deduplication: CD4|PABO with ACGT becomes CD4|pAbO with seven A letters
// appended, which equals the second record, so only one copy is kept. The tail goes only on ids
// ending exactly in pAbO, not on CD8_pabo, and 130 letters wrap as lines of 60, 60 and 10.
TEST_F(FastaChecks, DuplicateCheckRepairsSortsAndDropsExactRepeats) {
    const struct {
        const char* name;
        std::vector<FastaRecord> input;
        std::string output;
        std::string log;
    } cases[] = {
        {"sorted_by_code", records({{"G2", "ACGT"}, {"G1", "TTTT"}, {"a", "CC"}, {"B", "GG"}}),
         ">B\nGG\n>G1\nTTTT\n>G2\nACGT\n>a\nCC\n", ""},
        {"exact_repeat", records({{"G1", "ACGT"}, {"G1", "ACGT"}}), ">G1\nACGT\n",
         "Found the following duplicated sequences in the reference file(s). Only keeping one...\n>G1\nACGT\n"},
        {"suffix_case_and_tail", records({{"CD4|PABO", "ACGT"}, {"CD4|pAbO", "ACGTAAAAAAA"}}),
         ">CD4|pAbO\nACGTAAAAAAA\n", "Only keeping one"},
        {"tail_needs_exact_suffix", records({{"CD4_pAbO", "ACGT"}, {"CD8_pabo", "ACGT"}, {"X|pAbO", "Gaaaaaaa"}}),
         ">CD4_pAbO\nACGTAAAAAAA\n>CD8_pabo\nACGT\n>X|pAbO\nGaaaaaaaAAAAAAA\n", ""},
        {"sixty_a_line", records({{"L", std::string(130, 'C').c_str()}}),
         ">L\n" + std::string(60, 'C') + "\n" + std::string(60, 'C') + "\n" + std::string(10, 'C') + "\n", ""},
        {"no_records", {}, "", ""},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fasta_duplicate_check(c.input, "out.fasta"), "out.fasta");
        EXPECT_EQ(read("out.fasta"), c.output);
        const std::string log = new_log();
        // An empty expected log demands that nothing was logged; the find that follows then passes
        // for any log, since an empty string is found at position 0.
        EXPECT_EQ(c.log.empty(), log.empty()) << log;
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
}

TEST_F(FastaChecks, DuplicateCheckStopsOnEmptyOrConflictingRecordsWithoutOutput) {
    const std::string conflict =
        "Duplicated sequences with different Ids and/or duplicated Ids with different sequences found in reference "
        "file(s).";
    // A stop must throw SystemExit with status 1 and leave no out.fasta. In empty_beats_conflict
    // the G1 records conflict too, yet only the empty sequences are reported, so the empty check
    // ends the call first; their ids are listed in input order, E1 then E2.
    const struct {
        const char* name;
        std::vector<FastaRecord> input;
        std::string exit_message;
        std::vector<std::string> log;
    } cases[] = {
        {"ids_differ_in_case",
         records({{"G1", "ACGT"}, {"g1", "ACGT"}}),
         conflict,
         {"The following sequences are duplicated with different ids:",
          "There are 2 different Ids for sequence 'ACGT':", ">G1\nACGT\n", ">g1\nACGT\n"}},
        {"sequences_differ_in_case",
         records({{"G1", "ACGT"}, {"G1", "acgt"}}),
         conflict,
         {"The following sequence Ids are duplicated with different sequences:",
          "There are 2 different sequences for Id 'G1':", ">G1\nacgt\n"}},
        {"empty_beats_conflict",
         records({{"E1", ""}, {"G1", "A"}, {"G1", "C"}, {"E2", ""}}),
         "The fasta sequence(s) for Id(s): 'E1, E2' cannot be empty.",
         {"There are 2 empty sequences in the fasta file(s). The fasta sequence(s) for the following Id(s) cannot be "
          "empty:\n>E1\n>E2\n"}},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        try {
            fasta_duplicate_check(c.input, "out.fasta");
            ADD_FAILURE() << "no exit";
        } catch (const support::SystemExit& e) {
            EXPECT_EQ(e.status(), 1);
            EXPECT_EQ(std::string(e.what()), c.exit_message);
        }
        EXPECT_FALSE(exists("out.fasta"));
        const std::string log = new_log();
        for (const auto& line : c.log) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }

    // X with three sequences stands twice in the list of conflicting ids: its block is logged twice.
    auto three = records({{"X", "A"}, {"X", "C"}, {"X", "G"}});
    EXPECT_THROW(fasta_duplicate_check(three, "out.fasta"), support::SystemExit);
    const std::string log = new_log();
    const std::string block = "There are 3 different sequences for Id 'X':";
    const auto first = log.find(block);
    ASSERT_NE(first, std::string::npos);
    // Searching again from just past the first hit proves that the block occurs a second time.
    EXPECT_NE(log.find(block, first + 1), std::string::npos);
}

// The id is the header up to its first space. The rows expect every occurrence of that id in the
// header to gain |pAbO, ids already ending in pAbO in any case to stay as they are, and an empty
// header to become |pAbO. The result is written into the working folder under the input's file
// name, and the input is left unchanged.
TEST_F(FastaChecks, EpitagCheckAppendsTheSuffixToEveryIdWithoutIt) {
    const struct {
        const char* header;
        const char* written;
        bool logged;
    } cases[] = {
        {"CD4", "CD4|pAbO", true},
        {"CD4 anti-human CD4 clone", "CD4|pAbO anti-human CD4|pAbO clone", true},
        {"CD4|PABO", "CD4|PABO", false},
        {"CD4pabo", "CD4pabo", false},
        {"CD4|pAbO some text", "CD4|pAbO some text", false},
        {"", "|pAbO", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const std::string input = write("in/tags.fasta", std::string(">") + c.header + "\nACgt\n>Z|pAbO\nTT\n");
        const std::string out = fasta_epitag_check(input);
        EXPECT_EQ(out, (std::filesystem::current_path() / "tags.fasta").string());
        EXPECT_EQ(read(out), std::string(">") + c.written + "\nACgt\n>Z|pAbO\nTT\n");
        const std::string log = new_log();
        const std::string id = std::string(c.header).substr(0, std::string(c.header).find(' '));
        const std::string note =
            "Epitag reference sequence identifier \"" + id + "\" does not end with \"pAbO\". Appending it...";
        EXPECT_EQ(log.find(note) != std::string::npos, c.logged) << log;
        EXPECT_EQ(log.find("Appending it...") != std::string::npos, c.logged) << log;
        EXPECT_EQ(read(input), std::string(">") + c.header + "\nACgt\n>Z|pAbO\nTT\n");
    }
    EXPECT_EQ(read(fasta_epitag_check(write("none.fa", ""))), "");
}

// Records come out in file order, and a file listed twice is read twice. Multi-line sequences are
// joined (AC and GT give ACGT), and each description is cut to the id at the first space or tab,
// as the written all.fa shows.
TEST_F(FastaChecks, CombineAndEmptinessFollowFileAndRecordOrder) {
    write("a.fa", ">x first\nAC\nGT\n>y\nGG\n");
    write("b.fasta", ">z\tdesc\nTT\n");
    const auto combined = combine_fastas({"a.fa", "b.fasta", "a.fa"}, "all.fa");
    std::vector<std::string> ids;
    for (const auto& record : combined) {
        ids.push_back(record.id);
        EXPECT_EQ(record.description, record.id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"x", "y", "z", "x", "y"}));
    EXPECT_EQ(combined[0].seq, "ACGT");
    EXPECT_EQ(read("all.fa"), ">x\nACGT\n>y\nGG\n>z\nTT\n>x\nACGT\n>y\nGG\n");
    EXPECT_EQ(combine_fastas({"b.fasta"}).size(), 1u);
    EXPECT_FALSE(exists(""));
    EXPECT_TRUE(combine_fastas({}, "none.fa").empty());
    EXPECT_EQ(read("none.fa"), "");
    // A missing input raises runtime_error, and no output file is created even though a.fa was
    // readable.
    EXPECT_THROW(combine_fastas({"a.fa", "missing.fa"}, "x.fa"), std::runtime_error);
    EXPECT_FALSE(exists("x.fa"));

    EXPECT_TRUE(fasta_is_empty_check(write("zero.fa", "")));
    // Emptiness means no header line: text without one counts as empty, while a lone header does
    // not.
    EXPECT_TRUE(fasta_is_empty_check(write("text.fa", "no header here\n")));
    EXPECT_FALSE(fasta_is_empty_check(write("header.fa", ">only\n")));
    EXPECT_THROW(fasta_is_empty_check("missing.fa"), std::runtime_error);
}

// The rows expect a missing or empty path, or an empty file, to give false. protein_only needs an
// id ending in |pAbO with exactly that case, and mrna_only needs a record without that suffix.
// mrna_and_protein and vdj_only accept these files.
TEST_F(FastaChecks, ValidTargetsDependOnTheCellCallingMode) {
    write("protein.fa", ">CD4|pAbO\nAC\n");
    write("lower.fa", ">CD4|pabo\nAC\n");
    write("mixed.fa", ">CD4|pAbO\nAC\n>GENE1\nGG\n");
    write("empty.fa", "");
    const struct {
        std::optional<std::string> fp;
        int mode;
        bool valid;
    } cases[] = {
        {std::nullopt, call::atac_only, false},  {std::string(), call::protein_only, false},
        {"empty.fa", call::atac_only, false},    {"protein.fa", call::protein_only, true},
        {"lower.fa", call::protein_only, false}, {"protein.fa", call::mrna_only, false},
        {"mixed.fa", call::mrna_only, true},     {"lower.fa", call::mrna_and_protein, true},
        {"protein.fa", call::vdj_only, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fp.value_or("none") + " mode " + std::to_string(c.mode));
        EXPECT_EQ(valid_targets_for_cell_call(c.fp, c.mode), c.valid);
    }
    // These modes throw NotImplementedError even with a real file, while atac_only above returned
    // false for a missing or empty file, so the path checks come before the mode is examined.
    for (int mode : {call::atac_only, call::mrna_and_atac, call::protein_and_atac, 99}) {
        try {
            valid_targets_for_cell_call("mixed.fa", mode);
            ADD_FAILURE() << mode;
        } catch (const NotImplementedError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "\"" + std::to_string(mode) + "\" is not a valid putative cell calling option");
        }
    }
}

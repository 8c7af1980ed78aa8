/*
 * Drives check_reference, write_gene_lists and known_assays through whole runs in a fresh working
 * folder per test, then checks the files left behind, the log text and the exact error messages.
 * ReferenceOptions values come from options(), optionally adjusted in a lambda, and are handed to
 * check_reference. message_of turns any outcome into a string, so one EXPECT_EQ covers the right
 * text, the wrong exception type and no throw at all. Many tests also assert that a refused run
 * leaves no output files.
 */
#include <algorithm>
#include <cstring>
#include <functional>

#include "FreshFolder.h"
#include "StubStar.h"
#include "genomegate/Genomegate.h"
#include "support/Constants.h"
#include "support/Errors.h"
#include "support/PyText.h"
#include "support/Shell.h"
#include "support/Utils.h"

using namespace genomegate;
namespace call = support::constants::PutativeCellCall;

namespace {

// Fixture whose one addition builds a reference folder by hand, so archive runs can skip
// unpacking.
class Driver : public FreshFolder {
protected:
    // An unpacked reference folder in the working folder, given by a path elsewhere.
    std::string unpacked_reference(const std::string& gtf) {
        // Each STAR index member holds a single "x": enough for presence checks, and removing one
        // (as with SA later) makes the index check fail.
        for (const char* member : {"SA", "Genome", "SAindex", "chrNameLength.txt"})
            write(std::string("Halvard_Corvane_Reference_Files/star_index/") + member, "x");
        write("Halvard_Corvane_Reference_Files/genes.gtf", gtf);
        // The returned path lies outside the working folder, yet runs given it are expected to use
        // the same-named folder written here and to log that the archive is already unpacked.
        return "/elsewhere/Halvard_Corvane_Reference_Files";
    }
};

// Only the assay words and the cell-call mode are set; every other option keeps its default, with
// mRNA-only as the default mode.
ReferenceOptions options(std::vector<std::string> assay, int mode = call::mrna_only) {
    ReferenceOptions o;
    o.assay = std::move(assay);
    o.putative_cell_call = mode;
    return o;
}

// Error is caught first, so when it is std::exception every standard exception yields its own
// what(). Any other throw gives "another kind of error", and a clean return gives "no error"; none
// of these equals a real expected message.
template <typename Error>
std::string message_of(const std::function<void()>& run) {
    try {
        run();
    } catch (const Error& e) {
        return e.what();
    } catch (...) {
        return "another kind of error";
    }
    return "no error";
}

}  // namespace

// Each case must throw, and only the leading part of the message is compared, because some
// messages carry further text after the part given here.
TEST_F(Driver, StopsAtTheFirstInconsistencyWithItsMessage) {
    write("mrna.fa", ">GENE1|amplicon_1\nACGT\n");
    write("protein.fa", ">CD4|pAbO\nACGT\n");
    // e1.fa and e2.fasta are empty, so they count as given but hold no target; the log checks
    // below expect one warning for each.
    write("e1.fa", "");
    write("e2.fasta", "");
    write("a/tags.fasta", ">CD4\nAC\n");
    write("b/tags.fasta", ">CD8\nGG\n");
    write("tags.fasta", ">GENE2\nTT\n");
    // Copies the options and applies one change, so each table entry can be written as a single
    // expression.
    const auto with = [](ReferenceOptions o, const std::function<void(ReferenceOptions&)>& change) {
        change(o);
        return o;
    };
    const struct {
        const char* name;
        ReferenceOptions o;
        std::string message;
    } cases[] = {
        {"both_references",
         with(options({"ATAC"}),
              [](auto& o) {
                  o.targeted_reference = {"mrna.fa"};
                  o.reference_archive = "ref.tar.gz";
              }),
         "A run should either have a targeted-panel FASTA or a Reference Files tarball, not both."},
        {"all_inputs_empty",
         with(options({"Targeted"}),
              [](auto& o) {
                  o.targeted_reference = {"e1.fa", "e2.fasta"};
              }),
         "Empty or improperly formatted fasta file(s) or no reference file(s) provided."},
        {"double_blank",
         with(options({"Targeted"}, call::mrna_and_protein),
              [](auto& o) {
                  // None of these is read: the first is compressed and the other two lack a .fa or
                  // .fasta ending. For this mode the expected text has nothing between "the" and
                  // "cell".
                  o.targeted_reference = {"x.fasta.gz", "panel", "refs.b/panel"};
              }),
         "No targets found for the  cell calling method! Aborting..."},
        {"mrna_only_without_mrna", with(options({"Targeted"}), [](auto& o) { o.targeted_reference = {"protein.fa"}; }),
         "No targets found for the mRNA-only cell calling method! Aborting..."},
        {"wta_protein_only",
         with(options({"WTA"}, call::protein_only), [](auto& o) { o.supplemental_reference = {"mrna.fa"}; }),
         "No targets found for the protein-only cell calling method! Aborting..."},
        {"wta_without_archive", options({"WTA"}),
         "A WTA or ATAC run needs a reference archive or an unpacked Halvard_Corvane_Reference_Files directory "
         "(--reference-archive)."},
        {"empty_list_is_not_given",
         with(options({"ATAC"}), [](auto& o) { o.reference_archive = "/x/Halvard_Corvane_Reference_Files"; }),
         "Could not find bwa-mem2_index directory in reference archive !"},
        {"wta_folder_missing",
         with(options({"WTA"}), [](auto& o) { o.reference_archive = "/x/Halvard_Corvane_Reference_Files"; }),
         "Could not find star_index directory in reference archive !"},
        {"epitag_same_name",
         with(options({"WTA"}),
              [](auto& o) {
                  // Both files have the base name tags.fasta, so their checked copies would land
                  // on the same path.
                  o.epitag_reference = {"a/tags.fasta", "b/tags.fasta"};
              }),
         "The Epitag reference files 'a/tags.fasta' and 'b/tags.fasta' share the name tags.fasta and would overwrite "
         "each other's checked copy."},
        {"epitag_onto_input",
         with(options({"WTA"}),
              [](auto& o) {
                  o.epitag_reference = {"a/tags.fasta"};
                  // The checked copy of a/tags.fasta would be named tags.fasta, which is this
                  // supplemental input in the working folder.
                  o.supplemental_reference = {"tags.fasta"};
              }),
         "The checked copy of the Epitag reference file 'a/tags.fasta' would overwrite the reference file "
         "'tags.fasta'."},
        {"unknown_sample_tags", with(options({"WTA"}), [](auto& o) { o.sample_tags_version = "hs9"; }),
         "no control file for 'hs9'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Any standard exception type passes here; the later tests pin std::invalid_argument where
        // the type matters.
        const std::string message = message_of<std::exception>([&] { check_reference(c.o); });
        EXPECT_EQ(message.substr(0, c.message.size()), c.message);
    }
    const std::string log = log_text();
    EXPECT_NE(log.find("The fasta file 'e1.fa' is empty or improperly formatted."), std::string::npos);
    EXPECT_NE(log.find("The fasta file 'e2.fasta' is empty or improperly formatted."), std::string::npos);
    // The two Epitag refusals above left both files with the text they were written with.
    EXPECT_EQ(read("tags.fasta"), ">GENE2\nTT\n");
    EXPECT_EQ(read("b/tags.fasta"), ">CD8\nGG\n");

    // ATAC-only calling on a Targeted run is refused with NotImplementedError, whose message
    // quotes the mode's numeric value.
    auto atac = options({"Targeted"}, call::atac_only);
    atac.targeted_reference = {"mrna.fa"};
    EXPECT_EQ(message_of<NotImplementedError>([&] { check_reference(atac); }),
              "\"5\" is not a valid putative cell calling option");
}

TEST_F(Driver, FoldsTheRunsSequencesIntoAnUnpackedReference) {
    const std::string gtf =
        "#annotation\nchr1\tsim\texon\t1\t50\t.\t+\t.\tgene_id \"G\"; transcript_id \"T\"; "
        "gene_type \"x\";\n";
    ReferenceOptions o = options({"WTA"});
    o.reference_archive = unpacked_reference(gtf);
    // Only sup.FA is read. The .gz file is compressed and .txt is not a FASTA ending, while the
    // .FA and .Fasta endings match in any letter case.
    o.supplemental_reference = {"sup.FA", "skip.fasta.gz", "sup.txt"};
    o.epitag_reference = {"ab.Fasta"};
    o.sample_tags_version = "hs";
    o.vdj_version = "human";
    write("sup.FA", ">S2 second\nGGGG\n>S1\nAAAA\n");
    write("ab.Fasta", ">CD4\nCCCC\n");
    check_reference(o);

    // Records are sorted by id and the description " second" is dropped. The Epitag record gains
    // the |pAbO suffix and seven A's after its sequence: CCCC plus 7 gives the length 11 checked
    // below.
    EXPECT_EQ(read("combined_fastas.fasta"), ">CD4|pAbO\nCCCCAAAAAAA\n>S1\nAAAA\n>S2\nGGGG\n");
    // The original annotation is replaced by the extended one, which starts with the original text
    // unchanged.
    EXPECT_FALSE(exists("Halvard_Corvane_Reference_Files/genes.gtf"));
    const std::string final_gtf = read("Halvard_Corvane_Reference_Files/genes_with_combined_extra_seq.gtf");
    ASSERT_EQ(final_gtf.substr(0, gtf.size()), gtf);
    const auto tags = read_fasta(support::utils::get_control("hs"));
    std::size_t rows = 0;
    for (char ch : final_gtf.substr(gtf.size())) rows += ch == '\n';
    // Three rows are appended per extra sequence. With CD4|pAbO, S1, S2 and N sample tags that
    // makes 3 * (3 + N) newlines.
    EXPECT_EQ(rows, 3 * (3 + tags.size()));
    // The S1 row spans 1 to 4 because its sequence AAAA has four bases.
    EXPECT_NE(final_gtf.find("S1\tspike_in_sequence\texon\t1\t4\t.\t+\t.\tgene_id \"S1\"; gene_name \"S1\"; "
                             "transcript_id \"S1\"; gene_type \"spike_in_sequence\";"),
              std::string::npos);
    EXPECT_TRUE(exists("combined_extra_seq.fasta"));

    // The gene list holds the sorted combined ids followed by the sample tags in control-file
    // order, written with ", " between items.
    std::string ids = "[\"CD4|pAbO\", \"S1\", \"S2\"";
    for (const auto& tag : tags) ids += ", \"" + tag.id + "\"";
    EXPECT_EQ(read("full-gene-list.json"), ids + "]");
    // This WTA run writes no target-gene map.
    EXPECT_FALSE(exists("target-gene.json"));
    const support::Value lengths = support::json_loads(read("transcript_length.json"));
    // T's length 50 comes from its exon row spanning 1 to 50 in the annotation.
    EXPECT_EQ(lengths["T"].as_int(), 50);
    EXPECT_EQ(lengths["CD4|pAbO"].as_int(), 11);
    EXPECT_EQ(lengths[tags[0].id].as_int(), static_cast<std::int64_t>(tags[0].seq.size()));
    EXPECT_NE(log_text().find("Reference archive appears to already be unpacked"), std::string::npos);
}

// With no FASTA inputs and Custom sample tags, no extra sequence exists, so genes.gtf is kept and
// both JSON outputs are written empty.
TEST_F(Driver, WithoutExtraSequencesTheReferenceGtfStays) {
    ReferenceOptions o = options({"WTA"});
    o.reference_archive = unpacked_reference("chr9\tsim\tgene\t1\t5\t.\t+\t.\tgene_id \"G\";\n");
    o.sample_tags_version = "Custom";
    check_reference(o);
    EXPECT_TRUE(exists("Halvard_Corvane_Reference_Files/genes.gtf"));
    EXPECT_FALSE(exists("combined_fastas.fasta"));
    EXPECT_FALSE(exists("combined_extra_seq.fasta"));
    EXPECT_EQ(read("full-gene-list.json"), "[]");
    EXPECT_EQ(read("transcript_length.json"), "{}");
}

// A rerun without the predefined peaks of the earlier run leaves no peaks beside its own files, and
// logs what it removed; the user's files stay.
TEST_F(Driver, ARerunWithoutPeaksRemovesTheEarlierRunsPeaks) {
    ReferenceOptions o = options({"WTA"});
    o.reference_archive = unpacked_reference("chr9\tsim\tgene\t1\t5\t.\t+\t.\tgene_id \"G\";\n");
    o.sample_tags_version = "Custom";
    write("peaks.bed", "chr9\t1\t5\n");
    o.predefined_peaks = "peaks.bed";
    // A run given predefined peaks leaves a compressed peaks file and its .tbi index in the
    // working folder.
    check_reference(o);
    const std::vector<std::string> peaks = {"predefined_ATAC_Peaks.bed.gz", "predefined_ATAC_Peaks.bed.gz.tbi"};
    for (const std::string& name : peaks) ASSERT_TRUE(exists(name)) << name;
    // Clearing the option makes the next run delete both files and log each removal.
    o.predefined_peaks.clear();
    check_reference(o);
    for (const std::string& name : peaks) {
        EXPECT_FALSE(exists(name)) << name;
        EXPECT_NE(log_text().find("Removed " + name + ", written by an earlier run in this folder"), std::string::npos)
            << log_text();
    }
    // The user's own peaks.bed and the outputs of this run itself remain.
    for (const char* name : {"peaks.bed", "full-gene-list.json", "transcript_length.json"})
        EXPECT_TRUE(exists(name)) << name;
    EXPECT_TRUE(exists("Halvard_Corvane_Reference_Files/genes.gtf"));
}

TEST_F(Driver, GeneListsCombineTargetsOfOneGene) {
    const std::vector<std::string> ids = {"GENE1|amplicon_2",
                                          "GENE1|amplicon_1",
                                          "CD4|antibody_1|pAbO",
                                          "Tag_1|stAbO",
                                          "TRAC|VDJ",
                                          "TRAC|vdj",
                                          "phiX174",
                                          "|lead",
                                          "GENE1|amplicon_1"};
    // With false, each id maps to the text before its first '|', except ids ending in |pAbO,
    // |stAbO or |VDJ, which map to themselves. TRAC|vdj maps to TRAC, so that match is
    // case-sensitive. Keys are sorted, the duplicate appears once and |lead maps to the empty
    // string.
    write_gene_lists(ids, {"Targeted"}, false);
    EXPECT_EQ(read("target-gene.json"),
              "{\"CD4|antibody_1|pAbO\": \"CD4|antibody_1|pAbO\", \"GENE1|amplicon_1\": \"GENE1\", "
              "\"GENE1|amplicon_2\": \"GENE1\", \"TRAC|VDJ\": \"TRAC|VDJ\", \"TRAC|vdj\": \"TRAC\", "
              "\"Tag_1|stAbO\": \"Tag_1|stAbO\", \"phiX174\": \"phiX174\", \"|lead\": \"\"}");
    // The gene list holds the distinct mapped names, sorted, including the empty one; phiX174 is
    // left out although it is in the map.
    EXPECT_EQ(read("full-gene-list.json"),
              "[\"\", \"CD4|antibody_1|pAbO\", \"GENE1\", \"TRAC\", \"TRAC|VDJ\", \"Tag_1|stAbO\"]");

    write("target-gene.json", "stale");
    // With true, the gene list holds the distinct ids themselves, phiX174 again left out, and
    // target-gene.json is not touched.
    write_gene_lists(ids, {"Targeted"}, true);
    EXPECT_EQ(read("full-gene-list.json"),
              "[\"CD4|antibody_1|pAbO\", \"GENE1|amplicon_1\", \"GENE1|amplicon_2\", \"TRAC|VDJ\", \"TRAC|vdj\", "
              "\"Tag_1|stAbO\", \"|lead\"]");
    EXPECT_EQ(read("target-gene.json"), "stale");

    // With no ids, a false flag and Targeted among the assays, both files are still written,
    // empty.
    write_gene_lists({}, {"WTA", "Targeted"}, false);
    EXPECT_EQ(read("full-gene-list.json"), "[]");
    EXPECT_EQ(read("target-gene.json"), "{}");
}

TEST_F(Driver, PanelRunAddsPhixOnceAndRefusesAnExistingIndexFolder) {
    // star.calls() records every index build the run requests, so the test can count them.
    StubStar star(root() / "stub", "ok");
    write("panel.fa", ">GENE1|amplicon_1\nACGTACGTAC\n>GENE1|amplicon_2\nTTGGCCAA\n");
    ReferenceOptions o = options({"Targeted"});
    o.targeted_reference = {"panel.fa"};
    check_reference(o);
    const auto combined = read_fasta(std::string("Halvard_Corvane_Reference_Files/combined_panel.fa"));
    const auto phix = read_fasta(support::utils::get_control("phix"));
    // The two panel records come first and the PhiX control is appended last.
    ASSERT_EQ(combined.size(), 3u);
    EXPECT_EQ(combined.back().id, phix[0].id);
    EXPECT_EQ(read("Halvard_Corvane_Reference_Files/combined_panel.gtf").substr(0, 16), "GENE1|amplicon_1");
    // Both amplicons fold into GENE1; the PhiX control appears in the target map but not in the
    // gene list.
    EXPECT_EQ(read("full-gene-list.json"), "[\"GENE1\"]");
    EXPECT_EQ(read("target-gene.json"), "{\"GENE1|amplicon_1\": \"GENE1\", \"GENE1|amplicon_2\": \"GENE1\", \"" +
                                            phix[0].id + "\": \"" + phix[0].id + "\"}");
    EXPECT_EQ(star.calls().size(), 1u);
    // A second run in the same folder stops at the index folder, before any panel file is written.
    EXPECT_THROW(check_reference(o), std::runtime_error);
    EXPECT_EQ(star.calls().size(), 1u);

    // A panel that holds a PhiX record in any letter case gets no control; with no FASTA at all the
    // panel is the control alone.
    std::filesystem::remove_all("Halvard_Corvane_Reference_Files");
    // my_PHIX counts as a PhiX record in any letter case, so no control is added and two records
    // remain.
    write("panel.fa", ">my_PHIX\nACGT\n>GENE2\nGGCC\n");
    check_reference(o);
    EXPECT_EQ(read_fasta("Halvard_Corvane_Reference_Files/combined_panel.fa").size(), 2u);
    std::filesystem::remove_all("Halvard_Corvane_Reference_Files");
    // With no FASTA at all the panel is built from the PhiX control alone.
    check_reference(options({"Targeted"}, call::vdj_only));
    const auto alone = read_fasta("Halvard_Corvane_Reference_Files/combined_panel.fa");
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0].seq, phix[0].seq);
    EXPECT_EQ(read("transcript_length.json"), "{\"" + phix[0].id + "\": 5386}");
}

// Assay words are read in any letter case, as the other programs read them; an unknown word is
// refused, naming it and the known ones, before anything is written.
TEST_F(Driver, AssayWordsAreKnownOrRefused) {
    // The lower-case word is accepted as WTA.
    ReferenceOptions o = options({"wta"});
    o.reference_archive = unpacked_reference("chr9\tsim\tgene\t1\t5\t.\t+\t.\tgene_id \"G\";\n");
    // Without SA the STAR index check fails, which shows the word was read as WTA, since a panel
    // run would not look.
    std::filesystem::remove("Halvard_Corvane_Reference_Files/star_index/SA");
    // Read as a WTA run, the reference is checked for its STAR index (a panel run would not look).
    EXPECT_EQ(message_of<std::invalid_argument>([&] { check_reference(o); }).substr(0, 60),
              "The STAR index Halvard_Corvane_Reference_Files/star_index la");
    write("Halvard_Corvane_Reference_Files/star_index/SA", "x");
    check_reference(o);
    // Each word becomes its canonical spelling; order and duplicates are kept.
    EXPECT_EQ(known_assays({"wta", "TARGETED", "atac", "Targeted"}),
              (std::vector<std::string>{"WTA", "Targeted", "ATAC", "Targeted"}));
    std::filesystem::remove_all("Halvard_Corvane_Reference_Files");
    for (const std::vector<std::string>& assay :
         {std::vector<std::string>{"wtx"}, {"WTA", "RNA"}, {""}, {"Targeted "}, {}}) {
        ReferenceOptions panel = options(assay);
        panel.targeted_reference = {"panel.fa"};
        write("panel.fa", ">GENE1\nACGT\n");
        const std::string message = message_of<std::invalid_argument>([&] { check_reference(panel); });
        const std::string word = assay.empty() ? "" : assay.back();
        if (assay.empty())
            EXPECT_EQ(message, "No assay given (--assay): the known assays are WTA, Targeted, ATAC.");
        else
            EXPECT_EQ(message, "Unknown assay '" + word +
                                   "' (--assay): the known assays are WTA, Targeted, ATAC, in any letter case.");
        // The refusal comes before anything is written.
        EXPECT_FALSE(exists("Halvard_Corvane_Reference_Files"));
        EXPECT_FALSE(exists("combined_fastas.fasta"));
    }
}

// Record names that would break the annotation rows or the gene lists, and a FASTQ file given as
// a FASTA, are refused with the file and line before anything is built.
TEST_F(Driver, RecordNamesUnfitForTheAnnotationAreRefusedWithTheirLine) {
    const struct {
        const char* name;
        std::string content;
        std::string message;
    } cases[] = {
        {"quote_and_backslash", ">GENE1\nACGT\n>G\"q\\\nACGT\n",
         "panel.fa, line 3: the record name 'G\"q\\\\' holds '\"', which would break its annotation row."},
        {"semicolon", ">A;B\nACGT\n", "panel.fa, line 1: the record name 'A;B' holds ';'"},
        {"comma", "\n>GENE1\nAC\nGT\n>CD4,CD8\nACGT\n",
         "panel.fa, line 5: the record name 'CD4,CD8' holds ',', which no gene name may hold."},
        {"no_name", ">GENE1\nACGT\n> described only\nACGT\n", "panel.fa, line 3: the record name '' has no name."},
        {"fastq", "@read1\nACGT\n+\nIIII\n", "panel.fa, line 1: a FASTQ record, not a FASTA one"},
    };
    StubStar star(root() / "stub", "ok");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write("panel.fa", c.content);
        ReferenceOptions o = options({"Targeted"});
        o.targeted_reference = {"panel.fa"};
        const std::string message = message_of<std::invalid_argument>([&] { check_reference(o); });
        EXPECT_EQ(message.substr(0, c.message.size()), c.message);
        EXPECT_FALSE(exists("Halvard_Corvane_Reference_Files"));
    }
    // No case reached an index build.
    EXPECT_TRUE(star.calls().empty());
    // The same check holds for the Epitag and supplemental files of an archive run.
    ReferenceOptions o = options({"WTA"});
    o.reference_archive = unpacked_reference("chr9\tsim\tgene\t1\t5\t.\t+\t.\tgene_id \"G\";\n");
    write("sup.fasta", ">S1\nACGT\n>S\"2\nACGT\n");
    o.supplemental_reference = {"sup.fasta"};
    EXPECT_EQ(message_of<std::invalid_argument>([&] { check_reference(o); }).substr(0, 38),
              "sup.fasta, line 3: the record name 'S\"");
    // The annotation is not extended after the refusal.
    EXPECT_FALSE(exists("Halvard_Corvane_Reference_Files/genes_with_combined_extra_seq.gtf"));
}

// An extra sequence named like a genome contig, and an annotation without a feature line, are
// refused before the annotation is extended.
TEST_F(Driver, ExtraSequencesNamedLikeContigsAndEmptyAnnotationsAreRefused) {
    const std::string gtf = "#c\nchr9\tsim\tgene\t1\t5\t.\t+\t.\tgene_id \"G\";\n";
    const struct {
        const char* name;
        std::string gtf;
        std::string extra;
        std::string message;
    } cases[] = {
        {"gtf_contig", gtf, ">S1\nAC\n>chr9\nACGT\n",
         "combined_fastas.fasta, line 3: the extra sequence 'chr9' is named like a contig of the genome "
         "(Halvard_Corvane_Reference_Files/genes.gtf, line 2): give it a name of its own."},
        {"star_contig", gtf, ">chrM\nACGT\n",
         "combined_fastas.fasta, line 1: the extra sequence 'chrM' is named like a contig of the genome "
         "(Halvard_Corvane_Reference_Files/star_index/chrName.txt, line 2)"},
        {"empty_gtf", "", ">S1\nACGT\n",
         "The reference annotation Halvard_Corvane_Reference_Files/genes.gtf holds no feature line."},
        {"comments_only", "#only\n\n", "",
         "The reference annotation Halvard_Corvane_Reference_Files/genes.gtf holds no feature line."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a newly written reference folder.
        std::filesystem::remove_all("Halvard_Corvane_Reference_Files");
        ReferenceOptions o = options({"WTA"});
        o.reference_archive = unpacked_reference(c.gtf);
        write("Halvard_Corvane_Reference_Files/star_index/chrName.txt", "chr9\nchrM\n");
        if (!c.extra.empty()) {
            write("sup.fa", c.extra);
            o.supplemental_reference = {"sup.fa"};
        }
        EXPECT_EQ(message_of<std::invalid_argument>([&] { check_reference(o); }).substr(0, c.message.size()),
                  c.message);
        // After every refusal the annotation is unchanged and none of the run's outputs exist.
        EXPECT_EQ(read("Halvard_Corvane_Reference_Files/genes.gtf"), c.gtf);
        EXPECT_FALSE(exists("transcript_length.json"));
        EXPECT_FALSE(exists("combined_fastas.fasta"));
        EXPECT_FALSE(exists("combined_extra_seq.fasta"));
        std::filesystem::remove("sup.fa");
    }
}

// A run that fails at its last check, the predefined peaks, leaves none of its files: not the
// transcript lengths and combined FASTAs of the checks that passed, nor the reference folder it
// unpacked; a reference folder given in place stays as it was.
TEST_F(Driver, AFailedRunLeavesNoneOfItsFiles) {
    // The top-level folder name the archive is expected to contain.
    const std::string top = REFERENCE_ARCHIVE_TOP_LEVEL_DIR;
    const std::string gtf = "chr1\tsim\texon\t1\t50\t.\t+\t.\tgene_id \"G\"; transcript_id \"T\";\n";
    // Returns the sorted names in the working folder, so the test can assert that nothing else is
    // left.
    const auto folder_names = [] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator("."))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> inputs = {"peaks.bed", "sup.fasta"};
    // Runs once with the folder given in place and once with a packed archive that the run must
    // unpack itself.
    for (const bool in_place : {true, false}) {
        SCOPED_TRACE(in_place ? "folder given in place" : "archive");
        std::filesystem::remove_all(top);
        ReferenceOptions o = options({"WTA"});
        write("sup.fasta", ">S1\nACGT\n");
        // chrUn is not a contig of the reference, so the peaks check, the last one, fails after
        // the earlier checks passed.
        write("peaks.bed", "chr1\t1\t5\nchrUn\t1\t5\n");
        o.supplemental_reference = {"sup.fasta"};
        o.predefined_peaks = "peaks.bed";
        const std::string packed = (root() / "ref.tar.gz").string();
        if (in_place) {
            o.reference_archive = unpacked_reference(gtf);
        } else {
            const std::string folder = (root() / "packing" / top).string();
            for (const char* member : {"SA", "Genome", "SAindex", "chrNameLength.txt"})
                write(folder + "/star_index/" + member, "x");
            write(folder + "/genes.gtf", gtf);
            support::shell::shell_command_log_stderr(
                std::vector<std::string>{"tar", "-C", (root() / "packing").string(), "-czf", packed, top});
            o.reference_archive = packed;
        }
        EXPECT_EQ(message_of<std::invalid_argument>([&] { check_reference(o); }),
                  "Predefined peaks file has seqnames not in reference archive: {'chrUn'} !");
        std::vector<std::string> expected = inputs;
        // Only a folder given in place survives the failure; an unpacked archive is removed.
        if (in_place) expected.insert(expected.begin(), top);
        EXPECT_EQ(folder_names(), expected);
        if (in_place) {  // its annotation as it was, without the one the run folded the extra sequences into
            EXPECT_EQ(read(top + "/genes.gtf"), gtf);
            EXPECT_FALSE(exists(top + "/genes_with_combined_extra_seq.gtf"));
        }
    }
}

// A panel given compressed is not read: the warning and the error say so.
TEST_F(Driver, ACompressedPanelIsNamedWhenNoTargetIsFound) {
    write("panel.fa", ">GENE1\nACGT\n");
    // gzip replaces panel.fa with panel.fa.gz.
    support::shell::shell_command_log_stderr("gzip panel.fa");
    ReferenceOptions o = options({"Targeted"});
    o.targeted_reference = {"panel.fa.gz"};
    // The error names the files that were skipped and says how to make them readable.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { check_reference(o); }),
              "No targets found for the mRNA-only cell calling method! Aborting... The reference file(s) 'panel.fa.gz' "
              "were not read: only uncompressed FASTA files whose names end in .fasta or .fa (in any letter case) are "
              "read; unpack a compressed one (gzip -d) first.");
    EXPECT_NE(log_text().find("The reference file 'panel.fa.gz' is not read"), std::string::npos);
}

// A folder of the user's own controls replaces the shipped ones; it is checked when given.
TEST_F(Driver, ControlsComeFromTheUsersFolderWhenGiven) {
    StubStar star(root() / "stub", "ok");
    write("mine/phix.fasta", ">my_phix\nACGTACGT\n");
    write("mine/hs.fasta", ">Tag_1|stAbO\nGGGG\n");
    write("panel.fa", ">GENE1\nACGT\n");
    ReferenceOptions o = options({"Targeted"});
    o.targeted_reference = {"panel.fa"};
    o.sample_tags_version = "hs";
    o.controls_folder = "mine";
    check_reference(o);
    const auto combined = read_fasta("Halvard_Corvane_Reference_Files/combined_panel.fa");
    // The order is panel record, then sample tag, then PhiX control, each taken from the user's
    // folder.
    ASSERT_EQ(combined.size(), 3u);
    EXPECT_EQ(combined[1].id, "Tag_1|stAbO");
    EXPECT_EQ(combined[2].id, "my_phix");

    std::filesystem::remove_all("Halvard_Corvane_Reference_Files");
    o.sample_tags_version = "mm";
    // A missing control file is refused with the path that was tried.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { check_reference(o); }),
              "no control file for 'mm' (looked for mine/mm.fasta)");
    for (const char* folder : {"none", "panel.fa"}) {
        o.controls_folder = folder;
        // "The controls folder '" is 21 characters and "' " is 2 more, so 23 plus the folder
        // name's length covers the fixed prefix. The rest is not compared.
        EXPECT_EQ(message_of<std::invalid_argument>([&] { check_reference(o); }).substr(0, 23 + std::strlen(folder)),
                  std::string("The controls folder '") + folder + "' ");
    }
    write("bad/phix.fasta", ">phi,x\nACGT\n");
    o.controls_folder = "bad";
    // With the sample-tags version empty, the failure comes from the bad PhiX control, refused
    // with its file and line like any input.
    o.sample_tags_version = "";
    EXPECT_EQ(message_of<std::invalid_argument>([&] { check_reference(o); }).substr(0, 20), "bad/phix.fasta, line");
    EXPECT_FALSE(exists("Halvard_Corvane_Reference_Files"));
}

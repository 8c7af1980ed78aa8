/*
 * Tests create_gtf, update_gtf and parse_gtf, each in a fresh folder set up by FreshFolder. The
 * helpers build the expected GTF text. row builds one spike-in row, rows the gene, transcript and
 * exon triple a record turns into, and exon a generic nine-column line with caller-chosen
 * attributes.
 */
#include "FreshFolder.h"
#include "genomegate/Genomegate.h"
#include "support/PyText.h"

using namespace genomegate;

namespace {

class Annotation : public FreshFolder {};

// Nine tab-separated columns: the id as seqname, source spike_in_sequence, the feature, start 1,
// end at the length, then ".", "+", ".". The id fills gene_id, gene_name and transcript_id, and
// `biotype` names the key of the biotype attribute. A length of 0 gives an end of 0, as for the
// "empty" record below.
std::string row(const std::string& id, const char* feature, std::size_t length, const char* biotype = "gene_biotype") {
    return id + "\tspike_in_sequence\t" + feature + "\t1\t" + std::to_string(length) + "\t.\t+\t.\tgene_id \"" + id +
           "\"; gene_name \"" + id + "\"; transcript_id \"" + id + "\"; " + biotype +
           " \"spike_in_sequence\"; transcript_type \"spike_in_sequence\";\n";
}

std::string rows(const std::string& id, std::size_t length, const char* biotype = "gene_biotype") {
    return row(id, "gene", length, biotype) + row(id, "transcript", length, biotype) + row(id, "exon", length, biotype);
}

// The attributes are passed through verbatim; `feature` lets a test build gene, transcript or
// miscased "Exon" lines that are not exon lines.
std::string exon(const std::string& seqname, int start, int end, const std::string& attributes,
                 const char* feature = "exon") {
    return seqname + "\tsim\t" + feature + "\t" + std::to_string(start) + "\t" + std::to_string(end) + "\t.\t+\t.\t" +
           attributes + "\n";
}

}  // namespace

// Sequence lines of a record add up (60 + 440 = 500) and the header is cut at its first space. A
// header with no sequence gets length 0. A repeated name gets its own rows again.
TEST_F(Annotation, CreateGtfWritesThreeRowsPerRecord) {
    write("extra.fa",
          ">A|b:c,d description\n" + std::string(60, 'A') + "\n" + std::string(440, 'C') + "\n>empty\n>A|b:c,d\nGG\n");
    EXPECT_EQ(create_gtf("extra.fa", "out.gtf", "gene_type"), "out.gtf");
    EXPECT_EQ(read("out.gtf"),
              rows("A|b:c,d", 500, "gene_type") + rows("empty", 0, "gene_type") + rows("A|b:c,d", 2, "gene_type"));
    // Without an output name the file is the FASTA's stem followed by "GTF.gtf".
    EXPECT_EQ(create_gtf("extra.fa"), "extraGTF.gtf");
    EXPECT_EQ(read("extraGTF.gtf").substr(0, row("A|b:c,d", "gene", 500).size()), row("A|b:c,d", "gene", 500));
    write("none.fa", "");
    create_gtf("none.fa", "out.gtf");
    EXPECT_EQ(read("out.gtf"), "");
    // A missing FASTA throws and leaves the earlier out.gtf as it was.
    EXPECT_THROW(create_gtf("missing.fa", "out.gtf"), std::runtime_error);
    EXPECT_EQ(read("out.gtf"), "");
}

// The biotype key of the appended rows follows the reference. Comment lines are skipped, lines
// with neither key are passed over, gene_type wins when a line holds both, and gene_biotype is
// used when no line holds either.
TEST_F(Annotation, UpdateGtfAppendsRowsUnderTheReferencesBiotypeKey) {
    write("extras.fasta", ">S1\nACGT\n>S2\nAC\n");
    const struct {
        const char* name;
        std::string reference;
        const char* biotype;
    } cases[] = {
        {"gene_type", "#gene_biotype in a comment\n" + exon("c", 1, 5, "gene_id \"g\"; gene_type \"x\";"), "gene_type"},
        {"gene_biotype", exon("c", 1, 5, "gene_id \"g\"; gene_biotype \"x\";"), "gene_biotype"},
        {"scan_on", exon("c", 1, 5, "gene_id \"g\";") + exon("c", 1, 5, "gene_type \"x\";"), "gene_type"},
        {"both_on_a_line", exon("c", 1, 5, "gene_biotype \"x\"; gene_type \"x\";"), "gene_type"},
        {"neither", "#gene_type\n" + exon("c", 1, 5, "gene_id \"g\";"), "gene_biotype"},
        {"no_final_line_feed", "c\tsim\texon\t1\t5\t.\t+\t.\tgene_id \"g\"; gene_type \"x\";", "gene_type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write("ref/annotation.gtf", c.reference);
        write("extraGTF.gtf", "stale");
        EXPECT_EQ(update_gtf("ref/annotation.gtf", "extras.fasta"), "annotation_with_extras.gtf");
        // A reference without a final line feed gets one before the appended rows.
        const std::string separator = c.reference.back() == '\n' ? "" : "\n";
        EXPECT_EQ(read("annotation_with_extras.gtf"),
                  c.reference + separator + rows("S1", 4, c.biotype) + rows("S2", 2, c.biotype));
        EXPECT_FALSE(exists("extraGTF.gtf"));
    }
    write("a.b.fasta", "");
    write("genes.gtf", "");
    // The output name is the GTF's stem, "_with_", then the FASTA's name without its last
    // extension (a.b.fasta gives a.b); a name without extension is kept whole.
    EXPECT_EQ(update_gtf("genes.gtf", "a.b.fasta"), "genes_with_a.b.gtf");
    EXPECT_EQ(read("genes_with_a.b.gtf"), "");
    write("extras", ">S\nA\n");
    EXPECT_EQ(update_gtf("genes.gtf", "extras"), "genes_with_extras.gtf");
    EXPECT_THROW(update_gtf("missing.gtf", "extras"), std::runtime_error);
}

// Only lines whose feature is exactly "exon" count, each adding end - start + 1. t1 is 1 + 10 =
// 11, with the repeated e1 on chr3 skipped. t2 is 500, with e5 again and "Exon" skipped. t3 is 7 +
// 7 = 14: a missing exon_id is counted every time but is listed as "NA", so the explicit "NA" is
// skipped. Every seqname is returned, whatever its feature.
TEST_F(Annotation, ParseGtfSumsExonsPerTranscriptAndListsEverySequence) {
    const std::string gtf =
        "#comment\n" + exon("chrG", 1, 900, "gene_id \"g0\";", "gene") +
        exon("chr1", 100, 100, "transcript_id \"t1\"; exon_id \"e1\";") +
        exon("chr2", 1, 500, "transcript_id \"t2\"; exon_id \"e5\";") +
        exon("chr1", 201, 210, "transcript_id \"t1\"; exon_id \"e2\";") +
        exon("chr3", 1, 10, "transcript_id \"t1\"; exon_id \"e1\";") +  // repeat of the first exon: not counted
        exon("chr1", 1, 7, "transcript_id \"t3\";") +                   // no exon_id: the list holds "NA"
        exon("chr1", 1, 7, "transcript_id \"t3\";") +                   // counted again
        exon("chr1", 1, 50, "transcript_id \"t3\"; exon_id \"NA\";") +  // equals "NA": not counted
        exon("chr1", 1, 20, "transcript_id \"t2\"; exon_id \"e5\";") +  // the first exon again
        exon("chr1", 1, 1000, "transcript_id \"t2\";", "Exon") +        // not an exon line
        exon("chrT", 1, 5, "transcript_id \"t\\u00e9\";", "transcript");
    write("a.gtf", gtf);
    EXPECT_EQ(parse_gtf("a.gtf"), (std::set<std::string>{"chr1", "chr2", "chr3", "chrG", "chrT"}));
    // Keys come out sorted, with ", " between entries.
    EXPECT_EQ(read("transcript_length.json"), "{\"t1\": 11, \"t2\": 500, \"t3\": 14}");

    write("b.gtf", exon("chrX", 1, 5, "gene_id \"g\";", "gene") + exon("chrY", 1, 5, "x \"1\";", "transcript"));
    EXPECT_EQ(parse_gtf("b.gtf"), (std::set<std::string>{"chrX", "chrY"}));
    EXPECT_EQ(read("transcript_length.json"), "{}");

    write("c.gtf", exon("chr1", 1, 5, "transcript_id \"\xc3\xa9\";"));
    parse_gtf("c.gtf");
    EXPECT_EQ(read("transcript_length.json"), "{\"\\u00e9\": 5}");

    std::filesystem::remove("transcript_length.json");
    // An exon line without transcript_id throws out_of_range naming the file and the 1-based line.
    write("bad.gtf", exon("chr1", 1, 5, "transcript_id \"t\";") + exon("chr1", 1, 5, "gene_id \"g\";"));
    try {
        parse_gtf("bad.gtf");
        FAIL() << "no error";
    } catch (const std::out_of_range& e) {
        EXPECT_EQ(std::string(e.what()), "bad.gtf, line 2: exon line without 'transcript_id'");
    }
    // A line with fewer than nine columns throws, and no JSON is written: the file was removed
    // just before.
    write("short.gtf", "chr1\tsim\texon\t1\t5\n");
    EXPECT_THROW(parse_gtf("short.gtf"), std::runtime_error);
    EXPECT_FALSE(exists("transcript_length.json"));
}

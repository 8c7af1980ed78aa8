// End to end on simulated references with real tools: a reference archive unpacked, checked and
// extended for a WTA and ATAC run, and a targeted panel indexed by STAR, both aligned against.
#include <map>
#include <sstream>

#include "FreshFolder.h"
#include "SimRandom.h"
#include "SimulateReference.h"
#include "StubStar.h"
#include "genomegate/Genomegate.h"
#include "support/PyText.h"
#include "support/Shell.h"
#include "support/Utils.h"

using namespace genomegate;
namespace fs = std::filesystem;

namespace {

// The folder under which both runs leave their reference files in the working folder, including
// the targeted run, which starts from no archive.
constexpr const char* kTop = "Halvard_Corvane_Reference_Files";

class Roads : public FreshFolder {};

// One read's primary alignment: the reference name, the SAM position, and whether NH:i:1 marks it
// as placed only once.
struct Alignment {
    std::string reference;
    long position = 0;  // 1-based
    bool unique = false;
};

// Aligns single-end reads with STAR and returns the primary alignment of each aligned read.
std::map<std::string, Alignment> align(const std::string& index, const std::string& fastq) {
    // STAR writes under the prefix aligned/, which must already exist.
    fs::create_directories("aligned");
    support::shell::shell_command_log_stderr(
        std::vector<std::string>{"STAR", "--genomeDir", index, "--readFilesIn", fastq, "--outSAMtype", "SAM",
                                 "--runThreadN", "2", "--outFileNamePrefix", "aligned/", "--outSAMattributes", "NH"});
    std::map<std::string, Alignment> out;
    std::ifstream sam("aligned/Aligned.out.sam");
    for (std::string line; std::getline(sam, line);) {
        if (line.empty() || line[0] == '@') continue;
        std::istringstream fields(line);
        std::string name, flag, reference, position;
        fields >> name >> flag >> reference >> position;
        // 0x904 joins the SAM flags for unmapped, secondary and supplementary records, so only
        // primary alignments of aligned reads are kept.
        if (std::stoi(flag) & 0x904) continue;
        // NH:i:1 must be followed by a tab or end the line, so NH:i:10 does not count as unique.
        out[name] = {reference, std::stol(position),
                     line.find("NH:i:1\t") != std::string::npos || line.substr(line.size() - 6) == "NH:i:1"};
    }
    return out;
}

}  // namespace

TEST_F(Roads, ArchiveRunUnpacksChecksAndExtendsTheReference) {
    simulate::ReferenceArchiveSpec spec;
    spec.topFolder = kTop;
    // The archive is built under root(), outside the working folder, so only what check_reference
    // unpacks lands in the working folder.
    const auto archive = simulate::buildReferenceArchive(spec, root() / "build");
    const std::string archive_gtf = read((archive.top / "genes.gtf").string());
    write("extra.fa",
          ">EXTRA1 supplemental\n" + std::string(100, 'A') + std::string(200, 'G') + "\n>EXTRA2\nACGTTGCAACGTTGCA\n");

    ReferenceOptions o;
    o.assay = {"WTA", "ATAC"};
    o.reference_archive = archive.archive.string();
    o.supplemental_reference = {"extra.fa"};
    o.sample_tags_version = "hs";
    check_reference(o);

    const auto tags = read_fasta(support::utils::get_control("hs"));
    const std::string final_gtf = read(std::string(kTop) + "/genes_with_combined_extra_seq.gtf");
    // The final GTF must begin with the archive's GTF unchanged; the rows appended after it are
    // counted.
    ASSERT_EQ(final_gtf.substr(0, archive_gtf.size()), archive_gtf);
    std::size_t extra_rows = 0;
    for (char c : final_gtf.substr(archive_gtf.size())) extra_rows += c == '\n';
    // Three rows for each added sequence: the two supplemental ones and each sample tag.
    EXPECT_EQ(extra_rows, 3 * (2 + tags.size()));
    EXPECT_FALSE(exists(std::string(kTop) + "/genes.gtf"));

    const support::Value lengths = support::json_loads(read("transcript_length.json"));
    std::size_t transcripts = 0;
    for (const auto& gene : archive.truth.genes)
        for (const auto& transcript : gene.transcripts) {
            ++transcripts;
            EXPECT_EQ(lengths[transcript.id].as_int(), transcript.length()) << transcript.id;
        }
    EXPECT_EQ(lengths["EXTRA1"].as_int(), 300);
    EXPECT_EQ(lengths["EXTRA2"].as_int(), 16);
    EXPECT_EQ(lengths[tags[3].id].as_int(), static_cast<std::int64_t>(tags[3].seq.size()));
    // Every entry is accounted for: each archive transcript, the two supplemental sequences and
    // the tags.
    EXPECT_EQ(lengths.as_dict().size(), transcripts + 2 + tags.size());

    // Random access into the bgzipped genome through its new indexes.
    const auto region = support::shell::shell_command_log_stderr(
        std::vector<std::string>{"samtools", "faidx", std::string(kTop) + "/genome.fasta.gz", "chr2:1001-1050"},
        support::shell::RunOptions{.out_return = true, .keep_line_ends = false, .partial_outputs = {}});
    // samtools faidx prints a header line and, for 50 bases, one sequence line. The 1-based region
    // 1001-1050 is the substring at offset 1000.
    ASSERT_EQ(region.size(), 2u);
    EXPECT_EQ(region[1], archive.truth.contig("chr2").sequence.substr(1000, 50));

    simulate::ReadSpec reads_spec;
    reads_spec.readsPerTranscript = 8;
    const auto reads = simulate::sampleReads(archive.truth, reads_spec);
    simulate::writeFastq(reads, "reads.fq");
    const auto aligned = align(std::string(kTop) + "/star_index", "reads.fq");
    std::size_t right = 0;
    for (const auto& read : reads) {
        const auto found = aligned.find(read.name);
        right += found != aligned.end() && found->second.unique && found->second.reference == read.contig &&
                 found->second.position == static_cast<long>(read.blocks.front().start);
    }
    // Integer form of the rule that at least 95 percent of reads are placed uniquely on their
    // contig, at the start of their first block.
    EXPECT_GE(right * 100, reads.size() * 95) << right << " of " << reads.size();
}

TEST_F(Roads, TargetedRunBuildsAPanelIndexThatPlacesItsReads) {
    simulate::PanelSpec spec;
    const auto panel = simulate::simulatePanel(spec);
    simulate::writePanelFasta(panel.amplicons, "panel.fasta");
    simulate::writePanelFasta(panel.epitags, "epitags.fasta");
    write("peaks.bed", panel.amplicons[0].id + "\t10\t60\n" + panel.amplicons[1].id + "\t1\t30\n");

    ReferenceOptions o;
    o.assay = {"Targeted"};
    o.targeted_reference = {"panel.fasta"};
    o.epitag_reference = {"epitags.fasta"};
    o.sample_tags_version = "hs";
    o.vdj_version = "human";
    o.predefined_peaks = "peaks.bed";
    check_reference(o);

    const auto combined = read_fasta(std::string(kTop) + "/combined_panel.fa");
    ASSERT_FALSE(combined.empty());
    // The combined panel ends with a phiX record and starts with the epitag record, and STAR
    // leaves an SAindex file in its index folder.
    EXPECT_NE(combined.back().id.find("phiX"), std::string::npos);
    EXPECT_TRUE(exists(std::string(kTop) + "/star_index/SAindex"));
    EXPECT_EQ(combined.front().id, "EPI1|pAbO");

    const std::string target_gene = read("target-gene.json");
    const std::string amplicon = panel.amplicons[0].id;
    // target-gene.json maps each amplicon id to the part before its bar, and maps the VDJ entry to
    // itself.
    EXPECT_NE(target_gene.find("\"" + amplicon + "\": \"" + amplicon.substr(0, amplicon.find('|')) + "\""),
              std::string::npos);
    EXPECT_NE(target_gene.find("\"TRAC|TRA_TVDJ\": \"TRAC|TRA_TVDJ\""), std::string::npos);
    const std::string genes = read("full-gene-list.json");
    // The gene list names the epitag but not phiX, though both sit in the combined panel.
    EXPECT_EQ(genes.find("phiX"), std::string::npos);
    EXPECT_NE(genes.find("\"EPI1|pAbO\""), std::string::npos);
    EXPECT_TRUE(exists("predefined_ATAC_Peaks.bed.gz.tbi"));

    std::vector<simulate::PanelRecord> records;
    for (const auto& record : combined) records.push_back({record.id, record.seq});
    const auto reads = simulate::samplePanelReads(records, 10, 60, 3);
    simulate::writePanelReadsFastq(reads, "reads.fq");
    const auto aligned = align(std::string(kTop) + "/star_index", "reads.fq");
    std::size_t right = 0;
    for (const auto& read : reads) {
        const auto found = aligned.find(read.name);
        // Offsets from the sampler are 0-based and SAM positions are 1-based, hence the added one.
        right += found != aligned.end() && found->second.unique && found->second.reference == read.record &&
                 found->second.position == static_cast<long>(read.offset) + 1;
    }
    EXPECT_GE(right * 100, reads.size() * 98) << right << " of " << reads.size();
}

// A genome of exactly the minimum length is not padded: a padding run of C letters makes STAR's
// suffix sort take many minutes.
TEST_F(Roads, RealStarIndexesAfterAFirstFailure) {
    // In this mode the stub records each call. The test expects two calls, the second ending in 8,
    // which is the genomeSAindexNbases value that the real index then records.
    StubStar star(root() / "stub", "real-after-fail");
    simulate::SimRandom random(17);
    // Seed 17 makes the two random sequences, 1,000,000 bases together, the same on every run.
    simulate::writePanelFasta({{"ONE|amplicon_1", random.bases(400'000)}, {"TWO|amplicon_1", random.bases(600'000)}},
                              "panel.fa");
    create_gtf("panel.fa", "panel.gtf");
    fs::create_directory("idx");
    EXPECT_EQ(prepare_STAR_index("panel.fa", "panel.gtf", "idx"), "idx");
    const auto calls = star.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].back(), "8");
    EXPECT_TRUE(exists("idx/SAindex"));
    // Still two records, so no padding sequence was added to the panel.
    EXPECT_EQ(read_fasta("panel.fa").size(), 2u);
    EXPECT_NE(read("idx/genomeParameters.txt").find("genomeSAindexNbases\t8"), std::string::npos);
}

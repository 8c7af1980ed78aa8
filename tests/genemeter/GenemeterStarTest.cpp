/*
 * Builds a small simulated genome with five genes and samples exonic, intronic and intergenic
 * reads from it, recording how many of each kind there are and how many belong to each gene. It
 * then indexes the genome with STAR and aligns the reads, converts the SAM output to BAM, and runs
 * Genemeter on that BAM next to hand-written run metadata and quality JSON. The test checks the
 * per-gene counts in the gzipped valid-reads parts and the alignment categories in the metrics CSV
 * against the simulation.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <string>
#include <vector>

#include "SimulateGenome.h"
#include "TestSupport.h"
#include "runAligner.h"

namespace {

using testsupport::TempDir;

// Splits on every delimiter and keeps empty fields, so "a,,b" gives a, "" and b, and an empty line
// gives one empty field; the last piece uses end == npos, which substr takes as "to the end".
std::vector<std::string> splitFields(const std::string& line, char delimiter) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        const size_t end = line.find(delimiter, start);
        fields.push_back(line.substr(start, end - start));
        if (end == std::string::npos) return fields;
        start = end + 1;
    }
}

// Simulated genome and reads -> STAR (the read-labelling step's options) -> samtools -> Genemeter:
// the categories and the per-gene counts of useful reads are those of the simulation.
TEST(GenemeterWithStar, CountsMatchTheSimulatedTruth) {
    TempDir dir;
    simulate::GenomeSpec spec;
    spec.seed = 5;
    spec.contigLengths = {90000};
    spec.mitoLength = 0;
    spec.genesPerContig = 5;
    spec.antisensePair = false;
    spec.overlappingPair = false;
    spec.vdjGenes = false;
    simulate::GenomeTruth truth;
    const simulate::GenomeFiles files = simulate::writeSimulatedGenome(spec, dir.path() / "reference", truth);

    simulate::ReadSpec readSpec;
    readSpec.readsPerTranscript = 6;
    readSpec.intronicReadsPerGene = 2;
    readSpec.intergenicReads = 5;
    std::vector<simulate::TranscriptRead> reads = simulate::sampleReads(truth, readSpec);
    ASSERT_GT(reads.size(), 20u);
    std::map<std::string, uint64_t> expectedPerGene;
    std::map<simulate::ReadSource, uint64_t> expectedSources;
    const char* umiBases = "ACGT";
    for (size_t i = 0; i < reads.size(); ++i) {
        std::string umi;
        // Each of the 8 UMI bases takes two bits of i, lowest first, so i = 6 gives G, C and then
        // six A's; UMIs stay distinct for fewer than 65536 reads.
        for (int k = 0; k < 8; ++k) umi += umiBases[(i >> (2 * k)) & 3];
        // Appends ";cell;UMI" as the last two name fields, with the cell index cycling 1, 2, 3.
        reads[i].name += ";" + std::to_string(1 + i % 3) + ";" + umi;
        ++expectedSources[reads[i].source];
        // Intergenic reads belong to no gene, so they count toward their category but never toward
        // a gene.
        if (reads[i].source != simulate::ReadSource::Intergenic) ++expectedPerGene[reads[i].geneName];
    }
    simulate::writeFastq(reads, dir.path() / "reads.fastq");

    const std::string index = dir.file("star_index");
    std::filesystem::create_directories(index);
    // A genomeSAindexNbases of 7 keeps the suffix-array index small enough for the single 90 kb
    // contig.
    ASSERT_EQ(testsupport::runProgram(
                  {"STAR", "--runMode", "genomeGenerate", "--runThreadN", "2", "--genomeDir", index,
                   "--genomeFastaFiles", files.fasta.string(), "--sjdbGTFfile", files.gtf.string(), "--sjdbOverhang",
                   "74", "--genomeSAindexNbases", "7", "--outFileNamePrefix", dir.file("index_")},
                  dir.path().string(), dir.file("star_index_log")),
              0);
    // The mapping options the read-labelling step gives STAR.
    std::vector<std::string> align = {"STAR",
                                      "--runThreadN",
                                      "2",
                                      "--genomeDir",
                                      index,
                                      "--outSAMtype",
                                      "SAM",
                                      "--outSAMunmapped",
                                      "Within",
                                      "--readFilesIn",
                                      dir.file("reads.fastq"),
                                      "--outFileNamePrefix",
                                      dir.file("star_"),
                                      "--outSJtype",
                                      "None"};
    // Appends the shared tuning flags from runAligner.h after the per-run options.
    align.insert(align.end(), STAR_DEFAULT_TUNING.begin(), STAR_DEFAULT_TUNING.end());
    ASSERT_EQ(testsupport::runProgram(align, dir.path().string(), dir.file("star_align_log")), 0);
    // The "sim" prefix matches Run_Base_Name in metadata.json and "LibA" matches the library key
    // in ReadQualityMetrics.json; Genemeter's outputs below are looked up under the same "sim_"
    // prefix.
    const std::string bam = dir.file("sim_LibA_Aligned.out.bam");
    testsupport::samToBam(dir.file("star_Aligned.out.sam"), bam);

    testsupport::writeFile(dir.file("metadata.json"), "{\"Run_Base_Name\": \"sim\", \"Output_Header\": []}");
    // States that no read was filtered out, so the total and the post-filter count both equal the
    // number of simulated reads, which the Cellular_Reads check below expects.
    const std::string quality =
        "{\"Total number of reads\": " + std::to_string(reads.size()) +
        ", \"Overlapping reads\": 0, \"Short reads\": 0, \"Low quality score per base reads\": 0, "
        "\"High single nucleotide frequency reads\": 0, \"Number of reads after quality filtering\": " +
        std::to_string(reads.size()) + ", \"Percentage of Q30 bases in filtered R2 reads\": 90.0}";
    testsupport::writeFile(dir.file("ReadQualityMetrics.json"), "{\"Read Quality Metrics\": {\"LibA\": " + quality +
                                                                    ", \"Combined_stats\": " + quality + "}}");
    // Puts the build's bin directory first on PATH for Genemeter's run and restores the old value
    // afterwards, so later tests see the original PATH.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (testsupport::binDir() + ":" + path).c_str(), 1);
    const int status = testsupport::runProgram(
        {testsupport::binDir() + "/Genemeter", "--run-metadata", "metadata.json", "--r2-bam", bam, "--assay", "WTA",
         "--gtf", files.gtf.string(), "--transcript-length", "unused.json", "--threads", "3"},
        dir.path().string(), dir.file("genemeter"));
    setenv("PATH", path.c_str(), 1);
    // The .err file beside the "genemeter" prefix holds Genemeter's error output and is printed
    // when the exit status is not zero.
    ASSERT_EQ(status, 0) << testsupport::readFile(dir.file("genemeter.err"));

    std::map<std::string, uint64_t> usefulPerGene;
    // The valid reads are split over several gzipped part files; each line is one useful read with
    // its gene in the third field, so the counts are summed over all parts.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("sim_Sorted_Valid_Reads.csv.")) continue;
        std::stringstream lines(testsupport::gunzip(entry.path().string()));
        std::string line;
        while (std::getline(lines, line)) ++usefulPerGene[splitFields(line, ',')[2]];
    }
    // Comparing whole maps fails on a missing gene, an extra gene or any differing count.
    EXPECT_EQ(usefulPerGene, expectedPerGene);

    std::stringstream metrics(testsupport::readFile(dir.file("sim_SeqMetrics.csv")));
    std::string line;
    std::vector<std::string> columns;
    std::vector<std::string> values;
    // The category header line and its value line follow the marker line; if the marker is absent,
    // both vectors stay empty and each category lookup below yields "".
    while (std::getline(metrics, line)) {
        if (line == "#Alignment_Categories#") {
            std::getline(metrics, line);
            columns = splitFields(line, ',');
            std::getline(metrics, line);
            values = splitFields(line, ',');
        }
    }
    ASSERT_EQ(columns.size(), values.size());
    std::map<std::string, std::string> category;
    for (size_t i = 0; i < columns.size(); ++i) category[columns[i]] = values[i];
    EXPECT_EQ(category["Cellular_Reads"], std::to_string(reads.size()));
    EXPECT_EQ(category["Cellular_Reads_Mapped_to_Genes_mRNA"],
              std::to_string(expectedSources[simulate::ReadSource::Exonic]));
    EXPECT_EQ(category["Cellular_Reads_Other_Introns"],
              std::to_string(expectedSources[simulate::ReadSource::Intronic]));
    EXPECT_EQ(category["Cellular_Reads_Other_Intergenic"],
              std::to_string(expectedSources[simulate::ReadSource::Intergenic]));
}

}  // namespace

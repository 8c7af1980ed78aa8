/*
 * Runs processLibrary end to end on generated gzip and BGZF FASTQ pairs, using a scripted
 * CellLabelService whose answer depends only on a marker at the start of each read name. Because
 * of that, each test knows in advance which pass should annotate or reject every pair. The fixture
 * clears the global error flags, moves the working directory into a scratch folder so outputs land
 * there, and sets the filter thresholds. writePairs records in `expected` how many pairs of each
 * marker it wrote. After a run, namesByMarker and failedReads read the annotated FASTQ and the
 * failed-reads CSV back so their counts can be compared with `expected` and the metrics.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <map>
#include <random>

#include "CellLabelService.h"
#include "FastqFiles.h"
#include "KSeq.h"
#include "LibraryRun.h"
#include "LibraryThresholds.h"
#include "ProcessFlags.h"
#include "TestFiles.h"

namespace {

// Calls cell labels by the marker at the start of each read name: p1_ (pass 1), p2_ (pass 2),
// p3_ (pass 3), umi_ (invalid UMI in pass 1), cl_ (no cell label in pass 2), late_ (no cell label
// in pass 3), boom_ (throws in pass 2).
class ScriptedAnnotator : public CellLabelService {
public:
    // One BeadSettings object is built here, and getBeadSettings hands back that same object on
    // every call.
    ScriptedAnnotator() : _settings("V1", "Reverse", true) {}
    const BeadSettings& getBeadSettings() const override { return _settings; }

    // The tests below count a return of 0 as an invalid UMI and 4 as a missing cell label. A
    // return of 3 leaves the pair for the next pass, while 1 and 2 come with an annotated name.
    size_t getCellLabelAndUMI(ReadPairQueueElement& element, size_t pass, CellKeyStatistics&, bool) override {
        std::string& name = element.r2_name;
        // Cuts the name comment after a space or slash on every call, so "p1_5 2:N" becomes "p1_5"
        // before any marker test.
        const size_t cut = name.find_first_of(" /");
        if (cut != std::string::npos) name.erase(cut);
        // In pass 3 the name carries the pass-2 prefix up to '|', so markers are matched after it;
        // with no '|', npos + 1 wraps to 0 and the whole name is used.
        const std::string bare = pass == 3 ? name.substr(name.find('|') + 1) : name;
        // rfind with position 0 can only match at the start, so this is a starts-with test.
        auto is = [&bare](const char* marker) { return bare.rfind(marker, 0) == 0; };
        if (pass == 1) {
            if (is("p1_")) return annotate(name, 1);
            // Every other marker (p2_, p3_, cl_, late_, boom_) gets 3 in pass 1 and so reaches
            // pass 2.
            return is("umi_") ? 0 : 3;
        }
        if (pass == 2) {
            if (is("boom_")) throw std::runtime_error("scripted failure");
            if (is("p2_")) return annotate(name, 2);
            if (is("cl_")) return 4;
            // Pairs left for pass 3 are tagged with this prefix; pass 3 throws if the tag is gone,
            // so the test fails unless pass-3 input comes from pass-2 output.
            name = "{\"scripted\":1}|" + name;
            return 3;
        }
        if (name.rfind("{\"scripted\":1}|", 0) != 0) throw std::runtime_error("pass 3 without the pass-2 prefix");
        // p3_ pairs are annotated with code 2, as in pass 2, and late_ pairs end with 4; annotate
        // keeps the prefix, and namesByMarker then requires no '|' in written names.
        return is("p3_") ? annotate(name, 2) : 4;
    }
    // These counters are only tallied; the tests check how many times each hook ran per library.
    void updateStatistics(const CellKeyStatistics&) override { merges++; }
    void filterInsertLinkerCombinations() override { filters++; }
    void updateLogProbabilityTables(unsigned int) override { tableUpdates++; }

    // Atomic so the tallies stay exact if the hooks are called from several threads.
    std::atomic<int> merges{0}, filters{0}, tableUpdates{0};

private:
    // Appends the suffix that namesByMarker requires in every written record name.
    static size_t annotate(std::string& name, size_t code) {
        name += ";42;ACGTACGT";
        return code;
    }
    BeadSettings _settings;
};

std::string randomBases(std::mt19937& random, size_t length) {
    std::string bases(length, 'A');
    for (char& c : bases) c = "ACGT"[random() % 4];
    return bases;
}

class LibraryRunTest : public testing::Test {
protected:
    void SetUp() override {
        // These flags are globals that outlive a test, so a failure test would otherwise leave
        // them set for the next one.
        for (auto* flag : {&gReadPairError, &gStarExitedEarly, &gWriterThreadError, &gFailedToStartAligner}) {
            flag->store(false);
        }
        previous = std::filesystem::current_path();
        // Outputs such as L.failedReads.csv.gz are opened by relative name, so the run must happen
        // inside the scratch folder.
        std::filesystem::current_path(folder.path);
        config.performAlignment = false;
        config.writeFilteredReadPairs = true;
        config.r2LengthMin = 40;
        config.qualityScoreMin = 20;
        config.r1SNFMax = 0.55;
        config.r2SNFMax = 0.80;
        config.minimumOverlap = 25;
        config.threads = 8;
    }
    void TearDown() override {
        std::filesystem::current_path(previous);
        // HandOverDuringPass1 lowers this global; it is put back to 5000000 so later tests see
        // that value.
        ANNOTATOR_UPDATE_READ_COUNT_THRESHOLD = 5000000;
    }

    // Writes one file pair holding `count` pairs of each marker; returns the pair of paths.
    std::pair<std::string, std::string> writePairs(const std::string& name, const std::vector<std::string>& markers,
                                                   size_t count) {
        // A fixed seed makes every run write the same bases.
        std::mt19937 random(3);
        std::string r1, r2;
        for (size_t i = 0; i < count; ++i) {
            for (const std::string& marker : markers) {
                const std::string read = marker + std::to_string(i);
                // 'I' is Phred+33 quality 40, above qualityScoreMin 20. The 80-base R2 passes
                // r2LengthMin 40, and random bases keep single-nucleotide frequency low, so no
                // pair fails the quality filters.
                r1 += "@" + read + " 1:N\n" + randomBases(random, 70) + "\n+\n" + std::string(70, 'I') + "\n";
                r2 += "@" + read + " 2:N\n" + randomBases(random, 80) + "\n+\n" + std::string(80, 'I') + "\n";
                // Counts accumulate across calls: in the first test, a and b both add p1_ and p3_
                // pairs, so expected["p1_"] ends at 1000.
                expected[marker]++;
            }
        }
        writeCompressed(folder / (name + "_R1.fastq.gz"), r1, Compression::Gzip);
        // R1 is plain gzip and R2 is BGZF, so one library is read from both kinds of compressed
        // input.
        writeCompressed(folder / (name + "_R2.fastq.gz"), r2, Compression::Bgzf);
        return {folder / (name + "_R1.fastq.gz"), folder / (name + "_R2.fastq.gz")};
    }

    LibraryOutcome run(std::vector<std::pair<std::string, std::string>> pairs, unsigned long annotationThreads) {
        return processLibrary(annotator, "L", pairs, config, metrics, 0, 0, annotationThreads, 2, 2, "");
    }

    // Read names (up to the annotation) of a BGZF FASTQ output, by marker.
    std::map<std::string, size_t> namesByMarker(const std::string& path) {
        std::map<std::string, size_t> counts;
        BGZF* file = bgzf_open(path.c_str(), "r");
        // The BGZF handle is read record by record through kseq with bgzf_read as the read
        // function.
        klibpp::KStream stream(file, bgzf_read);
        klibpp::KSeq record;
        while (stream >> record) {
            EXPECT_NE(record.name.find(";42;ACGTACGT"), std::string::npos) << record.name;
            EXPECT_EQ(record.name.find('|'), std::string::npos) << record.name;
            // The key is the name up to and including the first '_', so "p1_17;42;ACGTACGT" counts
            // under "p1_".
            counts[record.name.substr(0, record.name.find('_') + 1)]++;
        }
        bgzf_close(file);
        return counts;
    }

    std::string failedReads() {
        gzFile file = gzopen("L.failedReads.csv.gz", "r");
        std::string text;
        char buffer[4096];
        int n;
        while ((n = gzread(file, buffer, sizeof(buffer))) > 0) text.append(buffer, n);
        gzclose(file);
        return text;
    }

    ScratchFolder folder{"readforge_library"};
    std::filesystem::path previous;
    ReadforgeConfiguration config;
    ReadQualityMetrics metrics;
    ScriptedAnnotator annotator;
    std::map<std::string, size_t> expected;
};

TEST_F(LibraryRunTest, EveryPairEndsInOnePlaceWhateverTheThreadCount) {
    // The same checks run with one annotation thread and with three, so results must not depend on
    // the thread count.
    for (unsigned long threads : {1UL, 3UL}) {
        SCOPED_TRACE(threads);
        expected.clear();
        metrics = ReadQualityMetrics();
        // Pair set a holds 6 markers × 700 = 4200 pairs; b below adds 2 × 300 = 600.
        auto a = writePairs("a", {"p1_", "p2_", "p3_", "umi_", "cl_", "late_"}, 700);
        auto b = writePairs("b", {"p1_", "p3_"}, 300);
        ASSERT_EQ(run({a, b}, threads), LibraryOutcome::Completed);
        const auto names = namesByMarker("L_R2.annotated.fastq.gz");
        EXPECT_EQ(names.at("p1_"), expected["p1_"]);
        EXPECT_EQ(names.at("p2_"), expected["p2_"]);
        EXPECT_EQ(names.at("p3_"), expected["p3_"]);
        // Only the three annotating markers appear; the umi_, cl_ and late_ pairs are absent from
        // the output.
        EXPECT_EQ(names.size(), 3u);
        // 4200 + 600 = 4800 pairs read in total.
        EXPECT_EQ(metrics.totalReads.load(), 700u * 6 + 600);
        EXPECT_EQ(metrics.pass1Annotations.load(), expected["p1_"]);
        EXPECT_EQ(metrics.pass2Annotations.load(), expected["p2_"]);
        EXPECT_EQ(metrics.pass3Annotations.load(), expected["p3_"]);
        EXPECT_EQ(metrics.passingReads.load(), expected["p1_"] + expected["p2_"] + expected["p3_"]);
        EXPECT_EQ(metrics.readsWithoutUmi.load(), expected["umi_"]);
        EXPECT_EQ(metrics.readsWithoutCellLabel.load(), expected["cl_"] + expected["late_"]);
        const std::string csv = failedReads();
        // Failed pairs are listed with a reason and the quoted read name; umi_0 is rejected in
        // pass 1 and late_0 in pass 3.
        EXPECT_NE(csv.find("6:Invalid UMI,\"umi_0\","), std::string::npos);
        EXPECT_NE(csv.find("5:Cell label unknown,\"late_0\","), std::string::npos);
        // 700 umi_ + 700 cl_ + 700 late_ = 2100 lines, one per failed pair with no extra line.
        EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 2100);
        EXPECT_FALSE(std::filesystem::exists("L_Pass3_Intermediate.fastq.gz"));
    }
    // The counters span both loop rounds, so 2 means each hook ran once per library.
    EXPECT_EQ(annotator.filters.load(), 2);
    EXPECT_EQ(annotator.tableUpdates.load(), 2);
}

TEST_F(LibraryRunTest, HandOverDuringPass1) {
    // With 20000 pairs against a threshold of 2000, the annotator update point is crossed while
    // pass 1 is still running.
    ANNOTATOR_UPDATE_READ_COUNT_THRESHOLD = 2000;
    auto a = writePairs("a", {"p1_", "p2_", "p3_", "cl_"}, 5000);
    config.writePairedEnd = true;
    ASSERT_EQ(run({a}, 2), LibraryOutcome::Completed);
    EXPECT_EQ(annotator.filters.load(), 1);
    // 5000 each of p1_, p2_ and p3_; the 5000 cl_ pairs fail.
    EXPECT_EQ(metrics.passingReads.load(), 15000u);
    // With paired-end output, R1 and R2 files must carry the same names in the same counts per
    // marker.
    EXPECT_EQ(namesByMarker("L_R1.annotated.fastq.gz"), namesByMarker("L_R2.annotated.fastq.gz"));
}

TEST_F(LibraryRunTest, AnnotationFailureStopsEveryThread) {
    // Every boom_ pair throws in pass 2; the run must end Failed, set gReadPairError and still
    // remove the pass-3 intermediate file.
    auto a = writePairs("a", {"p1_", "p2_", "boom_", "p3_"}, 3000);
    EXPECT_EQ(run({a}, 3), LibraryOutcome::Failed);
    EXPECT_TRUE(gReadPairError.load());
    EXPECT_FALSE(std::filesystem::exists("L_Pass3_Intermediate.fastq.gz"));
}

TEST_F(LibraryRunTest, UnreadableInputFailsTheLibrary) {
    auto a = writePairs("a", {"p1_"}, 10);
    // The sequence has 4 bases but the quality only 2. This damaged R1 is paired with a's good R2
    // as the library's second input.
    const std::string damaged = folder.file("bad_R1.fastq", "@x\nACGT\n+\nII\n");
    EXPECT_EQ(run({a, {damaged, a.second}}, 2), LibraryOutcome::Failed);
    EXPECT_TRUE(gReadPairError.load());
}

}  // namespace

#include <gtest/gtest.h>
#include <signal.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

using testsupport::PathPrefix;
using testsupport::TempDir;

struct RunOptions {
    std::string sam = "reads.sam";
    std::string gtf = "genes.gtf";
    std::string metadata = "metadata.json";
    std::string assay = "WTA";
    std::string threads = "1";
    std::vector<std::string> extra;
    std::function<void(const std::string&)> changeBam;  // applied to the BAM before the run
};

// Default options with one change.
RunOptions optionsWith(const std::function<void(RunOptions&)>& change) {
    RunOptions options;
    change(options);
    return options;
}

// Test data files by name; files made by a test by their full path.
std::string inputFile(const std::string& name) { return name.starts_with("/") ? name : testsupport::dataFile(name); }

struct RunResult {
    int status = -1;
    std::string log;
    std::map<std::string, std::string> outputs;  // file name -> content (gzip files decompressed)
};

class GenemeterRun {
public:
    GenemeterRun() : path_(testsupport::binDir()) {}

    RunResult run(const RunOptions& options) {
        const std::string bam = dir_.file("run1_Lib1_Aligned.out.bam");
        testsupport::samToBam(testsupport::dataFile(options.sam), bam);
        if (options.changeBam) options.changeBam(bam);
        std::vector<std::string> arguments = {testsupport::binDir() + "/Genemeter",
                                              "--run-metadata",
                                              inputFile(options.metadata),
                                              "--r2-bam",
                                              bam,
                                              "--assay",
                                              options.assay,
                                              "--gtf",
                                              inputFile(options.gtf),
                                              "--transcript-length",
                                              "unused.json",
                                              "--extra-seqs",
                                              testsupport::dataFile("extra.fa"),
                                              "--quality-metrics",
                                              testsupport::dataFile("ReadQualityMetrics.json"),
                                              "--threads",
                                              options.threads};
        arguments.insert(arguments.end(), options.extra.begin(), options.extra.end());
        RunResult result;
        result.status = testsupport::runProgram(arguments, dir_.path().string(), dir_.file("genemeter"));
        result.log = testsupport::readFile(dir_.file("genemeter.err"));
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
            const std::string name = entry.path().filename().string();
            // Command logs made after the archive carry time stamps in their names.
            if (name.starts_with("genemeter.") || name == "run1_Lib1_Aligned.out.bam" || entry.is_directory() ||
                name.ends_with(".log")) {
                continue;
            }
            if (name.ends_with("_Genemeter_Logs.tar.gz")) {
                result.outputs[name] = "<archive>";
            } else if (name.ends_with(".bam")) {
                std::string records;
                for (const std::string& line : testsupport::samLines(entry.path().string())) records += line + "\n";
                result.outputs[name] = records;
            } else if (name.ends_with(".gz")) {
                result.outputs[name] = testsupport::gunzip(entry.path().string());
            } else {
                result.outputs[name] = testsupport::readFile(entry.path().string());
            }
        }
        return result;
    }

    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    PathPrefix path_;
};

// The annotated records of all parts in part order, and every other output by name.
std::map<std::string, std::string> comparable(const RunResult& result) {
    std::map<std::string, std::string> merged;
    std::vector<std::pair<int, std::string>> parts;
    for (const auto& [name, content] : result.outputs) {
        std::smatch match;
        static const std::regex PART("^Lib1\\.annotated\\.([0-9]+)\\.bam$");
        if (std::regex_match(name, match, PART)) {
            parts.emplace_back(std::stoi(match[1]), content);
        } else {
            merged[name] = content;
        }
    }
    std::sort(parts.begin(), parts.end());
    for (const auto& part : parts) merged["Lib1.annotated.bam"] += part.second;
    return merged;
}

// Golden files hold the text of each output (decompressed, BAM records as SAM lines) under the
// output's name followed by ".expected".
void compareWithGolden(const std::map<std::string, std::string>& outputs, const std::string& goldenFolder) {
    const std::string folder = testsupport::dataFile(goldenFolder);
    const std::string suffix = ".expected";
    if (std::getenv("GENEMETER_UPDATE_GOLDEN") != nullptr) {
        std::filesystem::create_directories(folder);
        for (const auto& [name, content] : outputs) testsupport::writeFile(folder + "/" + name + suffix, content);
    }
    std::map<std::string, std::string> golden;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        golden[name.substr(0, name.size() - suffix.size())] = testsupport::readFile(entry.path().string());
    }
    EXPECT_EQ(outputs.size(), golden.size());
    for (const auto& [name, content] : golden) {
        auto found = outputs.find(name);
        ASSERT_NE(found, outputs.end()) << name;
        EXPECT_EQ(found->second, content) << name;
    }
}

// A run that must succeed and give the golden outputs.
void expectGoldenRun(GenemeterRun& run, const RunOptions& options, const std::string& goldenFolder) {
    const RunResult result = run.run(options);
    ASSERT_EQ(result.status, 0) << result.log;
    compareWithGolden(comparable(result), goldenFolder);
}

TEST(GenemeterEndToEnd, SameGoldenOutputsWithOneThreeAndNineThreads) {
    for (const std::string threads : {"1", "3", "9"}) {
        GenemeterRun run;
        RunOptions options;
        options.threads = threads;
        const RunResult result = run.run(options);
        ASSERT_EQ(result.status, 0) << result.log;
        compareWithGolden(comparable(result), "golden_wta");
        EXPECT_NE(result.log.find("Genemeter has completed"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(run.dir().file("FeatureCountsTmpDir")));
    }
}

TEST(GenemeterEndToEnd, StaleFragmentsOfAFailedRunAreNotAnnotatedAgain) {
    GenemeterRun run;
    std::filesystem::create_directory(run.dir().file("FeatureCountsTmpDir"));
    std::filesystem::copy_file(testsupport::dataFile("reads.sam"), run.dir().file("FeatureCountsTmpDir/old.bam"));
    RunOptions options;
    options.threads = "2";
    expectGoldenRun(run, options, "golden_wta");
}

TEST(GenemeterEndToEnd, VdjRun) {
    GenemeterRun run;
    RunOptions options;
    options.sam = "vdj_reads.sam";
    options.gtf = "vdj.gtf";
    options.metadata = "metadata_vdj.json";
    options.threads = "2";
    expectGoldenRun(run, options, "golden_vdj");
}

TEST(GenemeterEndToEnd, TargetedRun) {
    GenemeterRun run;
    RunOptions options;
    options.sam = "targeted_reads.sam";
    options.gtf = "targeted.gtf";
    options.assay = "targeted";
    options.threads = "2";
    expectGoldenRun(run, options, "golden_targeted");
}

struct FailureCase {
    std::string description;
    RunOptions options;
    std::string message;
};

// Each case ends with status 1 and a CRITICAL message; with `checkedEarly` no output but the
// logs and the gene table of the GTF is left.
void expectFailures(const std::vector<FailureCase>& table, bool checkedEarly = false) {
    for (const FailureCase& c : table) {
        GenemeterRun run;
        const RunResult result = run.run(c.options);
        EXPECT_EQ(result.status, 1) << c.description;
        EXPECT_NE(result.log.find(c.message), std::string::npos) << c.description << "\n" << result.log;
        EXPECT_NE(result.log.find("CRITICAL"), std::string::npos) << c.description;
        for (const auto& [name, content] : result.outputs) {
            if (checkedEarly) {
                EXPECT_TRUE(name.ends_with(".log") || name == "gtf.gene_info.json") << c.description << ": " << name;
            }
        }
    }
}

TEST(GenemeterEndToEnd, FailuresEndWithStatusOne) {
    RunOptions badNames;
    badNames.sam = "bad_names.sam";
    RunOptions missingMetadata;
    missingMetadata.metadata = "no_such_metadata.json";
    RunOptions unknownLibrary;
    unknownLibrary.metadata = "metadata_other_library.json";
    RunOptions slashName;
    slashName.metadata = "metadata_slash.json";
    RunOptions missingGtf;
    missingGtf.gtf = "no_such.gtf";
    RunOptions atac;
    atac.assay = "ATAC";
    const std::vector<FailureCase> table = {
        {"read names without fields", badNames, "No semicolons present in QName: "},
        {"metadata missing", missingMetadata, "Failed to load the run metadata file"},
        {"library missing from the quality metrics", unknownLibrary, "missing information for the library: _Lib1"},
        {"run base name with a slash", slashName, "The run base name \"../run1\" cannot be used to name output files"},
        {"GTF missing", missingGtf, "Failed to open the GTF file"},
        {"assay not supported", atac, "Only WTA or Targeted assay types supported !"},
    };
    expectFailures(table);
}

TEST(GenemeterEndToEnd, InputsThatWouldGiveWrongCountsAreRefused) {
    TempDir inputs;
    auto file = [&inputs](const std::string& name, const std::string& text) {
        testsupport::writeFile(inputs.file(name), text);
        return inputs.file(name);
    };
    const std::string gtfLine = "chr1\ttest\texon\t100\t200\t.\t+\t.\tgene_id \"G1\"; gene_name \"GENEA\";\n";
    std::filesystem::create_directory(inputs.file("other"));
    const std::string otherBam = inputs.file("other/run1_Lib1_Aligned.out.bam");
    testsupport::samToBam(testsupport::dataFile("reads.sam"), otherBam);
    const std::vector<FailureCase> table = {
        {"empty GTF", optionsWith([&](RunOptions& o) { o.gtf = file("empty.gtf", ""); }),
         "has no usable gene or exon line"},
        {"comment-only GTF",
         optionsWith([&](RunOptions& o) { o.gtf = file("comments.gtf", "#!genome-build x\n# nothing\n"); }),
         "has no usable gene"},
        {"binary GTF", optionsWith([&](RunOptions& o) {
             o.gtf = file("binary.gtf", std::string("\x1f\x8b\x08\0\x01\x02\xff\n\t\t", 11));
         }),
         "has no usable gene"},
        {"comma in a gene name", optionsWith([&](RunOptions& o) {
             o.gtf = file("comma.gtf", gtfLine + "chr1\ttest\texon\t300\t400\t.\t+\t.\tgene_name \"A,B\";\n");
         }),
         "line 2: the gene name \"A,B\" holds a comma"},
        {"metadata without Output_Header",
         optionsWith([&](RunOptions& o) { o.metadata = file("no_header.json", "{\"Run_Base_Name\": \"run1\"}"); }),
         "Output_Header in the run metadata file " + inputs.file("no_header.json")},
        {"BAM without its end-of-file block", optionsWith([](RunOptions& o) {
             o.changeBam = [](const std::string& bam) {
                 const std::string whole = testsupport::readFile(bam);
                 testsupport::writeFile(bam, whole.substr(0, whole.size() - 28));
             };
         }),
         "_Aligned.out.bam is truncated: its end-of-file block is missing"},
        {"a second BAM of the same library", optionsWith([&](RunOptions& o) {
             o.extra = {"--r2-bam", otherBam};
         }),
         " and " + otherBam + " give the same library Lib1"},
    };
    expectFailures(table, true);
    GenemeterRun twice;
    const RunResult result = twice.run(optionsWith([&](RunOptions& o) {
        o.extra = {"--r2-bam", twice.dir().file("run1_Lib1_Aligned.out.bam")};
    }));
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.log.find("give the same library Lib1"), std::string::npos) << result.log;
}

TEST(GenemeterEndToEnd, SplitterFailuresEndWithStatusOne) {
    const std::vector<std::pair<std::string, std::string>> fakes = {
        {"fails", "#!/bin/sh\nexit 3\n"},
        {"killed", "#!/bin/sh\nkill -9 $$\n"},
        {"writes nothing", "#!/bin/sh\nexit 0\n"},
    };
    for (const auto& [description, script] : fakes) {
        TempDir fakeBin;
        testsupport::writeFile(fakeBin.file("Shardcutter"), script);
        std::filesystem::permissions(fakeBin.file("Shardcutter"), std::filesystem::perms::owner_all);
        GenemeterRun run;
        PathPrefix path(fakeBin.path().string());
        const RunResult result = run.run(RunOptions());
        EXPECT_EQ(result.status, 1) << description << "\n" << result.log;
        for (const auto& [name, content] : result.outputs) {
            EXPECT_TRUE(name.ends_with(".log")) << description << ": " << name << " left after a failed run";
        }
    }
}

TEST(GenemeterEndToEnd, StopSignalRemovesWhatTheRunMade) {
    GenemeterRun run;
    TempDir fakeBin;
    testsupport::writeFile(fakeBin.file("Shardcutter"), "#!/bin/sh\necho $$ > shardcutter.pid\nexec sleep 300\n");
    std::filesystem::permissions(fakeBin.file("Shardcutter"), std::filesystem::perms::owner_all);
    PathPrefix path(fakeBin.path().string());
    std::thread runner([&run]() { run.run(RunOptions()); });
    // Genemeter is the parent of the splitter, which waits until it is stopped.
    const std::string splitterPidFile = run.dir().file("shardcutter.pid");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t splitter = 0;
    while (splitter == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::string text = testsupport::readFile(splitterPidFile);
        if (text.ends_with("\n")) splitter = std::stoi(text);
    }
    if (splitter != 0) {
        const std::string stat = testsupport::readFile("/proc/" + std::to_string(splitter) + "/stat");
        kill(std::stoi(stat.substr(stat.rfind(')') + 4)), SIGTERM);
    }
    runner.join();
    ASSERT_NE(splitter, 0) << "the splitter never started";
    kill(splitter, SIGKILL);  // the splitter itself is not tied to Genemeter
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(run.dir().path())) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".log") && !name.starts_with("genemeter.") && name != "shardcutter.pid" &&
            name != "run1_Lib1_Aligned.out.bam")
            left.push_back(name);
    }
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_NE(testsupport::readFile(run.dir().file("genemeter.err")).find("Interrupted by signal 15"),
              std::string::npos);
}

TEST(GenemeterEndToEnd, TruncatedBamFails) {
    GenemeterRun run;
    const std::string bam = run.dir().file("cut.bam");
    testsupport::samToBam(testsupport::dataFile("reads.sam"), bam);
    const std::string whole = testsupport::readFile(bam);
    testsupport::writeFile(bam, whole.substr(0, whole.size() - 60));
    const int status = testsupport::runProgram(
        {testsupport::binDir() + "/Genemeter", "--run-metadata", testsupport::dataFile("metadata.json"), "--r2-bam",
         bam, "--assay", "WTA", "--gtf", testsupport::dataFile("genes.gtf"), "--transcript-length", "x", "--threads",
         "2", "--quality-metrics", testsupport::dataFile("ReadQualityMetrics.json")},
        run.dir().path().string(), run.dir().file("genemeter"));
    EXPECT_EQ(status, 1);
}

}  // namespace

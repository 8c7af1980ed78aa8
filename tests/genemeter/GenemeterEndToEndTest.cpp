#include <gtest/gtest.h>
#include <signal.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DecimalCommaLocale.h"
#include "SmallDisk.h"
#include "TestSupport.h"

namespace {

using testsupport::PathPrefix;
using testsupport::TempDir;

struct RunOptions {
    std::string bamName = "run1_Lib1_Aligned.out.bam";  // made from `sam` in the run's folder
    std::string sam = "reads.sam";
    std::string gtf = "genes.gtf";
    std::string metadata = "metadata.json";
    std::string assay = "WTA";
    std::string threads = "1";
    std::string transcriptLength = "unused.json";
    std::vector<std::string> extra;
    std::function<void(const std::string&)> changeBam;  // applied to the BAM before the run
    bool ownGroup = false;  // the run leads a process group of its own, and a stop is sent to the group
};

// Default options with one change.
RunOptions optionsWith(const std::function<void(RunOptions&)>& change) {
    RunOptions options;
    change(options);
    return options;
}

// The VDJ and the Targeted runs of the test data.
RunOptions vdjOptions(const std::string& threads) {
    return optionsWith([&](RunOptions& o) {
        o.sam = "vdj_reads.sam";
        o.gtf = "vdj.gtf";
        o.metadata = "metadata_vdj.json";
        o.threads = threads;
    });
}

RunOptions targetedOptions(const std::string& threads) {
    return optionsWith([&](RunOptions& o) {
        o.sam = "targeted_reads.sam";
        o.gtf = "targeted.gtf";
        o.assay = "targeted";
        o.threads = threads;
    });
}

// Test data files by name; files made by a test by their full path.
std::string inputFile(const std::string& name) { return name.starts_with("/") ? name : testsupport::dataFile(name); }

// Genemeter's command line for one BAM.
std::vector<std::string> genemeterArguments(const std::string& bam, const RunOptions& options) {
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
                                          options.transcriptLength,
                                          "--extra-seqs",
                                          testsupport::dataFile("extra.fa"),
                                          "--quality-metrics",
                                          testsupport::dataFile("ReadQualityMetrics.json"),
                                          "--threads",
                                          options.threads};
    arguments.insert(arguments.end(), options.extra.begin(), options.extra.end());
    return arguments;
}

struct RunResult {
    int status = -1;
    std::string log;
    std::map<std::string, std::string> outputs;  // file name -> content (gzip files decompressed)
};

class GenemeterRun {
public:
    GenemeterRun() : path_(testsupport::binDir()) {}

    RunResult run(const RunOptions& options) {
        const std::string bam = dir_.file(options.bamName);
        testsupport::samToBam(inputFile(options.sam), bam);
        if (options.changeBam) options.changeBam(bam);
        const std::vector<std::string> arguments = genemeterArguments(bam, options);
        RunResult result;
        result.status =
            testsupport::runProgram(arguments, dir_.path().string(), dir_.file("genemeter"), options.ownGroup);
        result.log = testsupport::readFile(dir_.file("genemeter.err"));
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
            const std::string name = entry.path().filename().string();
            // Command logs made after the archive carry time stamps in their names.
            if (name.starts_with("genemeter.") || name == options.bamName || entry.is_directory() ||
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
        for (const auto& [name, records] : result.outputs) {
            if (name.find(".annotated.") != std::string::npos) {
                EXPECT_FALSE(records.empty()) << name << " holds no record";
            }
        }
        EXPECT_NE(result.log.find("Genemeter has completed"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(run.dir().file("FeatureCountsTmpDir")));
    }
}

// What a failed or killed run left (fragments, temporaries of outputs this run does not write) is
// neither annotated again nor published.
TEST(GenemeterEndToEnd, LeftoversOfAKilledRunAreNotUsed) {
    GenemeterRun run;
    std::filesystem::create_directory(run.dir().file("FeatureCountsTmpDir"));
    std::filesystem::copy_file(testsupport::dataFile("reads.sam"), run.dir().file("FeatureCountsTmpDir/old.bam"));
    for (const std::string name : {"run1_Sorted_Valid_Reads.csv.5.partial.gz", "num_vdj_reads.json.partial",
                                   "run1_VDJ_TCR_Valid_Reads.fastq.gz.partial"}) {
        testsupport::writeFile(run.dir().file(name), "left by a killed run\n");
    }
    RunOptions options;
    options.threads = "2";
    expectGoldenRun(run, options, "golden_wta");
}

// The outputs of another run in the same folder are not taken for this run's temporaries: a run
// named "run1.partial" is no temporary of the run "run1".
TEST(GenemeterEndToEnd, OutputsOfAnotherRunStay) {
    GenemeterRun run;
    const std::string otherArchive = run.dir().file("run1.partial_Genemeter_Logs.tar.gz");
    testsupport::writeFile(otherArchive, "logs of the run run1.partial\n");
    // Numbered like the annotated BAM files, with numbers no run gives.
    const std::vector<std::string> lookAlikes = {run.dir().file("Lib1.annotated.0.bam"),
                                                 run.dir().file("Lib1.annotated.01.bam")};
    for (const std::string& name : lookAlikes) testsupport::writeFile(name, "the user's file\n");
    testsupport::writeFile(run.dir().file("aligner.log"), "a log, packed into this run's archive\n");
    const RunResult result = run.run(RunOptions());
    ASSERT_EQ(result.status, 0) << result.log;
    EXPECT_EQ(result.outputs.count("run1_Genemeter_Logs.tar.gz"), 1u);
    ASSERT_TRUE(std::filesystem::exists(otherArchive));
    EXPECT_EQ(testsupport::readFile(otherArchive), "logs of the run run1.partial\n");
    for (const std::string& name : lookAlikes) {
        ASSERT_TRUE(std::filesystem::exists(name)) << name;
        EXPECT_EQ(testsupport::readFile(name), "the user's file\n");
    }
}

// A run in a folder where an earlier run published its outputs leaves only its own: the earlier
// run's valid-read parts, VDJ read files and annotated BAM files that this run does not write go.
TEST(GenemeterEndToEnd, OutputsOfAnEarlierRunInTheFolderGo) {
    GenemeterRun run;
    const RunResult earlier = run.run(vdjOptions("9"));
    ASSERT_EQ(earlier.status, 0) << earlier.log;
    ASSERT_EQ(earlier.outputs.count("num_vdj_reads.json"), 1u);
    // A small input gives one part; an earlier run on a larger one left more.
    std::filesystem::copy_file(run.dir().file("Lib1.annotated.1.bam"), run.dir().file("Lib1.annotated.2.bam"),
                               std::filesystem::copy_options::overwrite_existing);
    const RunResult result = run.run(targetedOptions("1"));
    ASSERT_EQ(result.status, 0) << result.log;
    compareWithGolden(comparable(result), "golden_targeted");
    for (const std::string name : {"num_vdj_reads.json", "run1_Sorted_Valid_Reads.csv.9.gz",
                                   "run1_VDJ_TCR_Valid_Reads.fastq.gz", "Lib1.annotated.2.bam"}) {
        EXPECT_NE(result.log.find("Removed " + name + ", written by an earlier run in this folder"), std::string::npos)
            << name << "\n"
            << result.log;
    }
}

// An input that has the name of an output is refused, not removed as an earlier run's output,
// whichever option names it.
TEST(GenemeterEndToEnd, InputUnderTheNameOfAnOutputIsRefused) {
    const std::vector<std::function<void(RunOptions&, const std::string&)>> givers = {
        [](RunOptions& o, const std::string& input) {
            o.extra = {"--extra-seqs", input};
        },
        [](RunOptions& o, const std::string& input) { o.transcriptLength = input; }};
    for (const auto& give : givers) {
        GenemeterRun run;
        const std::string input = run.dir().file("num_vdj_reads.json");
        testsupport::writeFile(input, ">extra\nACGT\n");
        const RunResult result = run.run(optionsWith([&](RunOptions& o) { give(o, input); }));
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.log.find("The input " + input + " has the name of the output num_vdj_reads.json"),
                  std::string::npos)
            << result.log;
        EXPECT_EQ(testsupport::readFile(input), ">extra\nACGT\n");
    }
}

// A folder under the name of an output is the user's, not an earlier run's output: the run is
// refused and the folder keeps what it holds.
TEST(GenemeterEndToEnd, FolderUnderTheNameOfAnOutputStays) {
    for (const std::string folderName : {"run1_SeqMetrics.csv", "Lib1.annotated.7.bam"}) {
        GenemeterRun run;
        const std::string kept = run.dir().file(folderName + "/notes.txt");
        std::filesystem::create_directory(run.dir().file(folderName));
        testsupport::writeFile(kept, "the user's notes\n");
        const RunResult result = run.run(RunOptions());
        EXPECT_EQ(result.status, 1) << folderName;
        EXPECT_NE(result.log.find("The folder " + folderName + " has the name of an output of this run"),
                  std::string::npos)
            << result.log;
        ASSERT_TRUE(std::filesystem::exists(kept)) << folderName;
        EXPECT_EQ(testsupport::readFile(kept), "the user's notes\n");
    }
}

// A number given as the run base name names the run by its text, and header lines given as numbers
// or truth values are written as their text.
TEST(GenemeterEndToEnd, NumbersInTheRunMetadataAreTakenAsTheirText) {
    TempDir inputs;
    testsupport::writeFile(inputs.file("metadata.json"),
                           "{\"Run_Base_Name\": 7, \"Output_Header\": [\"## run\", 5, true]}");
    GenemeterRun run;
    const RunResult result = run.run(optionsWith([&](RunOptions& o) {
        o.metadata = inputs.file("metadata.json");
        o.bamName = "7_Lib1_Aligned.out.bam";
    }));
    ASSERT_EQ(result.status, 0) << result.log;
    ASSERT_EQ(result.outputs.count("7_SeqMetrics.csv"), 1u);
    EXPECT_TRUE(result.outputs.at("7_SeqMetrics.csv").starts_with("## run\n5\ntrue\n#"))
        << result.outputs.at("7_SeqMetrics.csv");
    EXPECT_EQ(result.outputs.count("7_Sorted_Valid_Reads.csv.11.gz"), 1u);
    EXPECT_EQ(result.outputs.count("Lib1.annotated.1.bam"), 1u);
}

// A run base name given as null names the run "null", as a missing one does.
TEST(GenemeterEndToEnd, NullOrMissingRunBaseNameNamesTheRunNull) {
    for (const std::string metadata :
         {"{\"Run_Base_Name\": null, \"Output_Header\": [\"## run\"]}", "{\"Output_Header\": [\"## run\"]}"}) {
        TempDir inputs;
        testsupport::writeFile(inputs.file("metadata.json"), metadata);
        GenemeterRun run;
        const RunResult result = run.run(optionsWith([&](RunOptions& o) {
            o.metadata = inputs.file("metadata.json");
            o.bamName = "null_Lib1_Aligned.out.bam";
        }));
        ASSERT_EQ(result.status, 0) << metadata << "\n" << result.log;
        ASSERT_EQ(result.outputs.count("null_SeqMetrics.csv"), 1u) << metadata;
        EXPECT_NE(result.outputs.at("null_SeqMetrics.csv").find(",Lib1\n"), std::string::npos)
            << result.outputs.at("null_SeqMetrics.csv");
        EXPECT_EQ(result.outputs.count("null_Sorted_Valid_Reads.csv.11.gz"), 1u) << metadata;
        EXPECT_EQ(result.outputs.count("Lib1.annotated.1.bam"), 1u) << metadata;
    }
}

TEST(GenemeterEndToEnd, VdjRun) {
    GenemeterRun run;
    expectGoldenRun(run, vdjOptions("2"), "golden_vdj");
}

TEST(GenemeterEndToEnd, TargetedRun) {
    GenemeterRun run;
    expectGoldenRun(run, targetedOptions("2"), "golden_targeted");
}

struct FailureCase {
    std::string description;
    RunOptions options;
    std::string message;
};

// Each case ends with status 1 and a CRITICAL message; with `checkedEarly` the failure comes before
// any BAM is read, and no output but the logs is left.
void expectFailures(const std::vector<FailureCase>& table, bool checkedEarly = false) {
    for (const FailureCase& c : table) {
        GenemeterRun run;
        const RunResult result = run.run(c.options);
        EXPECT_EQ(result.status, 1) << c.description;
        EXPECT_NE(result.log.find(c.message), std::string::npos) << c.description << "\n" << result.log;
        EXPECT_NE(result.log.find("CRITICAL"), std::string::npos) << c.description;
        if (!checkedEarly) continue;
        EXPECT_EQ(result.log.find("Bam file: "), std::string::npos) << c.description << ": found after reading";
        for (const auto& [name, content] : result.outputs) {
            EXPECT_TRUE(name.ends_with(".log")) << c.description << ": " << name;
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
    TempDir inputs;
    std::string sam = testsupport::readFile(testsupport::dataFile("reads.sam"));
    sam.replace(sam.find("R2;102;"), 7, "R2;notanumber;");
    testsupport::writeFile(inputs.file("not_a_number.sam"), sam);
    RunOptions notANumber;
    notANumber.sam = inputs.file("not_a_number.sam");
    const std::vector<FailureCase> table = {
        {"a cell index that is not a number", notANumber,
         "The cell index \"notanumber\" in QName: R2;notanumber;TTAAGTAA is not a number"},
        {"read names without fields", badNames, "No semicolons present in QName: "},
        {"metadata missing", missingMetadata,
         "Failed to load the run metadata file: " + testsupport::dataFile("no_such_metadata.json") +
             ": No such file or directory"},
        {"BAM name not of the run", unknownLibrary,
         "_Lib1_Aligned.out.bam does not begin with \"run_\" (the Run_Base_Name of " +
             testsupport::dataFile("metadata_other_library.json") + " and '_'), so its library cannot be told"},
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
        {"run base name given as a list", optionsWith([&](RunOptions& o) {
             o.metadata = file("list_name.json", "{\"Run_Base_Name\": [\"run1\"], \"Output_Header\": []}");
         }),
         "Run_Base_Name in the run metadata file " + inputs.file("list_name.json") +
             " is of the type array, neither a text nor a number"},
        {"empty run base name", optionsWith([&](RunOptions& o) {
             o.metadata = file("empty_name.json", "{\"Run_Base_Name\": \"\", \"Output_Header\": []}");
         }),
         "The run base name \"\" cannot be used to name output files"},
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
        {"metadata without Run_Base_Name and a BAM of a named run",
         optionsWith([&](RunOptions& o) { o.metadata = file("no_name.json", "{\"Output_Header\": []}"); }),
         "_Lib1_Aligned.out.bam does not begin with \"null_\": the run metadata file " + inputs.file("no_name.json") +
             " lacks Run_Base_Name, which names the run and begins the name of each BAM file"},
        {"metadata with a null Run_Base_Name and a BAM of a named run", optionsWith([&](RunOptions& o) {
             o.metadata = file("null_name.json", "{\"Run_Base_Name\": null, \"Output_Header\": []}");
         }),
         "_Lib1_Aligned.out.bam does not begin with \"null_\": the Run_Base_Name of the run metadata file " +
             inputs.file("null_name.json") + " is null"},
        {"an extra-sequence file that is missing", optionsWith([&](RunOptions& o) {
             o.extra = {"--extra-seqs", inputs.file("missing.fa")};
         }),
         "The extra sequence file \"" + inputs.file("missing.fa") +
             "\" (--extra-seqs) cannot be read: No such file or directory"},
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

// The read-quality values of every library are checked before any BAM is read.
TEST(GenemeterEndToEnd, QualityMetricsAreCheckedAtStart) {
    TempDir inputs;
    const std::string good = testsupport::readFile(testsupport::dataFile("ReadQualityMetrics.json"));
    auto withQuality = [&inputs](const std::string& name, const std::string& text) {
        testsupport::writeFile(inputs.file(name), text);
        return optionsWith([&](RunOptions& o) { o.extra = {"--quality-metrics", inputs.file(name)}; });
    };
    auto replaced = [&good](const std::string& from, const std::string& to) {
        return std::string(good).replace(good.find(from), from.size(), to);
    };
    auto where = [&inputs](const std::string& name) {
        return "The Read Quality Metrics json file " + inputs.file(name) + ", library Lib1: ";
    };
    const std::vector<FailureCase> table = {
        {"no quality file", optionsWith([&](RunOptions& o) {
             o.extra = {"--quality-metrics", inputs.file("none")};
         }),
         "Could not load qualityMetricsFile: " + inputs.file("none")},
        {"library missing", withQuality("q1.json", replaced("\"Lib1\"", "\"Lib2\"")),
         "The Read Quality Metrics json file " + inputs.file("q1.json") +
             " is missing information for the library: Lib1, cannot create the metrics summary file !"},
        {"combined block missing", withQuality("q2.json", replaced("\"Combined_stats\"", "\"Combined\"")),
         "missing information for the library: Combined_stats"},
        {"value missing", withQuality("q.json", replaced("\"Short reads\": 3, ", "")),
         where("q.json") + "the value of \"Short reads\" is missing"},
        {"value not a number",
         withQuality("q3.json", replaced("\"Overlapping reads\": 2", "\"Overlapping reads\": \"2\"")),
         where("q3.json") + "the value of \"Overlapping reads\" is not a number"},
    };
    expectFailures(table, true);
}

// Each occurrence of --r2-bam adds its BAMs: every library given is annotated and counted.
TEST(GenemeterEndToEnd, RepeatedBamOptionsAddLibraries) {
    TempDir inputs;
    const std::string lib2 = inputs.file("run1_Lib2_Aligned.out.bam");
    const std::string lib3 = inputs.file("run1_Lib3_Aligned.out.bam");
    testsupport::samToBam(testsupport::dataFile("reads.sam"), lib2);
    std::filesystem::copy_file(lib2, lib3);
    std::string quality = testsupport::readFile(testsupport::dataFile("ReadQualityMetrics.json"));
    const std::string block =
        quality.substr(quality.find("{\"Total"), quality.find('}') + 1 - quality.find("{\"Total"));
    quality.insert(quality.find("\"Lib1\""), "\"Lib2\": " + block + ", \"Lib3\": " + block + ", ");
    testsupport::writeFile(inputs.file("quality.json"), quality);
    GenemeterRun run;
    const RunResult result = run.run(optionsWith([&](RunOptions& o) {
        o.extra = {"--r2-bam", lib2 + "," + lib3, "--quality-metrics", inputs.file("quality.json")};
    }));
    ASSERT_EQ(result.status, 0) << result.log;
    const std::string& metrics = result.outputs.at("run1_SeqMetrics.csv");
    for (const std::string library : {"Lib1", "Lib2", "Lib3"}) {
        EXPECT_EQ(result.outputs.count(library + ".annotated.1.bam"), 1u) << library;
        EXPECT_NE(metrics.find("," + library + "\n"), std::string::npos) << library;
    }
}

// Flips bytes in the middle of the block after the header's block (`block` 1) or of the header's.
std::function<void(const std::string&)> spoilBlock(int block) {
    return [block](const std::string& bam) {
        std::string bytes = testsupport::readFile(bam);
        size_t start = 0;
        for (int b = 0; b < block; ++b) {
            start += 1 + (static_cast<unsigned char>(bytes[start + 16]) | static_cast<unsigned char>(bytes[start + 17])
                                                                              << 8);
        }
        const size_t size =
            1 + (static_cast<unsigned char>(bytes[start + 16]) | static_cast<unsigned char>(bytes[start + 17]) << 8);
        for (size_t i = start + size / 2; i < start + size / 2 + 8; ++i) bytes[i] = static_cast<char>(~bytes[i]);
        testsupport::writeFile(bam, bytes);
    };
}

// The BAM is read once in the run's own process: a damaged input fails the run naming the file, and
// nothing but logs is left.
TEST(GenemeterEndToEnd, DamagedBamFailsNamingItAndLeavesNoOutput) {
    const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> cases = {
        {"run1_Lib1_Aligned.out.bam: it is damaged or truncated", spoilBlock(1)},
        {"Cannot read the BAM header of ", spoilBlock(0)},
    };
    for (const auto& [message, spoil] : cases) {
        GenemeterRun run;
        const RunResult result = run.run(optionsWith([&](RunOptions& o) {
            o.changeBam = spoil;
            o.threads = "2";
        }));
        EXPECT_EQ(result.status, 1) << message << "\n" << result.log;
        EXPECT_TRUE(std::regex_search(result.log, std::regex("CRITICAL [^\\n]*" + message + "[^\\n]*")))
            << message << "\n"
            << result.log;
        for (const auto& [name, content] : result.outputs) {
            EXPECT_TRUE(name.ends_with(".log")) << message << ": " << name << " left after a failed run";
        }
    }
}

// What a run left in its folder, its input, logs and the test's own files aside.
std::vector<std::string> filesLeft(const GenemeterRun& run) {
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(run.dir().path())) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".log") && !name.starts_with("genemeter.") && !name.ends_with(".pid") &&
            name != "run1_Lib1_Aligned.out.bam")
            left.push_back(name);
    }
    std::sort(left.begin(), left.end());
    return left;
}

// Gone, or dead and waiting to be reaped by whoever adopted it.
bool processGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const std::size_t end = text.rfind(')');
    return end == std::string::npos || end + 2 >= text.size() || text[end + 2] == 'Z' || text[end + 2] == 'X';
}

// Polls until the condition holds or a minute has passed; false on the deadline.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The parent of a process (0 when it is gone).
pid_t parentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return 0;
    return std::stoi(text.substr(text.rfind(')') + 4));
}

// The Genemeter that started `child`: a child runs under a keeper, a forked copy of the program that
// started it, so Genemeter is the topmost of the ancestors that run its program file.
pid_t genemeterAbove(pid_t child) {
    const auto programOf = [](pid_t pid) {
        std::error_code error;
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    };
    pid_t genemeter = parentOf(child);
    const std::filesystem::path program = programOf(genemeter);
    for (pid_t above = parentOf(genemeter); above > 1 && programOf(above) == program; above = parentOf(above))
        genemeter = above;
    return genemeter;
}

// A run whose child `program` (a stand-in that waits to be ended) is running: the run is stopped
// there with `signal` from another thread, sent to the run's process group when it leads one.
struct StoppedRun {
    RunResult result;
    pid_t child = 0;
    std::vector<std::string> partialWhileRunning;  // temporaries present when the signal was sent
};

StoppedRun stopWhileChildRuns(GenemeterRun& run, const std::string& program, int signal,
                              const RunOptions& options = RunOptions()) {
    TempDir fakeBin;
    testsupport::writeFile(fakeBin.file(program), "#!/bin/sh\necho $$ > " + program + ".pid.tmp\nmv " + program +
                                                      ".pid.tmp " + program + ".pid\nexec sleep 300\n");
    std::filesystem::permissions(fakeBin.file(program), std::filesystem::perms::owner_all);
    PathPrefix path(fakeBin.path().string());
    // A log in the working folder, which the run packs into its log archive with tar.
    testsupport::writeFile(run.dir().file("aligner.log"), "a log of an earlier step\n");
    StoppedRun stopped;
    std::thread runner([&]() { stopped.result = run.run(options); });
    const std::string pidFile = run.dir().file(program + ".pid");
    if (eventually([&]() { return std::filesystem::exists(pidFile); })) {
        stopped.child = std::stoi(testsupport::readFile(pidFile));
        for (const std::string& name : filesLeft(run)) {
            if (name.find(".partial") != std::string::npos) stopped.partialWhileRunning.push_back(name);
        }
        const pid_t genemeter = genemeterAbove(stopped.child);
        kill(options.ownGroup ? -genemeter : genemeter, signal);
    }
    runner.join();
    return stopped;
}

// The input is read and the tables are sorted and compressed inside the run: only tar is started.
const std::vector<std::string> CHILDREN = {"tar"};

// A stop signal while a child runs ends the child, removes everything the run wrote and ends the
// run by that signal.
TEST(GenemeterEndToEnd, StopSignalEndsTheChildAndRemovesWhatTheRunMade) {
    for (const std::string& program : CHILDREN) {
        for (int signal : {SIGTERM, SIGINT}) {
            GenemeterRun run;
            const StoppedRun stopped = stopWhileChildRuns(run, program, signal);
            ASSERT_NE(stopped.child, 0) << program << " never started";
            EXPECT_EQ(stopped.result.status, 128 + signal) << program << "\n" << stopped.result.log;
            EXPECT_TRUE(eventually([&]() { return processGone(stopped.child); })) << program << " still runs";
            if (!processGone(stopped.child)) kill(stopped.child, SIGKILL);
            EXPECT_EQ(filesLeft(run), std::vector<std::string>{}) << program;
            EXPECT_NE(stopped.result.log.find("Interrupted by signal " + std::to_string(signal)), std::string::npos);
        }
    }
}

// A killed run cannot clean up: its children die with it, and what it leaves carries temporary
// names only, whichever step it was killed in.
TEST(GenemeterEndToEnd, KilledRunLeavesNoChildAndNoFileUnderAFinalName) {
    for (const std::string& program : CHILDREN) {
        GenemeterRun run;
        const StoppedRun stopped = stopWhileChildRuns(run, program, SIGKILL);
        ASSERT_NE(stopped.child, 0) << program << " never started";
        EXPECT_TRUE(eventually([&]() { return processGone(stopped.child); })) << program << " outlived the run";
        if (!processGone(stopped.child)) kill(-stopped.child, SIGKILL);
        EXPECT_EQ(stopped.result.status, 128 + SIGKILL);
        EXPECT_FALSE(stopped.partialWhileRunning.empty()) << program;
        for (const std::string& name : filesLeft(run)) {
            EXPECT_TRUE(name == "FeatureCountsTmpDir" || name.find(".partial") != std::string::npos)
                << name << " left under its final name by a run killed while " << program << " ran";
        }
    }
}

// The files of the run's folder with their bytes, its input, logs and the test's own files aside.
std::map<std::string, std::string> folderState(const GenemeterRun& run) {
    std::map<std::string, std::string> state;
    for (const std::string& name : filesLeft(run)) state[name] = testsupport::readFile(run.dir().file(name));
    return state;
}

// The names of the files missing from, added to or changed in `after` against `before`.
std::vector<std::string> differences(const std::map<std::string, std::string>& before,
                                     const std::map<std::string, std::string>& after) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : before) {
        const auto found = after.find(name);
        if (found == after.end() || found->second != bytes) names.push_back(name);
    }
    for (const auto& [name, bytes] : after)
        if (before.count(name) == 0) names.push_back(name);
    return names;
}

// A rerun over an earlier run's folder leaves the earlier run's outputs whole until its own are
// published: a rerun that is stopped or fails leaves them byte for byte and nothing of its own; one that
// succeeds replaces them and, only as it publishes, removes those it does not write.
TEST(GenemeterEndToEnd, EarlierOutputsStayWholeUntilTheRerunIsPublished) {
    struct Case {
        std::string description;
        std::function<void(RunOptions&)> change;  // of the rerun's options
        bool stopped;                             // by SIGTERM sent to its process group while tar runs
        bool succeeds;
    };
    const std::vector<Case> cases = {
        {"stopped while tar runs", nullptr, true, false},
        {"failing on a damaged block of its BAM", [](RunOptions& o) { o.changeBam = spoilBlock(1); }, false, false},
        {"failing on a GTF it cannot read", [](RunOptions& o) { o.gtf = "no_such.gtf"; }, false, false},
        {"succeeding", nullptr, false, true},
    };
    for (const Case& c : cases) {
        GenemeterRun run;
        // A log in the working folder, which each run packs into its log archive with tar.
        testsupport::writeFile(run.dir().file("aligner.log"), "a log of an earlier step\n");
        ASSERT_EQ(run.run(vdjOptions("2")).status, 0) << c.description;
        // A small input gives one part; an earlier run on a larger one left more.
        std::filesystem::copy_file(run.dir().file("Lib1.annotated.1.bam"), run.dir().file("Lib1.annotated.2.bam"),
                                   std::filesystem::copy_options::overwrite_existing);
        const std::map<std::string, std::string> earlier = folderState(run);
        RunOptions rerun = targetedOptions("1");
        if (c.change) c.change(rerun);
        rerun.ownGroup = true;
        RunResult result;
        // tar packs the logs late in the run, once every other output is written under its temporary
        // name; its stand-in lists the folder at that moment.
        TempDir fakeBin;
        const std::string listing = fakeBin.file("listing");
        if (c.stopped) {
            result = stopWhileChildRuns(run, "tar", SIGTERM, rerun).result;
            EXPECT_EQ(result.status, 128 + SIGTERM) << c.description << "\n" << result.log;
        } else {
            testsupport::writeFile(fakeBin.file("tar"),
                                   "#!/bin/sh\nls -A > " + listing + "\nPATH=${PATH#*:} exec tar \"$@\"\n");
            std::filesystem::permissions(fakeBin.file("tar"), std::filesystem::perms::owner_all);
            const PathPrefix path(fakeBin.path().string());
            result = run.run(rerun);
            EXPECT_EQ(result.status, c.succeeds ? 0 : 1) << c.description << "\n" << result.log;
        }
        ASSERT_EQ(std::filesystem::exists(listing), c.succeeds) << c.description << ": tar ran or not";
        if (c.succeeds) {
            const std::string names = "\n" + testsupport::readFile(listing);
            for (const auto& [name, bytes] : earlier) {
                EXPECT_NE(names.find("\n" + name + "\n"), std::string::npos)
                    << c.description << ": " << name << " was gone while the rerun worked";
            }
        }
        if (!c.succeeds) {
            EXPECT_EQ(differences(earlier, folderState(run)), std::vector<std::string>{}) << c.description << "\n"
                                                                                          << result.log;
            continue;
        }
        std::map<std::string, std::string> outputs = comparable(result);
        EXPECT_EQ(outputs.erase("run1_Genemeter_Logs.tar.gz"), 1u);
        compareWithGolden(outputs, "golden_targeted");
        for (const auto& [name, bytes] : earlier) {
            if (result.outputs.count(name) == 0) {
                EXPECT_NE(result.log.find("Removed " + name + ", written by an earlier run in this folder"),
                          std::string::npos)
                    << name << "\n"
                    << result.log;
            }
        }
    }
}

// A disk that fills up while one or another writer of the run works: the run fails naming the file
// and the cause, and leaves nothing but logs.
TEST(GenemeterEndToEnd, FullDiskNamesTheFileAndLeavesNoOutput) {
    if (!small_disk::available()) GTEST_SKIP() << "this machine lets no test mount a file system of its own";
    TempDir inputs;
    PathPrefix path(testsupport::binDir());
    const std::string bam = inputs.file("run1_Lib1_Aligned.out.bam");
    testsupport::samToBam(testsupport::dataFile("reads.sam"), bam);
    struct Case {
        size_t pages;         // size of the run's file system in 4 KiB pages
        std::string written;  // the file whose writer finds the disk full
        std::string program;  // a child replaced by a stand-in, when not empty
        std::string standIn;
    };
    const std::vector<Case> cases = {
        {1, "Lib1.annotated.1.bam", "", ""},
        {4, "_Sorted_Valid_Reads.csv.", "", ""},
        {6, ".partial.gz", "", ""},  // a compressed table
        {7, "_SampleTag_Sorted_Valid_Reads.csv.0", "", ""},
        {8, "num_vdj_reads.json", "", ""},
    };
    for (const Case& c : cases) {
        TempDir fakeBin;
        if (!c.program.empty()) {
            testsupport::writeFile(fakeBin.file(c.program), c.standIn);
            std::filesystem::permissions(fakeBin.file(c.program), std::filesystem::perms::owner_all);
        }
        const PathPrefix standIn(c.program.empty() ? testsupport::binDir() : fakeBin.path().string());
        const std::string folder = inputs.file("run" + std::to_string(c.pages) + c.program);
        std::filesystem::create_directory(folder);
        const std::string listing = folder + ".listing";
        std::vector<std::string> genemeter = {"sh", "-c", "cd \"$0\" && exec \"$@\"", folder};
        for (const std::string& argument : genemeterArguments(bam, RunOptions())) genemeter.push_back(argument);
        const int status = testsupport::runProgram(small_disk::command(folder, c.pages * 4096, listing, genemeter), "",
                                                   folder + "-genemeter");
        const std::string log = testsupport::readFile(folder + "-genemeter.err");
        EXPECT_EQ(status, 1) << c.pages << " pages\n" << log;
        const std::regex message("CRITICAL [^\\n]*" + std::regex_replace(c.written, std::regex("\\."), "\\.") +
                                 "[^\\n]*No space left on device");
        EXPECT_TRUE(std::regex_search(log, message)) << c.pages << " pages: " << c.written << "\n" << log;
        std::stringstream names(testsupport::readFile(listing));
        for (std::string name; std::getline(names, name);) {
            EXPECT_TRUE(name.ends_with(".log")) << c.pages << " pages: " << name << " left";
        }
    }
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

// Genemeter takes its numeric locale from the environment for its progress lines; the quality
// metrics it reads (91.50) and every number it writes stay the same under a decimal comma.
TEST(GenemeterEndToEnd, DecimalCommaLocaleGivesTheGoldenOutputs) {
    const decimal_comma::Scope locale;
    GenemeterRun run;
    expectGoldenRun(run, RunOptions{}, "golden_wta");
}

}  // namespace

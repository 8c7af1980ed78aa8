#include "ParseArguments.h"

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>

#include "ArgumentParser.h"
#include "JsonValue.h"
#include "NumberText.h"
#include "runAligner.h"

namespace {

using Handler = std::function<void(const std::string&)>;

// State shared by the handlers of one parse.
struct ParseState {
    bool r1FastqsSeen = false;
    bool r2FastqsSeen = false;
    bool indexSeen = false;
    bool pipelineSeen = false;
};

void append(std::vector<std::string>& list, const std::string& value) {
    for (auto& item : splitListValue(value)) {
        list.push_back(std::move(item));
    }
}

unsigned long unsignedOption(const std::string& value, const char* option) {
    try {
        return parseUnsignedText(value);
    } catch (const std::exception& e) {
        fprintf(stderr, "Warning: %s: Failed to parse argument '%s' as unsigned long for option: --%s\n", e.what(),
                value.c_str(), option);
        throw std::invalid_argument("The value '" + value + "' of --" + option + " is not a whole number");
    }
}

double realOption(const std::string& value, const char* option) {
    try {
        return parseRealText(value);
    } catch (const std::exception& e) {
        fprintf(stderr, "Warning: %s: Failed to parse argument '%s' as double for option: --%s\n", e.what(),
                value.c_str(), option);
        throw std::invalid_argument("The value '" + value + "' of --" + option + " is not a number");
    }
}

// "N" sets the single-number field; "N+M" the two fields of the split.
void threadPair(const std::string& value, uint64_t& single, uint64_t& first, uint64_t& second) {
    const size_t plus = value.find('+');
    if (plus == std::string::npos) {
        single = parseLeadingUnsigned(value);
    } else {
        first = parseLeadingUnsigned(value);
        second = parseLeadingUnsigned(value.substr(plus + 1));
    }
}

std::string jsonText(const JsonValue& value) { return static_cast<std::string>(value); }

// Reads the read-pair list file of --pipeline into the configuration's lists.
void loadReadPairList(ReadforgeConfiguration& config, ParseState& state, const std::string& path) {
    JsonValue document;
    if (!loadJsonFile(document, path.c_str())) {
        throw std::runtime_error("Could not load " + path);
    }
    struct PairFiles {
        std::string r1, r2, library, beadVersion;
    };
    std::map<std::string, PairFiles> pairs;
    JsonValue& entries = document["fastq_read_pairs"];
    for (auto& entry : entries) {
        PairFiles& pair = pairs[jsonText(entry["readPairId"])];
        const bool isR1 = jsonText(entry["readFlag"]) == "R1";
        (isR1 ? pair.r1 : pair.r2) = jsonText(entry["filename"]);
        if (pair.library.empty()) {
            pair.library = jsonText(entry["library"]);
        }
        if (pair.beadVersion.empty()) {
            pair.beadVersion = jsonText(entry["beadVersion"]);
        }
    }
    state.pipelineSeen = true;
    config.r1Fastqs.clear();
    config.r2Fastqs.clear();
    config.libraries.clear();
    config.beadVersions.clear();
    for (const auto& [id, pair] : pairs) {
        if (pair.r1.empty() || pair.r2.empty()) {
            continue;
        }
        config.r1Fastqs.push_back(pair.r1);
        config.r2Fastqs.push_back(pair.r2);
        config.libraries.push_back(pair.library);
        config.beadVersions.push_back(pair.beadVersion);
    }
    state.r1FastqsSeen = true;
    state.r2FastqsSeen = true;
}

}  // namespace

std::vector<std::string> splitListValue(const std::string& value) {
    std::vector<std::string> items;
    std::istringstream stream(value);
    std::string item;
    while (std::getline(stream, item, ',')) {
        items.push_back(item);
    }
    return items;
}

void parseReadforgeArguments(ReadforgeConfiguration& config, int argc, char** argv) {
    config = ReadforgeConfiguration();
    ParseState state;
    ArgumentParser parser("");
    const auto list = ArgumentParser::OptionSelection::multiple;
    const auto single = ArgumentParser::OptionSelection::single;
    const auto value = ArgumentParser::OptionValue::required_value;
    const auto flag = ArgumentParser::OptionValue::no_value;
    auto add = [&parser](const char* name, const char* valueName, const std::string& description,
                         ArgumentParser::OptionValue takes, ArgumentParser::OptionSelection selection,
                         Handler handler) {
        parser.addOption(name, valueName, false, description, takes, selection, std::move(handler), "");
    };
    // A per-pair list, ignored once --pipeline has been read.
    auto pairList = [&](std::vector<std::string>& field, bool* seen) {
        return [&config, &state, &field, seen](const std::string& v) {
            (void)config;
            if (state.pipelineSeen) {
                return;
            }
            if (seen != nullptr) {
                *seen = true;
            }
            append(field, v);
        };
    };

    add("r1-fastqs", "R1Fastqs", "A comma separated list of R1 Fastq files.", value, list,
        pairList(config.r1Fastqs, &state.r1FastqsSeen));
    add("r2-fastqs", "R2Fastqs", "A comma separated list of R2 Fastq files.", value, list,
        pairList(config.r2Fastqs, &state.r2FastqsSeen));
    add("library", "Libraries", "A comma separated list of library names associated with the input read files.", value,
        list, pairList(config.libraries, nullptr));
    add("bead-versions", "BeadVersions",
        "A comma separated list of bead versions associated with the input read files.", value, list,
        pairList(config.beadVersions, nullptr));
    add("index-read-orientations", "IndexReadOrientations",
        "A comma separated list of index read orientations associated with the input read files.", value, list,
        pairList(config.indexReadOrientations, nullptr));
    add("star-params", "STARParams",
        "A comma separated list of additional mapping related command line arguments to pass to STAR. Given, "
        "they replace all default mapping options: " +
            join(STAR_DEFAULT_TUNING, " "),
        value, list, [&config](const std::string& v) {
            std::string text = v;
            if (!text.empty() && text.front() == '\'') {
                text.erase(0, 1);
            }
            if (!text.empty() && text.back() == '\'') {
                text.pop_back();
            }
            append(config.starParams, text);
        });
    add("config", "Configuration", "A configuration file for the parameter values.", value, single,
        [&config](const std::string& v) { config.configurationFile = v; });
    add("r2-length-min", "R2LengthMin", "The minimum length that the R2 read is expected to be.", value, single,
        [&config](const std::string& v) { config.r2LengthMin = unsignedOption(v, "r2-length-min"); });
    add("quality-score-min", "QualityScoreMin", "The minimum mean base quality score expected of any read.", value,
        single, [&config](const std::string& v) { config.qualityScoreMin = realOption(v, "quality-score-min"); });
    add("r1-snf-max", "R1SNFMax", "The maximum single nucleotide frequency for R1.", value, single,
        [&config](const std::string& v) { config.r1SNFMax = realOption(v, "r1-snf-max"); });
    add("r2-snf-max", "R2SNFMax", "The maximum single nucleotide frequency for R2.", value, single,
        [&config](const std::string& v) { config.r2SNFMax = realOption(v, "r2-snf-max"); });
    add("minimum-overlap", "MinimumOverlap",
        "The minimum number of bases shared between R1 and R2 before they are considered overlapping.", value, single,
        [&config](const std::string& v) { config.minimumOverlap = unsignedOption(v, "minimum-overlap"); });
    add("maximum-percent-mismatch", "MaximumPercentMismatch",
        "When reads are detected to overlap, this is the maximum percent mismatch of bases in addition to the "
        "minimum number of matching bases.",
        value, single,
        [&config](const std::string& v) { config.maximumPercentMismatch = realOption(v, "maximum-percent-mismatch"); });
    add("acceptable-percent-mismatch", "AcceptablePercentMismatch",
        "The percent mismatch considered acceptable for read overlap detection.", value, single,
        [&config](const std::string& v) {
            config.acceptablePercentMismatch = realOption(v, "acceptable-percent-mismatch");
        });
    add("index", "Index", "The path to the aligner reference index.", value, single,
        [&config, &state](const std::string& v) {
            config.index = v;
            state.indexSeen = true;
        });
    add("extra-seqs", "ExtraSeqs", "A comma separated list of files of extra sequences", value, list,
        [&config](const std::string& v) { append(config.extraSeqs, v); });
    add("assay", "Assay", "The assay that was used in the experiment to produce the reads files.", value, single,
        [&config](const std::string& v) {
            config.assay = strToAssayType(v);
            if (config.assay == AssayType::NONE) {
                throw std::runtime_error("Unrecognized assay type. Options are 'WTA', 'Targeted' and 'ATAC'");
            }
        });
    add("run-name", "RunName", "The name of this run.", value, single,
        [&config](const std::string& v) { config.runName = v; });
    add("is-vdj", "IsVDJ", "Flag that the input reads are from VDJ.", flag, single,
        [&config](const std::string&) { config.isVDJ = true; });
    add("threads", "Threads", "The maximum number of threads allowed for all operations.", value, single,
        [&config](const std::string& v) { config.threads = unsignedOption(v, "threads"); });
    add("pipeline", "Pipeline",
        "The relevant reads and associated library and bead version are present in the given JSON file.", value, list,
        [&config, &state](const std::string& v) { loadReadPairList(config, state, v); });
    add("seed", "Seed", "Seed value for the PRNG.", value, single,
        [&config](const std::string& v) { config.seed = static_cast<uint32_t>(unsignedOption(v, "seed")); });
    add("message-level", "MessageLevel", "The message level to output to logs.", value, single,
        [&config](const std::string& v) { config.messageLevel = v; });
    add("include-cell-key", "IncludeCellKey",
        "Flag that the cell key should be included in the output annotated fastqs.", flag, single,
        [&config](const std::string&) { config.includeCellKey = true; });
    add("disable-alignment", "DisableAlignment", "Flag that only annotation should be performed.", flag, single,
        [&config](const std::string&) { config.performAlignment = false; });
    add("write-paired-end", "WritePairedEnd",
        "Flag that both R1 and R2 CB and UMI annotated fastq records are written. By default only the R2 record is "
        "written.",
        flag, single, [&config](const std::string&) { config.writePairedEnd = true; });
    add("write-stdout", "WriteToStdout",
        "Flag that the annotated fastq records are written to standard out. By default the records are either "
        "written to disk (if --disable-alignment) or to a named pipe otherwise.",
        flag, single, [&config](const std::string&) { config.writeToStdout = true; });
    add("disable-alignment-compression", "DisableAlignmentCompression",
        "Flag that annotation and alignment should be performed, but do not compress the output from alignment.", flag,
        single, [&config](const std::string&) { config.compressAlignment = false; });
    add("bgzf-threads", "BGZFThreads", "The number of threads used to compress annotated reads.", value, single,
        [&config](const std::string& v) { config.bgzfThreads = unsignedOption(v, "bgzf-threads"); });
    add("reader-annotation-threads", "ReaderAnnotationThreads",
        "The number of threads for reading input and annotation. The value can either be a single number, or two "
        "numbers delimited by a '+'. In the case of the delimited value, the first number is the number of threads "
        "for reading in data, and the second number is the number of threads for annotating the reads.",
        value, single, [&config](const std::string& v) {
            threadPair(v, config.readerAnnotationThreads, config.readerThreads, config.annotationThreads);
        });
    add("alignment-compression-threads", "AlignmentCompressionThreads",
        "The number of threads for alignment and compression. The value can either be a single number, or two "
        "numbers delimited by a '+'. In the case of the delimited value, the first number is the number of threads "
        "for alignment, and the second number is the number of threads for compressing the aligned reads.",
        value, single, [&config](const std::string& v) {
            threadPair(v, config.alignmentCompressionThreads, config.alignmentThreads,
                       config.alignedCompressionThreads);
        });
    add("validate-read-names", "ValidateReadNames", "Validate that the read names are the same between read-pairs.",
        flag, single, [&config](const std::string&) { config.validateReadNames = true; });
    add("write-filtered-read-pairs", "WriteFilteredReadPairs",
        "Flag that read pairs that fail quality filtering ought to be written to a separate file.", flag, single,
        [&config](const std::string&) { config.writeFilteredReadPairs = true; });
    add("use-star-long", "UseSTARLong",
        "Flag that Readforge should use STARLong due to long reads (>650bp) in the input.", flag, single,
        [&config](const std::string&) { config.useSTARLong = true; });

    parser.parseArguments(argc, argv, false);

    // An option the run does not know (a misspelling, or "--run-name=x" for "--run-name x") would
    // leave its setting at the default without the user noticing.
    std::string problems;
    for (const std::string& unknown : parser.unknownFlags) {
        problems += "Critical: Unknown option flag: " + unknown;
        const size_t equals = unknown.find('=');
        if (equals != std::string::npos) {
            problems += " (an option's value is the next word: " + unknown.substr(0, equals) + " " +
                        unknown.substr(equals + 1) + ")";
        }
        problems += "\n";
    }
    // Every option takes at most the one word after it: another word (a second file after
    // "--r1-fastqs a.fastq") would be left out of the run unnoticed.
    for (const std::string& word : parser.positionalArguments) {
        problems += "Critical: Unexpected word: " + word +
                    " (no option takes it; a list of files or names is one word, separated by commas)\n";
    }
    if (!state.r1FastqsSeen) {
        problems += "Critical: Required CLI flag not present: --r1-fastqs\n";
    }
    if (!state.r2FastqsSeen) {
        problems += "Critical: Required CLI flag not present: --r2-fastqs\n";
    }
    if (!state.indexSeen && config.performAlignment) {
        problems += "Critical: Required CLI flag not present: --index\n";
    }
    if (!problems.empty()) {
        if (write(STDERR_FILENO, problems.data(), problems.size()) < 0) {
            // Nothing more can be reported.
        }
        exit(1);
    }
}

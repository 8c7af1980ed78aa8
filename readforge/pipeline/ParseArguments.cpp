/*
 * Turns the command line into a ReadforgeConfiguration. A map from option name to handler is built
 * first; each option of the readforge_options table is then registered with ArgumentParser
 * together with its handler, and parsing runs the handlers, which write straight into the
 * configuration. ParseState records which of the required list options were seen and whether
 * --pipeline loaded a read-pair list; once it has, the four per-pair lists come only from that
 * file. After parsing, unknown flags, stray words and missing required options are collected into
 * one message, written to standard error, and the process exits with status 1.
 */
#include "ParseArguments.h"

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "ArgumentParser.h"
#include "JsonValue.h"
#include "NumberText.h"
#include "ReadforgeOptions.h"
#include "runAligner.h"

namespace {

using Handler = std::function<void(const std::string&)>;

// State shared by the handlers of one parse.
struct ParseState {
    // The r1/r2 flags are checked after parsing for the required options; pipelineSeen makes the
    // list handlers ignore their values.
    bool r1FastqsSeen = false;
    bool r2FastqsSeen = false;
    bool indexSeen = false;
    bool pipelineSeen = false;
};

// Repeated options accumulate: "--extra-seqs a,b --extra-seqs c" gives the three items a, b, c.
void append(std::vector<std::string>& list, const std::string& value) {
    for (auto& item : splitListValue(value)) {
        list.push_back(std::move(item));
    }
}

// The first line on standard error carries the conversion's own message ("stoul"); the exception
// raised after it names the option. parseUnsignedText stops at the first non-digit, so "12x" gives
// 12 while "x" fails.
unsigned long unsignedOption(const std::string& value, const char* option) {
    try {
        return parseUnsignedText(value);
    } catch (const std::exception& e) {
        fprintf(stderr, "Warning: %s: Failed to parse argument '%s' as unsigned long for option: --%s\n", e.what(),
                value.c_str(), option);
        throw std::invalid_argument("The value '" + value + "' of --" + option + " is not a whole number");
    }
}

// As unsignedOption, for real numbers; the "C" locale means "0,55" reads as 0, since parsing stops
// at the comma.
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
    // Without '+' only the single field changes; with it, "3+5" sets first to 3 (reading stops at
    // '+') and second to 5, and the single field keeps its value. A part without leading digits
    // sets 0, with no error.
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
    // Entries are grouped by readPairId: a readFlag of "R1" fills r1 and any other flag fills r2,
    // and the library and bead version come from the first entry of the pair that gives a
    // non-empty one. A load failure raises std::runtime_error.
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
    // Clearing the lists and setting pipelineSeen makes --pipeline win whatever its place on the
    // command line: values given earlier by --r1-fastqs and the like are dropped, and later ones
    // are ignored by their handlers.
    state.pipelineSeen = true;
    config.r1Fastqs.clear();
    config.r2Fastqs.clear();
    config.libraries.clear();
    config.beadVersions.clear();
    // std::map visits the ids in string order, so the pair with id "10" comes before the one with
    // id "2"; all four lists are pushed together and stay the same length.
    for (const auto& [id, pair] : pairs) {
        // A pair lacking either file is left out with no message.
        if (pair.r1.empty() || pair.r2.empty()) {
            continue;
        }
        config.r1Fastqs.push_back(pair.r1);
        config.r2Fastqs.push_back(pair.r2);
        config.libraries.push_back(pair.library);
        config.beadVersions.push_back(pair.beadVersion);
    }
    // The required-option test passes even when the file gave no complete pair.
    state.r1FastqsSeen = true;
    state.r2FastqsSeen = true;
}

}  // namespace

// std::getline on ',' gives the rule: ",a" gives an empty item then "a", and "a,b," gives only "a"
// and "b".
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
    // Starts from the defaults on every call. The handlers hold references to config and state, so
    // both must stay alive until parseArguments returns.
    config = ReadforgeConfiguration();
    ParseState state;
    // The value handlers, by option name; the options themselves, with their help texts, come from the table.
    auto pairList = [&state](std::vector<std::string>& field, bool* seen) -> Handler {
        return [&state, &field, seen](const std::string& v) {
            if (state.pipelineSeen) {
                return;
            }
            if (seen != nullptr) {
                *seen = true;
            }
            append(field, v);
        };
    };
    // Taking `auto&` lets one factory serve fields of different integer types; the unsigned long
    // result converts on assignment.
    auto unsignedField = [](auto& field, const char* name) -> Handler {
        return [&field, name](const std::string& v) { field = unsignedOption(v, name); };
    };
    auto realField = [](double& field, const char* name) -> Handler {
        return [&field, name](const std::string& v) { field = realOption(v, name); };
    };
    auto textField = [](std::string& field) -> Handler { return [&field](const std::string& v) { field = v; }; };
    auto setFlag = [](bool& field, bool value) -> Handler {
        return [&field, value](const std::string&) { field = value; };
    };
    const std::map<std::string_view, Handler> handlers = {
        {"r1-fastqs", pairList(config.r1Fastqs, &state.r1FastqsSeen)},
        {"r2-fastqs", pairList(config.r2Fastqs, &state.r2FastqsSeen)},
        {"library", pairList(config.libraries, nullptr)},
        {"bead-versions", pairList(config.beadVersions, nullptr)},
        {"index-read-orientations", pairList(config.indexReadOrientations, nullptr)},
        {"star-params",
         [&config](const std::string& v) {
             // One single quote is removed from each end on its own before the comma split:
             // "'--a,--b'" gives "--a" and "--b", and "'--a" gives "--a".
             std::string text = v;
             if (!text.empty() && text.front() == '\'') {
                 text.erase(0, 1);
             }
             if (!text.empty() && text.back() == '\'') {
                 text.pop_back();
             }
             append(config.starParams, text);
         }},
        {"config", textField(config.configurationFile)},
        {"r2-length-min", unsignedField(config.r2LengthMin, "r2-length-min")},
        {"quality-score-min", realField(config.qualityScoreMin, "quality-score-min")},
        {"r1-snf-max", realField(config.r1SNFMax, "r1-snf-max")},
        {"r2-snf-max", realField(config.r2SNFMax, "r2-snf-max")},
        {"minimum-overlap", unsignedField(config.minimumOverlap, "minimum-overlap")},
        {"maximum-percent-mismatch", realField(config.maximumPercentMismatch, "maximum-percent-mismatch")},
        {"acceptable-percent-mismatch", realField(config.acceptablePercentMismatch, "acceptable-percent-mismatch")},
        {"index",
         [&config, &state](const std::string& v) {
             config.index = v;
             state.indexSeen = true;
         }},
        {"extra-seqs", [&config](const std::string& v) { append(config.extraSeqs, v); }},
        {"assay",
         [&config](const std::string& v) {
             // A name strToAssayType maps to NONE stops the parse with a std::runtime_error that
             // leaves this function.
             config.assay = strToAssayType(v);
             if (config.assay == AssayType::NONE) {
                 throw std::runtime_error("Unrecognized assay type. Options are 'WTA', 'Targeted' and 'ATAC'");
             }
         }},
        {"run-name", textField(config.runName)},
        {"is-vdj", setFlag(config.isVDJ, true)},
        {"threads", unsignedField(config.threads, "threads")},
        {"pipeline", [&config, &state](const std::string& v) { loadReadPairList(config, state, v); }},
        {"seed", [&config](const std::string& v) { config.seed = static_cast<uint32_t>(unsignedOption(v, "seed")); }},
        {"message-level", textField(config.messageLevel)},
        {"include-cell-key", setFlag(config.includeCellKey, true)},
        {"disable-alignment", setFlag(config.performAlignment, false)},
        {"write-paired-end", setFlag(config.writePairedEnd, true)},
        {"write-stdout", setFlag(config.writeToStdout, true)},
        {"disable-alignment-compression", setFlag(config.compressAlignment, false)},
        {"bgzf-threads", unsignedField(config.bgzfThreads, "bgzf-threads")},
        {"reader-annotation-threads",
         [&config](const std::string& v) {
             // "4" sets the combined reader-and-annotation count; "2+6" sets 2 reader and 6
             // annotation threads.
             threadPair(v, config.readerAnnotationThreads, config.readerThreads, config.annotationThreads);
         }},
        {"alignment-compression-threads",
         [&config](const std::string& v) {
             // The same "N" or "N+M" rule, for the alignment and the aligned-output compression
             // threads.
             threadPair(v, config.alignmentCompressionThreads, config.alignmentThreads,
                        config.alignedCompressionThreads);
         }},
        {"validate-read-names", setFlag(config.validateReadNames, true)},
        {"write-filtered-read-pairs", setFlag(config.writeFilteredReadPairs, true)},
        {"use-star-long", setFlag(config.useSTARLong, true)},
    };
    ArgumentParser parser("");
    parser.setRequestedHelpStream(ArgumentParser::HelpStream::standard_error);  // all its help goes to standard error
    for (const readforge_options::Option& option : readforge_options::OPTIONS) {
        std::string description(option.description);
        // The help for --star-params also lists the default tuning that a given value replaces.
        if (option.name == "star-params") {
            description += ". Given, they replace all default mapping options: " + join(STAR_DEFAULT_TUNING, " ");
        }
        // FLAG options take no value, LIST options may be repeated, and every other option takes
        // one value. handlers.at raises std::out_of_range for any table option without an entry in
        // the map.
        const bool flag = option.takes == readforge_options::Takes::FLAG;
        parser.addOption(std::string(option.name), std::string(option.valueName), false, description,
                         flag ? ArgumentParser::OptionValue::no_value : ArgumentParser::OptionValue::required_value,
                         option.takes == readforge_options::Takes::LIST ? ArgumentParser::OptionSelection::multiple
                                                                        : ArgumentParser::OptionSelection::single,
                         handlers.at(option.name), "");
    }

    parser.parseArguments(argc, argv, false);

    // An option the run does not know (a misspelling, or "--run-name=x" for "--run-name x") would
    // leave its setting at the default without the user noticing.
    std::string problems;
    // "--run-name=x" is reported as unknown, with the hint "(an option's value is the next word:
    // --run-name x)".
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
    // Every problem is gathered before exiting, so one run shows them all rather than only the
    // first.
    if (!state.r1FastqsSeen) {
        problems += "Critical: Required CLI flag not present: --r1-fastqs\n";
    }
    if (!state.r2FastqsSeen) {
        problems += "Critical: Required CLI flag not present: --r2-fastqs\n";
    }
    // --index is required only while alignment is on, so --disable-alignment makes it optional
    // whatever its place on the command line.
    if (!state.indexSeen && config.performAlignment) {
        problems += "Critical: Required CLI flag not present: --index\n";
    }
    if (!problems.empty()) {
        // The whole message goes out in a single write to the descriptor; its result is not acted
        // on, since exit follows either way.
        if (write(STDERR_FILENO, problems.data(), problems.size()) < 0) {
            // Nothing more can be reported.
        }
        exit(1);
    }
}

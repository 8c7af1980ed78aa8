/*
 * Declares Genemeter's options on an ArgumentParser, parses the command line and copies the values
 * into GenemeterSettings, checking the assay and bringing the UMI option and thread count into
 * range. The two list options and the intronic flag are filled by callbacks during parsing; the
 * other values are read back afterwards with firstValue. The thread count is settled before
 * setSemaphoreCounts gives the gates their counts. --message-level is applied only after parsing,
 * so the messages logged while parsing use the level in force before.
 */
#include "CommandLine.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "ArgumentParser.h"
#include "GenemeterState.h"

namespace {

// Appends each comma-separated piece of an option value to the list.
std::function<void(const std::string&)> listSplitter(std::vector<std::string>& list) {
    // The lambda holds a reference to the list, so parsing must happen while `settings` is alive,
    // as it does inside parseGenemeterArguments.
    return [&list](const std::string& value) {
        for (const std::string& piece : strSplit(value, ',')) list.push_back(piece);
    };
}

bool toUnsigned(const std::string& text, unsigned long& value) {
    // errno is cleared so that ERANGE reflects this call only; a value beyond unsigned long
    // therefore counts as unreadable.
    errno = 0;
    char* end = nullptr;
    value = std::strtoul(text.c_str(), &end, 10);
    // strtoul skips leading blanks, accepts a minus sign by negating ("-2" gives ULONG_MAX - 1)
    // and ignores trailing text ("8x" gives 8). Only text without leading digits fails.
    return end != text.c_str() && errno == 0;
}

const std::string& firstValue(const ArgumentParser& parser, const std::string& valueName) {
    // .at throws std::out_of_range for an option that was not parsed, so optional options are
    // first checked with hasParsedOption.
    return parser.parsedOptions.at(valueName).values.at(0);
}

std::string bamListText(const std::vector<std::string>& bamFiles) {
    // For example, {"a.bam"} gives "[", then a line "\t\t\"a.bam\",", then a line "\t]".
    std::string text = "[";
    for (const std::string& bam : bamFiles) text += "\n\t\t\"" + bam + "\",";
    return text + "\n\t]";
}

}  // namespace

UMIOption parseUMIOptionArgument(const std::string& text) {
    static const UMIOption UMIOPTION_VALUES[] = {R1_UMI_ONLY, AB_UMI_ONLY, R1_AND_AB_UMI};
    unsigned long value = 0;
    // Values 0, 1 and 2 pick entries of the table in order. Absent, unreadable or larger values,
    // including "-1", which wraps to ULONG_MAX, give AB_UMI_ONLY.
    if (!toUnsigned(text, value) || value > 2) return AB_UMI_ONLY;
    return UMIOPTION_VALUES[value];
}

unsigned long parseThreadCount(const std::string& text) {
    // `first` finds the first non-blank character, which is where strtoul would read a sign.
    size_t first = 0;
    while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
    unsigned long threads = 0;
    if (!toUnsigned(text, threads)) return 1;
    // A negative text reads back as a huge wrapped value, so it is caught by its sign before the
    // limit check. "-0" reads as 0 and falls to the zero case, with no warning.
    if (first < text.size() && text[first] == '-' && threads != 0) {
        gLogger.warning("The thread count %s is negative; using 1 thread", text.c_str());
        return 1;
    }
    if (threads > MAX_THREADS) {
        gLogger.warning("The thread count %s is above the limit; using %lu threads", text.c_str(), MAX_THREADS);
        return MAX_THREADS;
    }
    // Zero becomes 1, with no warning.
    return threads == 0 ? 1 : threads;
}

void setMessageLevel(Logger::Level level) {
    gLogger.level = level;
    // The logger and the utility library's logging are given the same level.
    set_util_log_level(level);
}

GenemeterSettings parseGenemeterArguments(int argc, const char* const* argv) {
    GenemeterSettings settings;
    ArgumentParser parser("");
    parser.setRequestedHelpStream(ArgumentParser::HelpStream::standard_error);  // all its help goes to standard error
    const auto required = ArgumentParser::OptionValue::required_value;
    const auto single = ArgumentParser::OptionSelection::single;
    const auto multiple = ArgumentParser::OptionSelection::multiple;
    parser.addOption("run-metadata", "MetadataFile", true, "The metadata associated with this run.", required, single,
                     nullptr, "");
    parser.addOption("r2-bam", "R2BAMFiles", true, "BAM output file from the aligner.", required, multiple,
                     listSplitter(settings.bamFiles), "");
    parser.addOption("assay", "AssayType", true, "The Assay type for the libraries: Either Targeted or WTA.", required,
                     single, nullptr, "");
    parser.addOption("gtf", "GeneFeatures", true, "GTF file to use as a reference.", required, single, nullptr, "");
    parser.addOption("transcript-length", "TranscriptLengthJSON", true,
                     "The JSON file containing the length of transcripts for the input BAM file.", required, single,
                     nullptr, "");
    parser.addOption("extra-seqs", "ExtraSequences", false,
                     "Extra fasta sequences that reads could have been aligned to.", required, multiple,
                     listSplitter(settings.extraSequences), "");
    parser.addOption("quality-metrics", "QualityMetrics", false,
                     "The read quality metrics JSON file to use instead of searching of the current working directory "
                     "for the relevant file.",
                     required, single, nullptr, "");
    parser.addOption("umi-option", "UMIOption", false,
                     "Specify whether to (0) use R1 UMI only, (1) use AbUMI only, or (2) use R1 UMI + AbUMI for Epitag",
                     required, single, nullptr, "");
    parser.addOption("threads", "Threads", false,
                     "The number of threads allowed to be utilized. [default: Number of available cores]", required,
                     single, nullptr, "");
    parser.addOption("message-level", "MessageLevel", false,
                     "The message level to use for log messages. [default: Logger::Level::INFO]", required, single,
                     nullptr, "");
    parser.addOption(
        "exclude-intronic-reads", "ExcludeIntronicReads", false,
        "Flag Genemeter that we should exclude intronic reads from our counts", ArgumentParser::OptionValue::no_value,
        single, [&settings](const std::string&) { settings.excludeIntronicReads = true; }, "");

    gLogger.info("Parsing command line arguments");
    parser.parseArguments(argc, argv, false);
    gLogger.debug("Parsed %lu option flags", parser.parsedOptions.size());

    settings.assayText = firstValue(parser, "AssayType");
    settings.assay = strToAssayType(settings.assayText);
    if (settings.assay != AssayType::WTA && settings.assay != AssayType::TARGETED) {
        throw std::runtime_error("Only WTA or Targeted assay types supported !");
    }
    settings.metadataFile = firstValue(parser, "MetadataFile");
    settings.gtfFile = firstValue(parser, "GeneFeatures");
    settings.transcriptLengthFile = firstValue(parser, "TranscriptLengthJSON");
    // An absent option passes empty text, which parseUMIOptionArgument turns into AB_UMI_ONLY.
    settings.umiOption =
        parseUMIOptionArgument(parser.hasParsedOption("UMIOption") ? firstValue(parser, "UMIOption") : "");
    if (parser.hasParsedOption("Threads")) {
        settings.threads = parseThreadCount(firstValue(parser, "Threads"));
    } else {
        // Without --threads, the number of online processors is used, capped at MAX_THREADS; if
        // sysconf fails with -1, 1 thread is used.
        const long processors = sysconf(_SC_NPROCESSORS_ONLN);
        settings.threads = processors > 0 ? std::min<unsigned long>(processors, MAX_THREADS) : 1;
    }
    setSemaphoreCounts(settings.threads);
    if (parser.hasParsedOption("MessageLevel")) {
        setMessageLevel(Logger::getLevelFromString(firstValue(parser, "MessageLevel"), Logger::INFO));
    }
    // Without the option, the default "ReadQualityMetrics.json" stays.
    if (parser.hasParsedOption("QualityMetrics")) settings.qualityMetricsFile = firstValue(parser, "QualityMetrics");

    gLogger.info("Using %lu total threads", settings.threads);
    gLogger.debug(
        "Running with parameters:\n\trun-metadata: %s\n\tr2-bam: %s\n\tgtf: %s\n\ttranscript-length: %s\n\tassay: %s",
        settings.metadataFile.c_str(), bamListText(settings.bamFiles).c_str(), settings.gtfFile.c_str(),
        settings.transcriptLengthFile.c_str(), settings.assayText.c_str());
    return settings;
}

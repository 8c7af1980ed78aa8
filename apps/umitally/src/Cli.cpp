/*
 * Parses the step's command line, derives the table name and suffix from the valid-annotation
 * file's base name, and runs the molecule annotation with them. table_names drops any directory
 * part, matches the base name against the table pattern, and falls back to "name" and "suffix"
 * when it does not fit. It also flags SampleTag reads by a marker found anywhere in the base name.
 * cli puts these derived entries in first and then adds the parsed options; main parses, installs
 * stop-signal handling, then calls annotate_molecules.
 */
#include <string_view>

#include "Interruption.h"
#include "support/Errors.h"
#include "support/StepOptions.h"
#include "umitally/Umitally.h"

namespace umitally {

namespace {

// The trailing dot is part of the marker, so the suffix starts right after "csv.".
constexpr std::string_view kTableMarker = "_Sorted_Valid_Reads.csv.";
constexpr std::string_view kSampleTagMarker = "_SampleTag_Sorted_Valid_Reads";

bool upper_case_or_digits(std::string_view text) {
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// Matches "^(.*)_Sorted_Valid_Reads\.csv\.([A-Z0-9]*).gz$" (the first group as long as possible,
// any character but a line feed before "gz"); false when the name does not fit.
bool match_table_name(std::string_view base, std::string& name, std::string& suffix) {
    // No group of the pattern accepts a line feed, so one anywhere rules out every match.
    if (base.find('\n') != std::string_view::npos) return false;
    // Markers are tried from the last one backwards, so the first to fit gives the longest name;
    // at 0 the loop ends instead of wrapping at - 1 around.
    for (std::size_t at = base.rfind(kTableMarker); at != std::string_view::npos;
         at = at == 0 ? std::string_view::npos : base.rfind(kTableMarker, at - 1)) {
        const std::string_view rest = base.substr(at + kTableMarker.size());
        // Rest needs the suffix, one character of any kind and "gz": "ABC.gz" gives part "ABC",
        // and so would "ABCxgz".
        if (rest.size() < 3 || rest.substr(rest.size() - 2) != "gz") continue;
        const std::string_view part = rest.substr(0, rest.size() - 3);
        // A suffix with other characters sends the search on to an earlier marker.
        if (!upper_case_or_digits(part)) continue;
        name.assign(base.substr(0, at));
        suffix.assign(part);
        return true;
    }
    return false;
}

}  // namespace

TableNames table_names(const std::string& valid_annot) {
    // Only '/' separates directories here.
    const std::size_t slash = valid_annot.rfind('/');
    const std::string_view base =
        slash == std::string::npos ? std::string_view(valid_annot) : std::string_view(valid_annot).substr(slash + 1);
    TableNames names;
    if (!match_table_name(base, names.name, names.suffix)) {
        names.name = "name";
        names.suffix = "suffix";
    }
    // Set whether or not the name matched.
    names.sampletag_reads = base.find(kSampleTagMarker) != std::string_view::npos;
    return names;
}

support::Dict cli(int argc, char** argv) {
    using support::options::OptionSpec;
    support::options::StepOptionParser parser;
    parser.add(OptionSpec{.name = "--valid-annot",
                          .dest = "valid_annot",
                          .required = true,
                          .help = "path to the sorted valid annotation file by gene"});
    parser.add(OptionSpec{.name = "--umi-option",
                          .dest = "umi_option",
                          .converter = support::options::Int(),
                          .default_value = 1,
                          .choices = {0, 1, 2},
                          .help = "Specify whether to (0) use R1 UMI only, (1) use AbUMI only, or (2) use R1 UMI + "
                                  "AbUMI for Epitag"});
    parser.add(OptionSpec{.name = "--run-metadata",
                          .dest = "metadata_file",
                          .required = true,
                          .help = "Metadata JSON file with run input information."});
    const support::Dict parsed = parser.parse(argc, argv);
    const TableNames names = table_names(parsed.at("valid_annot").as_text());
    // A parsed option with the same key replaces a derived entry.
    support::Dict options{{"name", names.name}, {"suffix", names.suffix}, {"sampletag_reads", names.sampletag_reads}};
    for (const auto& [key, value] : parsed) options.set(key, value);
    return options;
}

int main(int argc, char** argv) {
    return support::run_step_main(
        "umitally",
        [](int count, char** words) {
            const support::Dict options = cli(count, words);
            // Before any thread starts: a stop signal removes the run's staged plots and ends the step.
            interruption::handleStopSignals("umitally");
            // The choices keep umi_option within 0 to 2, so narrowing it to int loses nothing.
            annotate_molecules(options.at("valid_annot").as_text(), static_cast<int>(options.at("umi_option").as_int()),
                               options.at("metadata_file").as_text(), options.at("name").as_text(),
                               options.at("suffix").as_text(), options.at("sampletag_reads").as_bool());
            return 0;
        },
        argc, argv);
}

}  // namespace umitally

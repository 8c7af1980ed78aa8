/*
 * Runs one of two steps, chosen by the first word after the program name: "cells" tallies the
 * per-cell summaries and writes the labels of the cells that clear the molecule threshold as JSON,
 * and "summary" gathers the run's figures through summarize_run and writes them as JSON and as
 * text. Both steps declare the same two cell options, so they read the summaries and the threshold
 * in one way. Each step parses its own words, logs the parsed options and then reads its inputs.
 * Errors reach support::run_step_main as exceptions, and a usage error is a SystemExit with status
 * 2.
 */
#include <cstdio>
#include <iostream>

#include "runreport/Runreport.h"
#include "support/Errors.h"
#include "support/Files.h"
#include "support/PackageLogger.h"
#include "support/PyText.h"
#include "support/StepOptions.h"

namespace runreport {

namespace {

using support::options::OptionSpec;

// Printed alone for -h or --help, and put before the error message when the mode is unknown.
constexpr const char* kUsage = "usage: runreport {cells,summary} [options]; runreport cells --help for the options";

// Shared by both modes, so "cells" and "summary" pick the same cells from the same summaries for
// the same threshold.
void add_cell_options(support::options::StepOptionParser& parser) {
    parser.add(OptionSpec{.name = "--cell-summaries",
                          .converter = support::options::CommaList(),
                          .required = true,
                          .help = "Per-cell bioproduct summaries of every valid-read part, comma separated."});
    parser.add(OptionSpec{.name = "--min-cell-molecules",
                          .converter = support::options::Int(),
                          .default_value = 10,
                          .help = "Corrected molecules a cell label needs to count as a cell."});
}

// Checked here rather than by the Int converter, so 0 or a negative value ends the step with
// status 2; run_cells calls this twice, and both calls give the same value.
std::int64_t min_cell_molecules(const support::Dict& options) {
    const std::int64_t value = options.at("min_cell_molecules").as_int();
    if (value < 1) throw support::SystemExit(2, "runreport: error: --min-cell-molecules must be at least 1");
    return value;
}

// Order of work: parse the words, tally every summary (which refuses repeated files and rows),
// pick the cells, write the file, then log how many labels passed.
int run_cells(const std::vector<std::string>& words) {
    support::options::StepOptionParser parser("Writes the cell labels that hold enough molecules.", true,
                                              "runreport cells");
    add_cell_options(parser);
    parser.add(OptionSpec{
        .name = "--output", .default_value = "putative_cells.json", .help = "The putative-cell file to write."});
    // The options are keyed by option name without the leading dashes and with hyphens as
    // underscores, which is how the at() calls below read them.
    const support::Dict options = parser.parse(words);
    support::options::log_node_arguments(options);
    CellTally tally;
    add_cell_summaries(options.at("cell_summaries").as_texts(), tally);
    // With the default of 10, a label whose corrected molecules add up to 9 is left out and one
    // with 10 is kept.
    const std::vector<std::string> cells = pick_cells(tally, min_cell_molecules(options));
    support::write_text_file(options.at("output").as_text(), putative_cells_json(cells));
    // tally.size() counts every distinct cell label seen in the summaries, so the log reads as
    // kept out of all labels.
    support::log::info(std::to_string(cells.size()) + " of " + std::to_string(tally.size()) +
                       " cell labels hold at least " + std::to_string(min_cell_molecules(options)) + " molecules");
    return 0;
}

// Builds SummaryInputs from the options, lets summarize_run read every input file, then publishes
// the JSON and its text copy and prints the text.
int run_summary(const std::vector<std::string>& words) {
    support::options::StepOptionParser parser("Sums up a run from the files of its steps.", true, "runreport summary");
    add_cell_options(parser);
    parser.add(OptionSpec{.name = "--quality-metrics", .required = true, .help = "The read quality metrics JSON."});
    parser.add(OptionSpec{.name = "--seq-metrics", .required = true, .help = "The sequencing metrics CSV."});
    parser.add(OptionSpec{.name = "--saturation", .required = true, .help = "The sequencing saturation table."});
    parser.add(OptionSpec{.name = "--main-outputs",
                          .converter = support::options::CommaList(),
                          .default_value = support::List{},
                          .help = "The run's main output files, comma separated, listed by name."});
    parser.add(OptionSpec{.name = "--output",
                          .default_value = "run_summary.json",
                          .help = "The summary JSON to write; the same figures as text go beside it (.txt)."});
    const support::Dict options = parser.parse(words);
    support::options::log_node_arguments(options);
    SummaryInputs inputs;
    inputs.cell_summaries = options.at("cell_summaries").as_texts();
    inputs.min_cell_molecules = min_cell_molecules(options);
    inputs.quality_metrics = options.at("quality_metrics").as_text();
    inputs.seq_metrics = options.at("seq_metrics").as_text();
    inputs.saturation = options.at("saturation").as_text();
    inputs.main_outputs = options.at("main_outputs").as_texts();
    const support::Dict summary = summarize_run(inputs);
    const std::string output = options.at("output").as_text();
    const std::string text = summary_text(summary);
    std::string text_path = output;
    // Strips a ".json" ending: "run_summary.json" gives "run_summary.txt", "out" gives "out.txt",
    // and a name that is only ".json" stays whole and gives ".json.txt".
    if (text_path.size() > 5 && text_path.ends_with(".json")) text_path.resize(text_path.size() - 5);
    // Both files or neither: the text is published only once the summary is in place.
    support::AtomicFile json_file(output);
    // Both files are written in full before either is committed, so a write failure publishes
    // neither.
    support::AtomicFile text_file(text_path + ".txt");
    json_file.write(support::json_dumps(summary, {.indent = 4}) + "\n");
    text_file.write(text);
    json_file.commit();
    // The JSON is committed first, so if the text commit fails, the JSON just published is removed
    // and the error is thrown again.
    try {
        text_file.commit();
    } catch (...) {
        std::remove(output.c_str());
        throw;
    }
    // Printed only after both files are in place.
    std::cout << text << std::flush;
    return 0;
}

}  // namespace

// The mode is the first word, and the step gets the words after it; std::min keeps the range valid
// when there are fewer than two words, for example with one word the rest is empty.
int main(int argc, char** argv) {
    return support::run_step_main(
        "runreport",
        [](int count, char** words) {
            // A missing mode becomes the empty text, which falls through to the unknown-mode
            // error.
            const std::string mode = count > 1 ? words[1] : "";
            const std::vector<std::string> rest(words + std::min(count, 2), words + count);
            if (mode == "cells") return run_cells(rest);
            if (mode == "summary") return run_summary(rest);
            if (mode == "-h" || mode == "--help") {
                std::cout << kUsage << "\n";
                return 0;
            }
            throw support::SystemExit(2, std::string(kUsage) + "\nrunreport: error: unknown mode '" + mode + "'");
        },
        argc, argv);
}

}  // namespace runreport

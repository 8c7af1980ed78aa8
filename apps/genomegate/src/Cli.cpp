/*
 * Parses the genomegate step's options and checks the reference they name, or, when the first word
 * is "star-index", passes the words after it to STAR's index build. Each path runs its work inside
 * support::run_step_main and sets up stop-signal handling only once its arguments are accepted. On
 * a stop signal, end_foreground_child ends the command the run is waiting for and waits until it
 * is gone, so the run's files are removed only after nothing writes into them.
 */
#include <signal.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "Interruption.h"
#include "genomegate/Genomegate.h"
#include "support/Constants.h"
#include "support/Errors.h"
#include "support/PackageLogger.h"
#include "support/PyText.h"
#include "support/Shell.h"
#include "support/StepOptions.h"
#include "support/Utils.h"

namespace genomegate {

namespace {

// A comma list whose pieces reading exactly "None" are dropped.
const support::options::Converter& CommaListWithoutNone() {
    // Built once, on the first call, and returned by reference to every caller, so it lives as
    // long as the program.
    static const support::options::Converter converter{
        "comma list", [](const std::string& text) {
            const support::Value all = support::options::CommaList().convert(text);
            support::List pieces;
            for (const auto& piece : all.as_list())
                if (piece.as_text() != "None") pieces.push_back(piece);
            return support::Value(std::move(pieces));
        }};
    return converter;
}

// Ends the command the run waits for with everything it started (SIGTERM to its process group, its keeper
// included; SIGKILL to the group when it is still there a few seconds later) and waits until it has ended: a
// stopped run removes its files only once nothing writes into them.
void end_foreground_child() {
    const pid_t child = support::shell::foreground_child();
    // A value of zero or below means no command is running, so there is nothing to signal.
    if (child <= 0) return;
    ::kill(-child, SIGTERM);
    const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool killed = false;
    // Signal 0 only asks whether the process still exists; it goes on existing until the run reaps
    // it, so this loop waits for that, polling every 20 ms.
    while (::kill(child, 0) == 0) {  // until the run has reaped it
        // The flag makes SIGKILL go to the group once, as soon as five seconds have passed since
        // the SIGTERM.
        if (!killed && std::chrono::steady_clock::now() > grace) {
            ::kill(-child, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A stop signal removes what the run has written and ends the command it waits for.
void handle_stop_signals() {
    interruption::handleStopSignals("genomegate");
    // With this, the last action of a stop signal ends the foreground command and waits for it.
    interruption::setLastAction(end_foreground_child);
}

// "genomegate star-index <STAR's arguments>": STAR's index build, failing with why.
int star_index_main(int argc, char** argv) {
    return support::run_step_main(
        "genomegate star-index",
        [](int count, char** words) {
            // words[0] is "star-index" itself, so a count under 2 means no STAR arguments; the
            // exit status is then 2.
            if (count < 2) throw support::SystemExit(2, "usage: genomegate star-index <STAR's arguments>");
            std::vector<std::string> star = {"STAR"};
            // For example "star-index --runMode genomeGenerate" becomes {"STAR", "--runMode",
            // "genomeGenerate"}.
            star.insert(star.end(), words + 1, words + count);
            // Set up only after the usage check, so a usage error exits before any stop handling
            // exists.
            handle_stop_signals();
            run_star_build(star);
            return 0;
        },
        argc, argv);
}

}  // namespace

// Registers the step's options, parses argc/argv with them, logs the result at debug level in
// Python repr form and returns it.
support::Dict cli(int argc, char** argv) {
    using support::options::OptionSpec;
    namespace call = support::constants::PutativeCellCall;
    support::options::StepOptionParser parser;
    parser.add(OptionSpec{.name = "--targeted-reference",
                          .converter = CommaListWithoutNone(),
                          .help = "Reference file for targeted panel analysis. This is a FASTA file(s) containing the "
                                  "amplicons of interest."});
    parser.add(OptionSpec{.name = "--reference-archive",
                          .help = "Reference tarball (.tar.gz) of the STAR index, bwa-mem2 index, and GTF file for "
                                  "Whole Transcriptome Analysis, or path to directory called "
                                  "\"Halvard_Corvane_Reference_Files\" that contains these."});
    parser.add(OptionSpec{.name = "--epitag-reference",
                          .converter = support::options::CommaList(),
                          .help = "Reference of Epitag targets for analysis. This is FASTA file(s) containing the "
                                  "reference sequences."});
    parser.add(OptionSpec{.name = "--supplemental-reference",
                          .converter = support::options::CommaList(),
                          .help = "Reference of Supplemental targets for WTA. This is FASTA file(s) containing the "
                                  "reference sequences."});
    // The allowed cell-call values are copied from call::members, so an integer outside them is
    // refused; without the option, mrna_only is used.
    support::List choices(call::members.begin(), call::members.end());
    parser.add(OptionSpec{.name = "--putative-cell-call",
                          .converter = support::options::Int(),
                          .default_value = call::mrna_only,
                          .choices = choices,
                          .help = "Specify what data to be used for cell calling: (0) mRNA only (1) protein only (2) "
                                  "mRNA and protein combined (3) mRNA and ATAC combined (4) protein and ATAC "
                                  "combined (5) ATAC only (6) VDJ only"});
    // A flag takes no value: its presence alone sets target_analysis.
    parser.add(OptionSpec{.name = "--target-analysis",
                          .dest = "target_analysis",
                          .flag = true,
                          .help = "Targeted assay - when set, read and molecule counts reported per target in the "
                                  "reference. Otherwise, targets from the same gene are combined"});
    // The only option marked required; the parser refuses a command line without it.
    parser.add(OptionSpec{.name = "--assay",
                          .converter = support::options::CommaList(),
                          .required = true,
                          .help = "The type of assays being processed in this run."});
    parser.add(OptionSpec{.name = "--vdj-version", .dest = "vdj_version", .help = "VDJ version for the run"});
    parser.add(OptionSpec{
        .name = "--sample-tags-version", .dest = "sample_tags_version", .help = "Sample tags version for the run"});
    parser.add(OptionSpec{.name = "--predefined-peaks",
                          .help = "An optional BED file, optionally bgzipped, containing pre-established chromatin "
                                  "accessibility peak regions for generating the ATAC cell-by-peak matrix."});
    parser.add(OptionSpec{.name = "--controls-folder",
                          .dest = "controls_folder",
                          .help = "A folder of your own control FASTA files (phix.fasta, <sample tags version>.fasta, "
                                  "vdj-human-tcr.fasta and the like) to use instead of the shipped ones."});
    support::Dict options = parser.parse(argc, argv);
    support::log::debug("Running with options: " + support::py_repr(support::Value(options)));
    return options;
}

int main(int argc, char** argv) {
    // Dispatched before any option parsing; shifting argc and argv makes "star-index" the first
    // word star_index_main sees.
    if (argc > 1 && std::string_view(argv[1]) == "star-index") return star_index_main(argc - 1, argv + 1);
    return support::run_step_main(
        "genomegate",
        [](int count, char** words) {
            const support::Dict options = cli(count, words);
            handle_stop_signals();
            // node_timer wraps the check under the name "check_reference" and returns a callable,
            // which is then called with the reference options derived from the parsed options.
            support::utils::node_timer(
                "check_reference", [](const ReferenceOptions& o) { check_reference(o); })(reference_options(options));
            return 0;
        },
        argc, argv);
}

}  // namespace genomegate

/*
 * Defines the clonefold command line and its entry point: cli() parses --vdj-valid-reads and
 * --num-splits and logs them, and main() passes the parsed values to clonefold() through
 * run_step_main and a node timer.
 */
#include "clonefold/Clonefold.h"
#include "support/Errors.h"
#include "support/PackageLogger.h"
#include "support/StepOptions.h"
#include "support/Utils.h"

namespace clonefold {

support::Dict cli(int argc, char** argv) {
    using support::options::OptionSpec;
    support::options::StepOptionParser parser;
    // No default is given for this option; the entry point below treats a none value as no input.
    parser.add(OptionSpec{
        .name = "--vdj-valid-reads", .dest = "vdj_valid_reads", .help = "VDJ Valid Reads files from chainprep"});
    parser.add(OptionSpec{.name = "--num-splits",
                          .dest = "num_splits",
                          .converter = support::options::Int(),
                          .default_value = 8,
                          .help = "How many separate cores/files to use during the downstream alignment step"});
    const support::Dict options = parser.parse(argc, argv);
    support::options::log_node_arguments(options);
    return options;
}

int main(int argc, char** argv) {
    return support::run_step_main(
        "clonefold",
        [](int count, char** words) {
            const support::Dict options = cli(count, words);
            const support::Value& reads = options.at("vdj_valid_reads");
            // A none value becomes std::nullopt, so clonefold() only logs that there is no file
            // and returns without creating anything.
            const std::optional<std::string> vdj_valid_reads =
                reads.is_none() ? std::nullopt : std::optional<std::string>(reads.as_text());
            // run_step_main records a fatal error (the log_death wrapper) once, around the timer.
            support::utils::node_timer("clonefold", clonefold)(vdj_valid_reads, options.at("num_splits").as_int());
            // Reaching this line means clonefold() returned without throwing.
            return 0;
        },
        argc, argv);
}

}  // namespace clonefold

/*
 * Parses the step's two required options and runs the fragments-table step under
 * support::run_step_main. The table is named from the library name, which is checked first, and
 * the step uses every contig and the default thread count.
 */
#include "cutsitemaker/Cutsitemaker.h"
#include "support/Errors.h"
#include "support/Names.h"
#include "support/StepOptions.h"

namespace cutsitemaker {

support::Dict cli(int argc, char** argv) {
    using support::options::OptionSpec;
    support::options::StepOptionParser parser;
    parser.add(OptionSpec{.name = "--library-name",
                          .dest = "library_name",
                          .required = true,
                          .help = "The library name for this experiment"});
    parser.add(OptionSpec{.name = "--bam-fp", .dest = "bam_fp", .required = true, .help = "An ATAC sorted BAM file"});
    return parser.parse(argc, argv);
}

// The lambda receives the arguments that run_step_main passes on. Its return value is the step's
// exit status.
int main(int argc, char** argv) {
    return support::run_step_main(
        "cutsitemaker",
        [](int count, char** words) {
            const support::Dict options = cli(count, words);
            const std::string& library_name = options.at("library_name").as_text();
            // The name is checked before it becomes part of the output file name
            // "<library>.fragments.tsv".
            support::check_outside_name("library name", library_name);
            // Every contig: the empty pattern matches at the start of any name.
            generate_fragments_tsv(library_name + ".fragments.tsv", options.at("bam_fp").as_text(), "",
                                   default_threads());
            return 0;
        },
        argc, argv);
}

}  // namespace cutsitemaker

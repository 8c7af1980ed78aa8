/*
 * Defines forgedriver's command line. make_parser builds the option set, and cli parses the words
 * and returns the known options together with every unknown word, which forgedriver later
 * normalizes, checks and forwards to Readforge. Two helpers run after parsing:
 * refuse_empty_read_names rejects an empty --reads entry, and clamp_threads bounds the thread
 * count.
 */
#include "forgedriver/Forgedriver.h"
#include "support/Errors.h"

namespace forgedriver {

using support::options::CommaList;
using support::options::Int;
using support::options::OptionSpec;

support::options::StepOptionParser make_parser() {
    support::options::StepOptionParser parser(
        "Check input fastq files for integrity, call cell barcodes and align reads.", true, "forgedriver");
    parser.add(
        OptionSpec{.name = "--threads",
                   .converter = Int(),
                   .help = "The maximum number of CPU threads to use. By default will use all available CPU threads."});
    // With gather set, repeated --reads are all kept, as the help text promises, and each is split
    // at commas.
    parser.add(OptionSpec{.name = "--reads",
                          .converter = CommaList(),
                          .required = true,
                          .gather = true,
                          .help = "Sequencing read files (R1 and R2) in fastq.gz format, comma separated. May be given "
                                  "more than once (say once per library): the run reads the files of every --reads."});
    parser.add(OptionSpec{.name = "--predefined-peaks",
                          .help = "An optional BED file, optionally bgzipped, containing pre-established chromatin "
                                  "accessibility peak regionsfor generating the ATAC cell-by-peak matrix."});
    parser.add(OptionSpec{.name = "--run-name", .help = "The run name for this experiment."});
    parser.add(OptionSpec{.name = "--use-star-long",
                          .choices = {support::Value("auto"), support::Value("true"), support::Value("false")},
                          .help = "Explicitly set whether Readforge should use STARlong. String possibilities are "
                                  "\"auto\", \"true\", \"false\""});
    parser.add(OptionSpec{.name = "--assay",
                          .required = true,
                          .choices = {support::Value("WTA"), support::Value("Targeted"), support::Value("ATAC")},
                          .help = "The assay type: WTA, Targeted or ATAC"});
    // --disable-alignment and --split-atac-bam are flags, and later code reads them with as_bool.
    parser.add(OptionSpec{.name = "--disable-alignment",
                          .flag = true,
                          .help = "Run only Cell Barcode annotation, no alignment will be performed."});
    parser.add(OptionSpec{.name = "--index", .help = "Directory containing reference index files for STAR/bwa-mem2."});
    // When the user gives no seed, this default is what forgelet_command passes to Readforge as
    // --seed.
    parser.add(OptionSpec{.name = "--pass3-seed",
                          .default_value = 115123145,
                          .help = "Random number generator seed to reproduce results for Pass3 of the cell barcode "
                                  "calling algorithm."});
    parser.add(OptionSpec{.name = "--vdj-version", .help = "VDJ version information."});
    parser.add(OptionSpec{.name = "--split-atac-bam",
                          .flag = true,
                          .help = "Whether to split the ATAC bam into parts for downstream Bamgraft step."});
    parser.add(OptionSpec{.name = "--star-params",
                          .help = "Use this to override default STAR aligner mapping parameters. e.g. "
                                  "--alignIntronMax 500000 --outFilterScoreMinOverLread 0 --limitOutSJcollapsed "
                                  "2000000"});
    parser.add(
        OptionSpec{.name = "--bwa-mem2-params",
                   .default_value = "",
                   .help = "Use this to provide additional mapping parameters to bwa-mem2. e.g. -k 15 -w 200 -r 2"});
    parser.set_epilog(
        "Every other option is passed on to Readforge (see Readforge --help), except those that forgedriver sets "
        "itself on the run's road: the lanes (--r1-fastqs, --r2-fastqs, --library, --pipeline, ...: give them with "
        "--reads), --seed (--pass3-seed), and on the ATAC road --write-paired-end and --write-stdout; these are "
        "refused, naming the option to use. A --bgzf-threads or --reader-annotation-threads given here replaces "
        "the value forgedriver would choose.");
    return parser;
}

// parse_known returns the parsed options as a Dict and, separately, the words it does not know,
// which become the Readforge extra arguments.
std::pair<Dict, std::vector<std::string>> cli(const std::vector<std::string>& words) {
    return make_parser().parse_known(words);
}

// An empty name gets through the comma-list parsing, so it is caught here and ended like a parse
// error: a SystemExit with status 2 and the usage text first.
void refuse_empty_read_names(const Dict& args) {
    for (const std::string& read_file : args.at("reads").as_texts())
        if (read_file.empty())
            throw support::SystemExit(2,
                                      make_parser().usage() + "forgedriver: error: --reads holds an empty file name");
}

// None means every available processor. The result is then bounded to the range 1 to
// MAX_THREADS_USED, so 0 or a negative count gives 1.
int64_t clamp_threads(const support::Value& threads, int64_t available) {
    const int64_t wanted = threads.is_none() ? available : threads.as_int();
    return std::max<int64_t>(1, std::min(wanted, MAX_THREADS_USED));
}

}  // namespace forgedriver

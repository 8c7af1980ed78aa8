/*
 * Exercises StepOptionParser, a command-line parser in the style of argparse. Options are declared
 * with add, and parse or parse_known turns a word list into a Dict keyed by option name, with
 * dashes made underscores. Errors and help end in a SystemExit that carries a status. Comparing
 * py_repr of the result pins every value and its kind at once.
 */
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "support/PyText.h"
#include "support/StepOptions.h"

using namespace support;
using namespace support::options;

namespace {

// The parser declares one option of each kind the tests need: a converted int, a comma list, plain
// text, a choice, a flag and two with defaults.
StepOptionParser driver_parser() {
    StepOptionParser p("Check inputs and run.", true, "driver");
    p.add({.name = "--threads", .converter = Int(), .help = "Thread budget."});
    p.add({.name = "--reads", .converter = CommaList(), .required = true, .help = "Read files."});
    p.add({.name = "--run-name", .help = "The run name."});
    p.add({.name = "--assay", .required = true, .choices = {"WTA", "Targeted", "ATAC"}, .help = "The assay."});
    p.add({.name = "--disable-alignment", .flag = true, .help = "No alignment."});
    p.add({.name = "--pass3-seed", .default_value = Value(115123145), .help = "Seed."});
    p.add({.name = "--star-params", .help = "STAR parameters."});
    p.add({.name = "--bwa-mem2-params", .default_value = Value(""), .help = "bwa-mem2 parameters."});
    return p;
}

// Returns the status of the SystemExit thrown by run, and -1 when run returns normally, a value no
// tested exit status equals.
int exit_status(const std::function<void()>& run, std::string* message = nullptr) {
    try {
        run();
    } catch (const SystemExit& e) {
        if (message) *message = e.what();
        return e.status();
    }
    return -1;
}

}  // namespace

TEST(StepOptions, ValuesDefaultsAndForms) {
    auto p = driver_parser();
    auto opts = p.parse({"--reads", "a,,b,", "--assay=ATAC", "--threads", "-3", "--star-params",
                         "--alignIntronMax 500000 --x 1", "--disable-alignment"});
    // The empty items of "a,,b," are kept, the trailing one included. -3 and the text starting
    // with -- are taken as values, because an option that needs a value consumes the next word. An
    // option not given gets its default, or None if it has none.
    EXPECT_EQ(py_repr(Value(opts)),
              "{'threads': -3, 'reads': ['a', '', 'b', ''], 'run_name': None, 'assay': 'ATAC', "
              "'disable_alignment': True, 'pass3_seed': 115123145, 'star_params': '--alignIntronMax 500000 --x 1', "
              "'bwa_mem2_params': ''}");
    // Unique prefixes select their options. A value given on the line stays text even where the
    // default is an int, because --pass3-seed has no converter.
    opts = p.parse({"--re", "x", "--as", "WTA", "--pass3", "7", "--run-name=", "--threads=+12"});
    EXPECT_EQ(opts["pass3_seed"].as_text(), "7");
    EXPECT_EQ(opts["run_name"].as_text(), "");
    EXPECT_EQ(opts["threads"].as_int(), 12);
    EXPECT_FALSE(opts["disable_alignment"].as_bool());
}

// An option that gathers takes every occurrence, in any written form, into one list; the others keep the last.
TEST(StepOptions, AGatheringOptionKeepsTheValuesOfEveryOccurrence) {
    StepOptionParser p("Gathers.", false, "gatherer");
    p.add({.name = "--reads", .converter = CommaList(), .gather = true});
    p.add({.name = "--label", .gather = true});
    p.add({.name = "--run-name"});
    struct Case {
        std::vector<std::string> args;
        const char* expected;
    };
    // An option that never occurs gives None, not an empty list. The comma lists of all
    // occurrences are joined in order, and duplicates are kept.
    const Case cases[] = {
        {{}, "{'reads': None, 'label': None, 'run_name': None}"},
        {{"--reads", "a,b"}, "{'reads': ['a', 'b'], 'label': None, 'run_name': None}"},
        {{"--reads", "a,b", "--reads", "c"}, "{'reads': ['a', 'b', 'c'], 'label': None, 'run_name': None}"},
        {{"--reads=a", "--rea", "b,c", "--reads", "a"},
         "{'reads': ['a', 'b', 'c', 'a'], 'label': None, 'run_name': None}"},
        {{"--label", "x", "--run-name", "A", "--l=y", "--run-name", "B"},
         "{'reads': None, 'label': ['x', 'y'], 'run_name': 'B'}"},
    };
    for (const auto& c : cases) EXPECT_EQ(py_repr(Value(p.parse(c.args))), c.expected);
}

TEST(StepOptions, KnownModeReturnsUnknownWordsInOrder) {
    auto p = driver_parser();
    auto [opts, extras] = p.parse_known({"--r2-length-min", "30", "--reads", "r1,r2", "--write-filtered-read-pairs",
                                         "--assay", "WTA", "--use-star-long", "stray", "-v", "--x=1"});
    // An unknown option's following word goes with it into the extras. Known options are taken out
    // wherever they stand.
    EXPECT_EQ(extras, (std::vector<std::string>{"--r2-length-min", "30", "--write-filtered-read-pairs",
                                                "--use-star-long", "stray", "-v", "--x=1"}));
    EXPECT_EQ(opts["assay"].as_text(), "WTA");
}

TEST(StepOptions, BadCommandLinesExitWithStatusTwo) {
    auto p = driver_parser();
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Each message is looked for as a substring after the usage line. "+-3" shows that a sign is
    // accepted only once, and --r matches two options, so it is ambiguous.
    const Case cases[] = {
        {{"--assay", "WTA"}, "the following arguments are required: --reads"},
        {{"--reads", "a", "--assay", "atac"}, "invalid choice: 'atac' (choose from 'WTA', 'Targeted', 'ATAC')"},
        {{"--reads", "a", "--assay", "WTA", "--threads", "x"}, "argument --threads: invalid int value: 'x'"},
        {{"--reads", "a", "--assay", "WTA", "--threads", "+-3"}, "argument --threads: invalid int value: '+-3'"},
        {{"--reads", "a", "--assay", "WTA", "--threads"}, "argument --threads: expected one argument"},
        {{"--reads", "--assay", "WTA"}, "argument --reads: expected one argument"},
        {{"--reads", "a", "--assay", "WTA", "--disable-alignment=1"}, "ignored explicit argument '1'"},
        {{"--reads", "a", "--assay", "WTA", "--r", "x"}, "ambiguous option: --r could match --reads, --run-name"},
        {{"--reads", "a", "--assay", "WTA", "--unknown"}, "unrecognized arguments: --unknown"},
    };
    for (const auto& c : cases) {
        std::string message;
        EXPECT_EQ(exit_status([&] { p.parse(c.args); }, &message), 2) << c.message;
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_EQ(message.rfind("usage: driver [-h]", 0), 0u) << message;
    }
    // Ambiguity is an error in known-options mode too.
    EXPECT_EQ(exit_status([&] { p.parse_known({"--reads", "a", "--assay", "WTA", "--r=1"}); }), 2);
}

TEST(StepOptions, HelpShowsDefaultsAndExitsWithZero) {
    auto p = driver_parser();
    testing::internal::CaptureStdout();
    // --he is a prefix of the help option, which prints the help to standard output and exits 0.
    EXPECT_EQ(exit_status([&] { p.parse({"--he"}); }), 0);
    const std::string help = testing::internal::GetCapturedStdout();
    EXPECT_NE(help.find("Check inputs and run."), std::string::npos);
    EXPECT_NE(help.find("Seed. (default: 115123145)"), std::string::npos) << help;
    EXPECT_NE(help.find("No alignment. (default: False)"), std::string::npos);
    EXPECT_NE(help.find("--assay {WTA,Targeted,ATAC}"), std::string::npos);

    StepOptionParser plain;
    plain.add({.name = "--umi-option", .converter = Int(), .default_value = Value(1), .help = "Option %(default)s."});
    // When the help text places %(default)s itself, the default is substituted there and no
    // "(default: ...)" is appended, so the line ends right after "Option 1.".
    EXPECT_NE(plain.help().find("Option 1.\n"), std::string::npos) << plain.help();
}

TEST(StepOptions, ParsedOptionsAreLoggedOnePerLine) {
    LogCapture capture;
    log_node_arguments(Dict{{"reads", std::vector<std::string>{"a", "b"}}, {"threads", 4}, {"index", Value()}});
    const std::string text = capture.text();
    // Each entry is logged on its own line, indented four spaces after the level prefix, with
    // values in Python text form.
    EXPECT_NE(text.find("INFO -     reads: ['a', 'b']\n"), std::string::npos) << text;
    EXPECT_NE(text.find("INFO -     threads: 4\n"), std::string::npos);
    EXPECT_NE(text.find("INFO -     index: None\n"), std::string::npos);
}

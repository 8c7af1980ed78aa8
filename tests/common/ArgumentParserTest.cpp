/*
 * Tests for ArgumentParser, covering which declarations addOption refuses, how parseArguments
 * fills parsedOptions and positionalArguments and calls each option's handler, and what happens on
 * bad argument vectors, missing required options and help requests. Argv builds a null-terminated
 * argument vector, and helpParser builds the parser whose usage and help text the death tests
 * compare. parseWithStderr runs a parse with true as the third argument and returns what was
 * written to standard error. With that argument true, missing required options throw
 * MissingRequiredOption. With it false, they print an error and exit with code 1.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ArgumentParser.h"

namespace {

using testing::StrEq;

// An argument vector with the terminating null pointer.
struct Argv {
    // The words are moved in first and never changed, so each c_str pointer stays valid for as
    // long as this Argv lives; the pointers must not outlive it.
    explicit Argv(std::vector<std::string> words) : _words(std::move(words)) {
        for (const std::string& word : _words) _pointers.push_back(word.c_str());
        _pointers.push_back(nullptr);
    }
    // The count leaves out the trailing null pointer, so argv()[argc()] is null, as in main's
    // convention.
    int argc() const { return static_cast<int>(_words.size()); }
    const char* const* argv() const { return _pointers.data(); }

private:
    std::vector<std::string> _words;
    std::vector<const char*> _pointers;
};

// Help text puts descriptions at column 24. An option line that already reaches 24 columns, such
// as 4 spaces plus the 20-character "--abcdefghijklmnopqr", gets its description on the next line
// after this padding.
const std::string PAD(24, ' ');

// A parser with a 23- and a 24-character option line, a switch, an optional and a required value.
ArgumentParser helpParser() {
    ArgumentParser parser("Test program.");
    parser.addOption("run-metadata", "MetadataFile", true, "The metadata associated with this run.",
                     ArgumentParser::required_value, ArgumentParser::single, nullptr, "");
    parser.addOption("-out", "Output Prefix", false, "Where to write.", ArgumentParser::optional_value,
                     ArgumentParser::single, nullptr, "out");
    parser.addOption("--flag", "", false, "A switch.", ArgumentParser::no_value, ArgumentParser::single, nullptr, "");
    parser.addOption("abcdefghijklmnopq", "", false, "twenty-three", ArgumentParser::no_value, ArgumentParser::single,
                     nullptr, "");
    parser.addOption("abcdefghijklmnopqr", "", false, "twenty-four", ArgumentParser::no_value, ArgumentParser::single,
                     nullptr, "");
    return parser;
}

// Options appear sorted by normalized flag, and only non-required ones are in brackets. The first
// line ends at 89 characters, so the 27-character "--run-metadata MetadataFile" wraps to a line
// indented by the 12-character width of "Usage: prog ".
const std::string HELP_USAGE =
    "Usage: prog [--abcdefghijklmnopq] [--abcdefghijklmnopqr] [--flag] [--out [Output_Prefix]]\n"
    "            --run-metadata MetadataFile\n";

// Problems such as unknown flags are written here without stopping the parse. Missing required
// options throw instead, because the third argument is true.
std::string parseWithStderr(ArgumentParser& parser, const std::vector<std::string>& words) {
    const Argv args(words);
    testing::internal::CaptureStderr();
    parser.parseArguments(args.argc(), args.argv(), true);
    return testing::internal::GetCapturedStderr();
}

}  // namespace

// The three declarations below set up every clash in the table. "-" and "--" both give the same
// message, and "-r1-fastqs" collides with "r1-fastqs", because flags are normalized to the "--"
// form first. The "--HELP" case shows that the check for the reserved flag ignores case.
TEST(ArgumentParser, RefusesBadDeclarations) {
    struct Case {
        const char* flag;
        const char* valueName;
        ArgumentParser::OptionValue kind;
        std::string message;
    };
    const Case cases[] = {
        {"", "V", ArgumentParser::required_value, "Option string may not be empty"},
        {"--", "V", ArgumentParser::required_value, "Option string must have more than just \"--\""},
        {"-", "V", ArgumentParser::required_value, "Option string must have more than just \"--\""},
        {"help", "", ArgumentParser::no_value, "The normalized option string may not be \"--help\""},
        {"-help", "", ArgumentParser::no_value, "The normalized option string may not be \"--help\""},
        {"--HELP", "V", ArgumentParser::required_value, "The normalized option string may not be \"--help\""},
        {"other", "", ArgumentParser::optional_value,
         "The valueName may not be the empty string for option flags with an optional or required value"},
        {"other", "Output", ArgumentParser::required_value, "The given valueName \"Output\" has already been claimed"},
        {"other", "--switch", ArgumentParser::required_value,
         "The given valueName \"--switch\" collides with the no_value option flag: --switch"},
        {"--vn", "", ArgumentParser::no_value, "The given option flag \"--vn\" collides with the valueName: --vn"},
        {"-r1-fastqs", "Other", ArgumentParser::required_value,
         "The handler for option \"--r1-fastqs\" is already defined"},
    };
    ArgumentParser parser("");
    parser.addOption("r1-fastqs", "Output", false, "", ArgumentParser::required_value, ArgumentParser::single, nullptr,
                     "");
    parser.addOption("switch", "", false, "", ArgumentParser::no_value, ArgumentParser::single, nullptr, "");
    parser.addOption("x", "--vn", false, "", ArgumentParser::optional_value, ArgumentParser::single, nullptr, "");
    for (const Case& c : cases) {
        try {
            // Each failing case is declared as required, so any leftover requirement would make
            // the parse on the last line throw MissingRequiredOption.
            parser.addOption(c.flag, c.valueName, true, "", c.kind, ArgumentParser::single, nullptr, "");
            ADD_FAILURE() << "accepted " << c.flag;
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), c.message) << c.flag;
        }
    }
    // Failed declarations claimed nothing and required nothing.
    EXPECT_NO_THROW(parser.addOption("other", "Fresh", false, "", ArgumentParser::required_value,
                                     ArgumentParser::single, nullptr, ""));
    EXPECT_EQ(parseWithStderr(parser, {"prog"}), "");
}

TEST(ArgumentParser, ParsesValuesSwitchesAndPositionalArguments) {
    ArgumentParser parser("");
    std::vector<std::string> calls;
    // The name is copied into each handler, so every handler keeps its own label after record
    // returns. The handlers share the calls vector by reference.
    const auto record = [&](const std::string& name) {
        return [&calls, name](const std::string& value) { calls.push_back(name + "=" + value); };
    };
    parser.addOption("req", "Required", true, "", ArgumentParser::required_value, ArgumentParser::single, record("req"),
                     "");
    parser.addOption("opt", "Optional", false, "", ArgumentParser::optional_value, ArgumentParser::single,
                     record("opt"), "dflt");
    parser.addOption("multi", "Many", false, "", ArgumentParser::required_value, ArgumentParser::multiple,
                     record("multi"), "");
    parser.addOption("single", "One", false, "", ArgumentParser::required_value, ArgumentParser::single,
                     record("single"), "");
    parser.addOption("sw", "", false, "", ArgumentParser::no_value, ArgumentParser::single, record("sw"), "on");
    parser.addOption("unused", "Unused", false, "", ArgumentParser::required_value, ArgumentParser::single, nullptr,
                     "");

    // Here is the trace. A required value takes the next word even though it starts with "--".
    // "--opt" before "--next" takes no value, so its handler gets the default "dflt". "--next" is
    // reported as unknown. "-x" becomes positional. The final "--single" has nothing after it, is
    // reported, and calls no handler.
    const std::string errors =
        parseWithStderr(parser, {"prog", "pos1",    "--req",   "--other", "--opt",    "--next", "--multi",
                                 "a",    "-x",      "--multi", "b",       "--single", "1",      "--single",
                                 "2",    "--multi", "c",       "--sw",    "--opt",    "given",  "--single"});

    EXPECT_EQ(errors, "Unknown option flag: --next\nRequired value not present for option: --single\n");
    EXPECT_EQ(parser.positionalArguments, (std::vector<std::string>{"pos1", "-x"}));
    // The "Required" entry is found by its valueName, but optionFlag keeps the flag as given on
    // the command line.
    EXPECT_EQ(parser.parsedOptions.at("Required").values, std::vector<std::string>{"--other"});
    EXPECT_EQ(parser.parsedOptions.at("Required").optionFlag, "--req");
    EXPECT_EQ(parser.parsedOptions.at("Optional").values, std::vector<std::string>{"given"});
    EXPECT_EQ(parser.parsedOptions.at("Many").values, (std::vector<std::string>{"a", "b", "c"}));
    // A single option keeps only its last value, while a multiple option collects every value in
    // order.
    EXPECT_EQ(parser.parsedOptions.at("One").values, std::vector<std::string>{"2"});
    // A no_value option has no valueName, so it is stored under its normalized flag and keeps no
    // values.
    EXPECT_EQ(parser.parsedOptions.at("--sw").valueName, "");
    EXPECT_TRUE(parser.parsedOptions.at("--sw").values.empty());
    // Handlers run once per occurrence, in command-line order. A no_value switch and a valueless
    // optional option each receive their default string.
    EXPECT_EQ(calls, (std::vector<std::string>{"req=--other", "opt=dflt", "multi=a", "multi=b", "single=1", "single=2",
                                               "multi=c", "sw=on", "opt=given"}));

    // Lookup accepts the normalized flag or the valueName but does not normalize, so "sw" is not
    // found. A declared option that was never given, such as "--unused", counts as not parsed.
    const std::pair<const char*, bool> parsed[] = {{"--req", true},     {"Required", true}, {"--sw", true},
                                                   {"--unused", false}, {"Unused", false},  {"--nothing", false},
                                                   {"Many", true},      {"--multi", true},  {"sw", false}};
    for (const auto& [name, expected] : parsed) EXPECT_EQ(parser.hasParsedOption(name), expected) << name;
}

// The options are declared as b then a, but the exception lists them sorted as --a, --b.
TEST(ArgumentParser, MissingRequiredOptionsRaiseWhenAsked) {
    ArgumentParser parser("");
    parser.addOption("b", "B", true, "", ArgumentParser::required_value, ArgumentParser::single, nullptr, "");
    parser.addOption("a", "A", true, "", ArgumentParser::required_value, ArgumentParser::single, nullptr, "");
    const Argv args({"prog", "--b"});  // the value is missing, so --b does not count as given
    testing::internal::CaptureStderr();
    try {
        parser.parseArguments(args.argc(), args.argv(), true);
        ADD_FAILURE() << "no exception";
    } catch (const ArgumentParser::MissingRequiredOption& error) {
        EXPECT_STREQ(error.what(), "\n\tMissing option arguments:\n\t\t--a\n\t\t--b\n");
    }
    // The missing-value error is still printed before the exception is thrown.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Required value not present for option: --b\n");
}

TEST(ArgumentParser, RefusesBadArgumentVectors) {
    ArgumentParser parser("");
    parser.addOption("a", "A", false, "", ArgumentParser::required_value, ArgumentParser::single, nullptr, "");
    // argc is 2 but argv[2] is "y" rather than null, so the vector is refused.
    const char* unterminated[] = {"prog", "x", "y"};
    EXPECT_THROW(parser.parseArguments(2, unterminated, true), std::invalid_argument);

    const char* holey[] = {"prog", "--a", "1", "pos", nullptr, "z", nullptr};
    try {
        parser.parseArguments(6, holey, true);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Null pointer found in the middle of the arguments list.");
    }
    // The words before the null, "--a 1 pos", leave no trace in either result.
    EXPECT_TRUE(parser.parsedOptions.empty());
    EXPECT_TRUE(parser.positionalArguments.empty());

    ArgumentParser throwing("");
    throwing.addOption(
        "n", "N", false, "", ArgumentParser::required_value, ArgumentParser::single,
        [](const std::string& value) { throw std::invalid_argument("bad number " + value); }, "");
    const Argv args({"prog", "--n", "x"});
    // An exception thrown by a handler passes straight out of parseArguments.
    EXPECT_THROW(throwing.parseArguments(args.argc(), args.argv(), true), std::invalid_argument);
}

// The child duplicates the original standard error before redirecting it, then points standard
// output at that copy.
TEST(ArgumentParserDeathTest, HelpPrintsUsageAndOptionsToStandardOutputAndExitsWithZero) {
    const std::string expected = HELP_USAGE +
                                 "\nTest program.\n\nOptions:\n"
                                 "    --help              show this help message and exit\n"
                                 "    --abcdefghijklmnopq twenty-three\n"
                                 "    --abcdefghijklmnopqr\n" +
                                 PAD + "twenty-four\n" + "    --flag              A switch.\n" +
                                 "    --out [Output_Prefix]\n" + PAD + "Where to write.\n" +
                                 "    --run-metadata MetadataFile\n" + PAD + "The metadata associated with this run.\n";
    // The help flag matches in any letter case and wins over the earlier "--flag", the later
    // "--unknown" and the missing required "--run-metadata". Exit code 0 shows that the
    // missing-options path, which exits with 1, is never reached.
    for (const char* help : {"--help", "--Help", "--HELP"}) {
        ArgumentParser parser = helpParser();
        // The usage names the program as "prog", the last part of this path. "--help" is listed
        // before the declared options.
        const Argv args({"/usr/local/bin/prog", "--flag", help, "--unknown"});
        // The death test sees standard error only: standard output is sent there, standard error elsewhere.
        EXPECT_EXIT(
            {
                const int captured = dup(STDERR_FILENO);
                const int elsewhere = open("/dev/null", O_WRONLY);
                dup2(elsewhere, STDERR_FILENO);
                dup2(captured, STDOUT_FILENO);
                parser.parseArguments(args.argc(), args.argv(), false);
            },
            testing::ExitedWithCode(0), StrEq(expected));
    }
}

// A program chooses where the help asked for goes; the death test sees standard error only, so the
// chosen stream is sent there and the other one nowhere.
TEST(ArgumentParserDeathTest, HelpAskedForGoesToTheStreamTheProgramChose) {
    // The short form "-h" also asks for help here.
    for (const auto stream :
         {ArgumentParser::HelpStream::standard_output, ArgumentParser::HelpStream::standard_error}) {
        ArgumentParser parser = helpParser();
        parser.setRequestedHelpStream(stream);
        const Argv args({"/usr/local/bin/prog", "-h"});
        const bool toOutput = stream == ArgumentParser::HelpStream::standard_output;
        // Only the start of the help text is checked, because the full text is compared in the
        // test above. Streaming toOutput into the assertion names the failing stream.
        EXPECT_EXIT(
            {
                const int captured = dup(STDERR_FILENO);
                const int elsewhere = open("/dev/null", O_WRONLY);
                dup2(elsewhere, toOutput ? STDERR_FILENO : STDOUT_FILENO);
                if (toOutput) dup2(captured, STDOUT_FILENO);
                parser.parseArguments(args.argc(), args.argv(), false);
            },
            testing::ExitedWithCode(0), testing::StartsWith(HELP_USAGE + "\nTest program.\n\nOptions:\n"))
            << toOutput;
    }
}

// The added required option lengthens the first usage line to 85 characters, so "[--out
// [Output_Prefix]]" now wraps. Usage and error both appear on standard error, and the missing
// flags are listed sorted.
TEST(ArgumentParserDeathTest, MissingRequiredOptionsPrintTheListAndExitWithOne) {
    ArgumentParser parser = helpParser();
    parser.addOption("also-needed", "Other", true, "", ArgumentParser::required_value, ArgumentParser::single, nullptr,
                     "");
    const Argv args({"prog"});
    const std::string usage =
        "Usage: prog [--abcdefghijklmnopq] [--abcdefghijklmnopqr] --also-needed Other [--flag]\n"
        "            [--out [Output_Prefix]] --run-metadata MetadataFile\n";
    EXPECT_EXIT(parser.parseArguments(args.argc(), args.argv(), false), testing::ExitedWithCode(1),
                StrEq(usage + "Error: Missing Required Option Flags:\n    --also-needed\n    --run-metadata\n"));
}

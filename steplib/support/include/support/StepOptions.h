#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/Errors.h"
#include "support/Value.h"

// The option parser of the step commands: long options written "--name value" or "--name=value",
// any unambiguous prefix of a name, negative numbers and words holding blanks taken as values,
// conversion and choices, required options, options that gather the values of every time they are given,
// "-h"/"--help" (exit 0), and usage with an error
// (exit 2) on a bad command line. In known-options mode the words it does not know are returned
// in command-line order instead of being refused.
namespace support::options {

// Turns an option's text into its value; throws std::invalid_argument for a text it refuses.
struct Converter {
    std::string name;  // shown in "invalid <name> value: '...'"
    std::function<Value(const std::string&)> convert;
};

const Converter& Text();       // the text unchanged
const Converter& Int();        // a whole number (blanks around and a sign allowed)
const Converter& Float();      // a real number
const Converter& CommaList();  // the pieces between commas, untrimmed, empty pieces kept

struct OptionSpec {
    std::string name;              // "--run-name"
    std::string dest = {};         // key of the result; "run_name" when empty
    bool flag = false;             // takes no value; true when given
    Converter converter = Text();  // for value options
    Value default_value = {};      // value when absent (None; a flag's None means false)
    bool required = false;
    // May be given more than once: the value is one list of what every occurrence gave, in command-line order (the
    // items of a list value one by one). Otherwise the last occurrence wins.
    bool gather = false;
    std::vector<Value> choices = {};  // allowed values after conversion (compared exactly)
    std::string help = {};            // may hold "%(default)s"
    std::string metavar = {};         // shown in usage and help; the dest in capitals when empty
};

// Parsed options: option keys in declaration order.
using ParsedOptions = Dict;

class StepOptionParser {
public:
    // `show_defaults` appends " (default: <value>)" to every help text that does not name its default.
    explicit StepOptionParser(std::string description = {}, bool show_defaults = false, std::string prog = {});

    StepOptionParser& add(OptionSpec spec);

    // Parses the words after the program name. Throws SystemExit(0) after printing the help to
    // standard output for -h/--help, and SystemExit(2) carrying the usage and the error text.
    ParsedOptions parse(const std::vector<std::string>& args) const;
    ParsedOptions parse(int argc, char** argv);
    // Known-options mode: unknown option words and the words that follow them come back in order.
    std::pair<ParsedOptions, std::vector<std::string>> parse_known(const std::vector<std::string>& args) const;
    std::pair<ParsedOptions, std::vector<std::string>> parse_known(int argc, char** argv);

    std::string usage() const;
    std::string help() const;
    void set_prog(std::string prog) { prog_ = std::move(prog); }
    // Text shown at the end of the help.
    void set_epilog(std::string epilog) { epilog_ = std::move(epilog); }

private:
    struct Match;
    std::optional<Match> classify(const std::string& word) const;
    [[noreturn]] void fail(const std::string& message) const;
    std::pair<ParsedOptions, std::vector<std::string>> parse_words(const std::vector<std::string>& args) const;
    std::string option_label(const OptionSpec& spec) const;
    std::string help_text(const OptionSpec& spec) const;

    std::string description_;
    bool show_defaults_;
    std::string prog_;
    std::string epilog_;
    std::vector<OptionSpec> specs_;
};

// Records a step's parsed options in the package log, one line per option.
void log_node_arguments(const ParsedOptions& options);

}  // namespace support::options

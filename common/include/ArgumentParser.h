#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

// What the parser found for one option.
struct OptionArgument {
    std::string optionFlag;           // the flag as given, with its two dashes
    std::string valueName;            // empty for a switch
    std::vector<std::string> values;  // in the order found; empty for a switch
};

// Parser of long command-line options ("--name value"). Options are declared first, then one
// argument vector is parsed: values are stored under their value names (switches under their
// flags) and handed to the option's handler; other words are kept as positional arguments.
// "--help" (or "-h") prints the help and ends the process with status 0: on standard output, or on standard error for a
// program that chooses so with setRequestedHelpStream. Undeclared flags are reported on standard error and skipped, so
// callers may pass them on. Missing required options print the help with the missing flags to standard error and end
// the process with status 1, or raise MissingRequiredOption.
class ArgumentParser {
public:
    enum OptionValue : int32_t { no_value = 0, optional_value = 1, required_value = 2 };
    enum OptionSelection : int32_t { single = 1, multiple = 2 };
    enum class HelpStream { standard_output, standard_error };

    class MissingRequiredOption : public std::exception {
    public:
        explicit MissingRequiredOption(const std::vector<std::string>& missingFlags);
        const char* what() const noexcept override { return _message.c_str(); }

    private:
        std::string _message;
    };

    explicit ArgumentParser(const std::string& description) : _description(description) {}

    // Declares one option; std::invalid_argument on a bad declaration, which leaves the parser unchanged.
    // A flag without leading dash gets "--" in front, one with a single dash gets one more.
    void addOption(const std::string& optionFlag, const std::string& valueName, bool required,
                   const std::string& description, OptionValue optionValue, OptionSelection optionSelection,
                   std::function<void(const std::string&)> handler, const std::string& defaultValue);

    // Where the help asked for with "--help" or "-h" goes (standard output unless chosen otherwise).
    void setRequestedHelpStream(HelpStream stream) { _requestedHelpStream = stream; }

    // argv[argc] must be a null pointer. May end the process (help, missing required options).
    void parseArguments(int argc, const char* const* argv, bool throwOnMissingRequired);

    // Whether the option with this flag ("--...") or value name was found.
    bool hasParsedOption(const std::string& name) const;

    std::map<std::string, OptionArgument> parsedOptions;  // by value name; switches by flag
    std::vector<std::string> positionalArguments;
    std::vector<std::string> unknownFlags;  // "--" words that name no declared option, in order

private:
    struct _OptionHandler {
        std::string defaultValue;
        std::string valueName;
        std::function<void(const std::string&)> handler;
        OptionValue optionValue = optional_value;
        OptionSelection optionSelection = single;
        std::string description;
        bool required = false;
    };

    static std::string _normalizeFlag(const std::string& optionFlag);
    void _checkValueName(const std::string& flag, const std::string& valueName, OptionValue optionValue) const;
    void _store(const std::string& flag, const _OptionHandler& option, const std::string& value);
    void _resetParse();
    void _printHelp(const char* programPath, const std::vector<std::string>& missingFlags) const;
    void _printUsageLine(std::FILE* out, const std::string& programName) const;
    void _printOptions(std::FILE* out) const;

    std::string _description;
    HelpStream _requestedHelpStream = HelpStream::standard_output;
    std::map<std::string, _OptionHandler> _optionHandlers;  // by normalized flag
    std::set<std::string> _claimedValueNames;
    std::map<std::string, bool> _requiredOptions;  // normalized flag -> seen in the parse
};

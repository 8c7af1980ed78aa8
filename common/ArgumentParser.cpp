/*
 * Options are declared with handlers, then an argv array is parsed into positional arguments,
 * unknown double-dash flags and parsed values; usage and option help are also printed. addOption
 * must run before parseArguments: it normalizes each flag to a "--" prefix and records which
 * options are required. Parsed values share one map, keyed by the flag for options without a value
 * and by the value name otherwise, which is why value names and value-less flags may not collide.
 * A help flag, or a missing required option when not thrown, ends the process.
 */
#include "ArgumentParser.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

constexpr size_t USAGE_LINE_WIDTH = 100;

// Needs a NUL-terminated string: for "-" the second test reads the terminator and fails.
bool startsWithDoubleDash(const char* text) { return text[0] == '-' && text[1] == '-'; }

// Case-insensitive, so "--HELP" counts as well.
bool isHelpFlag(const std::string& text) { return strcasecmp(text.c_str(), "--help") == 0; }

// Spaces become underscores, so a value name like "out file" prints as one word.
std::string underscored(std::string valueName) {
    for (char& c : valueName)
        if (c == ' ') c = '_';
    return valueName;
}

// The flag followed by how its value is written: " Name" when required, " [Name]" when optional.
std::string flagWithValue(const std::string& flag, const std::string& valueName, ArgumentParser::OptionValue kind) {
    // Example: "--out" with "out file" and a required value gives "--out out_file".
    if (kind == ArgumentParser::required_value) return flag + " " + underscored(valueName);
    if (kind == ArgumentParser::optional_value) return flag + " [" + underscored(valueName) + "]";
    return flag;
}

}  // namespace

ArgumentParser::MissingRequiredOption::MissingRequiredOption(const std::vector<std::string>& missingFlags)
    : _message("\n\tMissing option arguments:") {
    for (const std::string& flag : missingFlags) _message += "\n\t\t" + flag;
    _message += "\n";
}

// ---- Declaration ------------------------------------------------------------------------------

std::string ArgumentParser::_normalizeFlag(const std::string& optionFlag) {
    // "out" and "-out" both become "--out", and "--out" stays as it is; "-", "--" and any case of
    // "--help" are rejected.
    if (optionFlag.empty()) throw std::invalid_argument("Option string may not be empty");
    std::string flag = optionFlag;
    if (flag[0] != '-')
        flag = "--" + flag;
    else if (flag.size() >= 2 && flag[1] != '-')
        flag = "-" + flag;
    if (flag.size() <= 2) throw std::invalid_argument("Option string must have more than just \"--\"");
    if (isHelpFlag(flag)) throw std::invalid_argument("The normalized option string may not be \"--help\"");
    return flag;
}

void ArgumentParser::_checkValueName(const std::string& flag, const std::string& valueName,
                                     OptionValue optionValue) const {
    // A value-taking option's value name must be non-empty, unclaimed and unequal to any
    // value-less flag, since both would be the same key in parsedOptions.
    if (optionValue == optional_value || optionValue == required_value) {
        if (valueName.empty())
            throw std::invalid_argument(
                "The valueName may not be the empty string for option flags with an optional or required value");
        if (_claimedValueNames.count(valueName))
            throw std::invalid_argument("The given valueName \"" + valueName + "\" has already been claimed");
        const auto sameFlag = _optionHandlers.find(valueName);
        if (sameFlag != _optionHandlers.end() && sameFlag->second.optionValue == no_value)
            throw std::invalid_argument("The given valueName \"" + valueName +
                                        "\" collides with the no_value option flag: " + valueName);
    } else if (_claimedValueNames.count(flag)) {
        // For the same reason, a value-less flag may not equal a claimed value name.
        throw std::invalid_argument("The given option flag \"" + flag + "\" collides with the valueName: " + flag);
    }
}

void ArgumentParser::addOption(const std::string& optionFlag, const std::string& valueName, bool required,
                               const std::string& description, OptionValue optionValue, OptionSelection optionSelection,
                               std::function<void(const std::string&)> handler, const std::string& defaultValue) {
    const std::string flag = _normalizeFlag(optionFlag);
    _checkValueName(flag, valueName, optionValue);
    // All checks run before any state changes, so a rejected option leaves the parser as it was.
    if (_optionHandlers.count(flag))
        throw std::invalid_argument("The handler for option \"" + flag + "\" is already defined");

    const bool takesValue = optionValue == optional_value || optionValue == required_value;
    _OptionHandler option;
    option.defaultValue = defaultValue;
    // Value-less options keep no value name, and _store relies on this to key them by flag.
    option.valueName = takesValue ? valueName : "";
    option.handler = std::move(handler);
    option.optionValue = optionValue;
    option.optionSelection = optionSelection;
    option.description = description;
    option.required = required;
    if (takesValue) _claimedValueNames.insert(valueName);
    _optionHandlers.emplace(flag, std::move(option));
    // Each required option starts unseen, and parseArguments marks it when it is met.
    if (required) _requiredOptions.emplace(flag, false);
}

// ---- Parsing ----------------------------------------------------------------------------------

void ArgumentParser::_resetParse() {
    parsedOptions.clear();
    positionalArguments.clear();
    unknownFlags.clear();
    // Keeps the required options but marks them unseen again.
    for (auto& required : _requiredOptions) required.second = false;
}

void ArgumentParser::_store(const std::string& flag, const _OptionHandler& option, const std::string& value) {
    // A value-less option is stored under its flag with no values, and repeats overwrite it.
    if (option.valueName.empty()) {
        parsedOptions.insert_or_assign(flag, OptionArgument{flag, "", {}});
        return;
    }
    const auto found = parsedOptions.find(option.valueName);
    // The first sighting stores [value]; later ones append for a multiple option and replace the
    // first value otherwise, so "--x a --x b" yields [a, b] or [b].
    if (found == parsedOptions.end())
        parsedOptions.emplace(option.valueName, OptionArgument{flag, option.valueName, {value}});
    else if (option.optionSelection == multiple || found->second.values.empty())
        found->second.values.push_back(value);
    else
        found->second.values.front() = value;
}

void ArgumentParser::parseArguments(int argc, const char* const* argv, bool throwOnMissingRequired) {
    // The list must end in NULL at argc, because optional and required values peek at argv[i + 1].
    if (argv[argc] != nullptr) throw std::invalid_argument("The last argument must be NULL");
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (argument == nullptr) {
            _resetParse();
            throw std::invalid_argument("Null pointer found in the middle of the arguments list.");
        }
        // Help ends the process with status 0 before any later argument is handled.
        if (std::strcmp(argument, "-h") == 0 || isHelpFlag(argument)) {
            _printHelp(argv[0], {});
            std::exit(0);
        }
        // Anything not starting with "--" is positional, including single-dash words other than
        // "-h".
        if (!startsWithDoubleDash(argument)) {
            positionalArguments.emplace_back(argument);
            continue;
        }
        const auto found = _optionHandlers.find(argument);
        // Unknown flags are reported and collected, not treated as fatal.
        if (found == _optionHandlers.end()) {
            std::fprintf(stderr, "Unknown option flag: %s\n", argument);
            unknownFlags.emplace_back(argument);
            continue;
        }
        const std::string& flag = found->first;
        const _OptionHandler& option = found->second;
        // Starts from the default, which an optional value overrides only when a next argument
        // exists and does not start with "--".
        std::string value = option.defaultValue;
        if (option.optionValue == optional_value) {
            if (argv[i + 1] != nullptr && !startsWithDoubleDash(argv[i + 1])) value = argv[++i];
        } else if (option.optionValue == required_value) {
            // A required value takes the next argument even if it starts with "--". With none, the
            // option is skipped: nothing is stored, the handler is not called, and a required
            // option stays unseen.
            if (argv[i + 1] == nullptr) {
                std::fprintf(stderr, "Required value not present for option: %s\n", flag.c_str());
                continue;
            }
            value = argv[++i];
        }
        _store(flag, option, value);
        // The handler runs after storing and gets the value actually used, which is the default
        // when an optional value was absent.
        if (option.handler) option.handler(value);
        const auto required = _requiredOptions.find(flag);
        if (required != _requiredOptions.end()) required->second = true;
    }

    std::vector<std::string> missing;
    for (const auto& [flag, seen] : _requiredOptions)
        if (!seen) missing.push_back(flag);
    if (missing.empty()) return;
    // With throwOnMissingRequired the caller gets MissingRequiredOption; otherwise usage and the
    // missing flags go to stderr and the process exits with 1.
    if (throwOnMissingRequired) throw MissingRequiredOption(missing);
    _printHelp(argv[0], missing);
    std::exit(1);
}

bool ArgumentParser::hasParsedOption(const std::string& name) const {
    // A name without "--" is looked up directly, as a value name.
    if (!startsWithDoubleDash(name.c_str())) return parsedOptions.count(name) > 0;
    const auto found = _optionHandlers.find(name);
    if (found == _optionHandlers.end()) return false;
    // The flag of a value-taking option is found under its value name.
    const std::string& key = found->second.valueName.empty() ? name : found->second.valueName;
    return parsedOptions.count(key) > 0;
}

// ---- Help -------------------------------------------------------------------------------------

void ArgumentParser::_printHelp(const char* programPath, const std::vector<std::string>& missingFlags) const {
    // Help asked for is the program's answer and goes where the program chose; the help of a failed parse is an error.
    const bool toStandardOutput = missingFlags.empty() && _requestedHelpStream == HelpStream::standard_output;
    std::FILE* out = toStandardOutput ? stdout : stderr;
    const std::string path = programPath ? programPath : "";
    // Only the part after the last '/' is printed; with no slash, npos + 1 wraps to 0 and the
    // whole path is kept.
    _printUsageLine(out, path.substr(path.find_last_of('/') + 1));
    if (missingFlags.empty()) {
        _printOptions(out);
        std::fflush(out);
        return;
    }
    std::fprintf(out, "Error: Missing Required Option Flags:\n");
    for (const std::string& flag : missingFlags) std::fprintf(out, "    %s\n", flag.c_str());
}

void ArgumentParser::_printUsageLine(std::FILE* out, const std::string& programName) const {
    // Continuation lines are indented to the width of "Usage: " plus the program name, for example
    // 11 for "tool".
    const std::string indent(programName.size() + std::strlen("Usage: "), ' ');
    std::fprintf(out, "Usage: %s", programName.c_str());
    size_t lineLength = indent.size();
    for (const auto& [flag, option] : _optionHandlers) {
        std::string item = flagWithValue(flag, option.valueName, option.optionValue);
        if (!option.required) item = "[" + item + "]";
        item = " " + item;
        // Wraps before any item that would pass 100 columns, restarting the count at the indent.
        if (lineLength + item.size() > USAGE_LINE_WIDTH) {
            std::fprintf(out, "\n%s", indent.c_str());
            lineLength = indent.size();
        }
        std::fprintf(out, "%s", item.c_str());
        lineLength += item.size();
    }
    std::fprintf(out, "\n");
}

void ArgumentParser::_printOptions(std::FILE* out) const {
    static const std::string HELP_OPTION_PADDING(24, ' ');
    std::fprintf(out, "\n%s\n\nOptions:\n", _description.c_str());
    std::fprintf(out, "    --help              show this help message and exit\n");
    for (const auto& [flag, option] : _optionHandlers) {
        const std::string line = "    " + flagWithValue(flag, option.valueName, option.optionValue);
        // "    --out out_file" is 18 characters and gets 6 padding spaces; a line of 24 or more
        // puts the description on the next line, after 24 spaces.
        if (line.size() < HELP_OPTION_PADDING.size())
            std::fprintf(out, "%s%.*s%s\n", line.c_str(), static_cast<int>(HELP_OPTION_PADDING.size() - line.size()),
                         HELP_OPTION_PADDING.c_str(), option.description.c_str());
        else
            std::fprintf(out, "%s\n%s%s\n", line.c_str(), HELP_OPTION_PADDING.c_str(), option.description.c_str());
    }
}

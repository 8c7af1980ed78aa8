/*
 * Parses command-line words into named option values and renders the matching usage and help text.
 * Callers register OptionSpec entries with add, then call parse, which rejects leftover words, or
 * parse_known, which returns them. Both run parse_words, which seeds every dest with its default,
 * sends each word through classify to find its option, converts the value text with the spec's
 * Converter, checks choices and gathers repeated values. Errors go through fail, which throws
 * SystemExit with status 2 and the usage line, while -h/--help prints help and throws SystemExit
 * with status 0. The argc/argv overloads take the program name from argv[0] when none was given.
 */
#include "support/StepOptions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "support/PackageLogger.h"
#include "support/PyText.h"

namespace support::options {

namespace {

// Strips the six C-locale whitespace characters from both ends; empty or all-whitespace text gives
// "".
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\n\r\f\v");
    return text.substr(first, last - first + 1);
}

// A single leading '+' is dropped because from_chars rejects it. The whole trimmed text must be
// consumed, so "12abc", "" and values past the int64 range all throw invalid_argument; for example
// " +42 " gives 42.
Value parse_int(const std::string& text) {
    std::string t = trim(text);
    if (t.size() > 1 && t[0] == '+' && t[1] != '-') t.erase(0, 1);
    std::int64_t value = 0;
    auto res = std::from_chars(t.data(), t.data() + t.size(), value);
    if (t.empty() || res.ec != std::errc() || res.ptr != t.data() + t.size())
        throw std::invalid_argument("not a whole number");
    return Value(value);
}

// The trimmed text must be read to its very end, so "1.5x" stops at 'x' and throws. Empty text is
// tested separately because its end pointer would otherwise match.
Value parse_float(const std::string& text) {
    const std::string t = trim(text);
    char* end = nullptr;
    const double value = real_from_text(t.c_str(), &end);
    if (t.empty() || end != t.c_str() + t.size()) throw std::invalid_argument("not a number");
    return Value(value);
}

// Splits on every comma with no trimming, so empty pieces survive: "a,,b" gives ["a","","b"], "a,"
// gives ["a",""] and "" gives [""]. For the last piece comma is npos, and npos - start as a length
// takes the rest of the text.
Value split_commas(const std::string& text) {
    List pieces;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        pieces.emplace_back(text.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return Value(std::move(pieces));
}

// Matches "-N" or "-N.M" with digits on each side of the dot, so "-5" and "-0.25" pass while
// "-.5", "-5." and "-5e3" do not. classify uses this so such words stay plain values instead of
// unknown options.
bool looks_like_negative_number(const std::string& word) {
    if (word.size() < 2 || word[0] != '-') return false;
    std::size_t i = 1;
    bool digits_before = false;
    while (i < word.size() && std::isdigit(static_cast<unsigned char>(word[i]))) ++i, digits_before = true;
    if (i == word.size()) return digits_before;
    if (word[i] != '.') return false;
    ++i;
    bool digits_after = false;
    while (i < word.size() && std::isdigit(static_cast<unsigned char>(word[i]))) ++i, digits_after = true;
    return i == word.size() && digits_after;
}

// Drops the leading dashes and turns inner dashes into underscores, e.g. "--min-len" gives
// "min_len".
std::string default_dest(const std::string& name) {
    std::string dest = name.substr(name.find_first_not_of('-'));
    for (char& c : dest)
        if (c == '-') c = '_';
    return dest;
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// `earlier` (a list) followed by the items of `value`, or by `value` itself when it is not a list.
Value gathered(Value earlier, Value value) {
    List& items = earlier.as_list();
    if (value.is_list())
        for (Value& item : value.as_list()) items.push_back(std::move(item));
    else
        items.push_back(std::move(value));
    return earlier;
}

// argv[0] is skipped here because prog_from handles the program name separately.
std::vector<std::string> collect_args(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

// Keeps the part after the last '/', so "/usr/bin/step" gives "step"; it is empty when argv
// carries no program name.
std::string prog_from(char** argv, int argc) {
    if (argc < 1 || !argv[0]) return "";
    std::string p = argv[0];
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

// Each converter is a function-local static built on first use, so every call returns the same
// object.
const Converter& Text() {
    static const Converter c{"str", [](const std::string& t) { return Value(t); }};
    return c;
}
const Converter& Int() {
    static const Converter c{"int", parse_int};
    return c;
}
const Converter& Float() {
    static const Converter c{"float", parse_float};
    return c;
}
const Converter& CommaList() {
    static const Converter c{"list", split_commas};
    return c;
}

// What one command-line word is: a known option (with the text after '=' when given), an
// unknown option, or a plain word (no Match).
struct StepOptionParser::Match {
    const OptionSpec* spec = nullptr;  // nullptr: an option word the parser does not know
    // Set for -h/--help and its abbreviations; spec is then null.
    bool help = false;
    // Holds the text after the first '=', kept even when empty, so "--n=" yields an empty value
    // text rather than taking the next word.
    std::optional<std::string> explicit_value;
};

StepOptionParser::StepOptionParser(std::string description, bool show_defaults, std::string prog)
    : description_(std::move(description)), show_defaults_(show_defaults), prog_(std::move(prog)) {}

// Names must start with "--" and have at least one more character. A missing dest is derived from
// the name, and a flag with a None default gets false, so results always hold a bool for it.
// Insertion order sets the order of usage and help lines and of the seeded defaults.
StepOptionParser& StepOptionParser::add(OptionSpec spec) {
    if (spec.name.size() < 3 || spec.name.rfind("--", 0) != 0)
        throw std::invalid_argument("option names start with \"--\": " + spec.name);
    if (spec.dest.empty()) spec.dest = default_dest(spec.name);
    if (spec.flag && spec.default_value.is_none()) spec.default_value = Value(false);
    specs_.push_back(std::move(spec));
    return *this;
}

// Checks run in order: exact name, then the part before '=' with the rest as the explicit value,
// then unique prefix abbreviation for "--" words, with --help counted as a candidate. With specs
// --limit and --lines, "--li" fails as ambiguous and "--lim=3" gives --limit with "3". Non-option
// words give nullopt so they can serve as values; any other dash word gives a Match with a null
// spec.
std::optional<StepOptionParser::Match> StepOptionParser::classify(const std::string& word) const {
    if (word.empty() || word[0] != '-' || word == "-") return std::nullopt;
    if (word == "-h" || word == "--help") return Match{nullptr, true, std::nullopt};
    for (const auto& spec : specs_)
        if (spec.name == word) return Match{&spec, false, std::nullopt};
    std::string prefix = word;
    std::optional<std::string> explicit_value;
    if (const auto eq = word.find('='); eq != std::string::npos) {
        prefix = word.substr(0, eq);
        explicit_value = word.substr(eq + 1);
        for (const auto& spec : specs_)
            if (spec.name == prefix) return Match{&spec, false, explicit_value};
        if (prefix == "--help" || prefix == "-h") return Match{nullptr, true, explicit_value};
    }
    if (word.rfind("--", 0) == 0) {
        std::vector<const OptionSpec*> found;
        for (const auto& spec : specs_)
            if (spec.name.rfind(prefix, 0) == 0) found.push_back(&spec);
        const bool help_matches = std::string("--help").rfind(prefix, 0) == 0;
        // --help is counted together with the specs, so "--h" is ambiguous when a spec such as
        // "--hosts" also exists.
        if (found.size() + (help_matches ? 1 : 0) > 1) {
            std::string names;
            for (const auto* spec : found) names += (names.empty() ? "" : ", ") + spec->name;
            if (help_matches) names += (names.empty() ? "" : ", ") + std::string("--help");
            fail("ambiguous option: " + prefix + " could match " + names);
        }
        if (found.size() == 1) return Match{found[0], false, explicit_value};
        if (help_matches) return Match{nullptr, true, explicit_value};
    }
    if (looks_like_negative_number(word)) return std::nullopt;
    if (word.find(' ') != std::string::npos) return std::nullopt;
    return Match{nullptr, false, std::nullopt};
}

// The usage line is printed before the message, and the name "prog" is used when prog_ is empty.
void StepOptionParser::fail(const std::string& message) const {
    throw SystemExit(2, usage() + (prog_.empty() ? "prog" : prog_) + ": error: " + message);
}

std::pair<ParsedOptions, std::vector<std::string>> StepOptionParser::parse_words(
    const std::vector<std::string>& args) const {
    ParsedOptions result;
    // Seeding every dest first means options that were never given still appear in the result with
    // their default.
    for (const auto& spec : specs_) result.set(spec.dest, spec.default_value);
    std::vector<std::string> extras;
    std::vector<const OptionSpec*> seen;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        // "--" ends option parsing: it and every word after it go to extras unexamined, so parse
        // reports them as unrecognized.
        if (word == "--") {
            extras.insert(extras.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        auto match = classify(word);
        if (!match) {
            extras.push_back(word);
            continue;
        }
        // Help exits immediately; any error in an earlier word would already have thrown.
        if (match->help) {
            std::fputs(help().c_str(), stdout);
            std::fflush(stdout);
            throw SystemExit(0);
        }
        if (!match->spec) {
            extras.push_back(word);
            continue;
        }
        const OptionSpec& spec = *match->spec;
        // `seen` feeds both gathering and the required check after the loop; duplicate entries are
        // harmless.
        const bool given_before = std::find(seen.begin(), seen.end(), &spec) != seen.end();
        seen.push_back(&spec);
        // Flags take no value, so "--verbose=yes" is an error rather than being ignored.
        if (spec.flag) {
            if (match->explicit_value)
                fail("argument " + spec.name + ": ignored explicit argument '" + *match->explicit_value + "'");
            result.set(spec.dest, Value(true));
            continue;
        }
        std::string text;
        if (match->explicit_value) {
            text = *match->explicit_value;
        } else if (i + 1 < args.size() && args[i + 1] != "--" && !classify(args[i + 1])) {
            text = args[++i];
        } else {
            fail("argument " + option_label(spec) + ": expected one argument");
        }
        Value value;
        try {
            value = spec.converter.convert(text);
        } catch (const std::invalid_argument&) {
            fail("argument " + option_label(spec) + ": invalid " + spec.converter.name +
                 " value: " + py_repr_text(text));
        }
        // Choices are compared against the converted value, so for an int option the text "3"
        // matches the choice 3.
        if (!spec.choices.empty()) {
            bool allowed = false;
            std::string names;
            for (const auto& choice : spec.choices) {
                allowed = allowed || choice == value;
                names += (names.empty() ? "" : ", ") + py_repr(choice);
            }
            if (!allowed)
                fail("argument " + option_label(spec) + ": invalid choice: " + py_repr(value) + " (choose from " +
                     names + ")");
        }
        // A gathering option builds a list from its own values only, starting from an empty list
        // rather than the default. List values are spliced in, so "--tag a --tag b,c" with
        // CommaList gives ["a","b","c"]. Non-gathering options that repeat simply overwrite
        // earlier values.
        if (spec.gather) value = gathered(given_before ? result.at(spec.dest) : Value(List{}), std::move(value));
        result.set(spec.dest, std::move(value));
    }
    // Required options are checked only after every word has been read, and all missing names are
    // reported together in spec order. A default never satisfies a required option.
    std::string missing;
    for (const auto& spec : specs_) {
        if (!spec.required) continue;
        bool given = false;
        for (const auto* s : seen) given = given || s == &spec;
        if (!given) missing += (missing.empty() ? "" : ", ") + spec.name;
    }
    if (!missing.empty()) fail("the following arguments are required: " + missing);
    return {std::move(result), std::move(extras)};
}

// Any leftover word, including an unknown option or anything from "--" on, is an error here.
ParsedOptions StepOptionParser::parse(const std::vector<std::string>& args) const {
    auto [result, extras] = parse_words(args);
    if (!extras.empty()) {
        std::string words;
        for (const auto& w : extras) words += (words.empty() ? "" : " ") + w;
        fail("unrecognized arguments: " + words);
    }
    return result;
}

// This overload is not const because it may first fill prog_ from argv[0], so later usage and
// error text show that name.
ParsedOptions StepOptionParser::parse(int argc, char** argv) {
    if (prog_.empty()) prog_ = prog_from(argv, argc);
    return parse(collect_args(argc, argv));
}

std::pair<ParsedOptions, std::vector<std::string>> StepOptionParser::parse_known(
    const std::vector<std::string>& args) const {
    return parse_words(args);
}

std::pair<ParsedOptions, std::vector<std::string>> StepOptionParser::parse_known(int argc, char** argv) {
    if (prog_.empty()) prog_ = prog_from(argv, argc);
    return parse_known(collect_args(argc, argv));
}

std::string StepOptionParser::option_label(const OptionSpec& spec) const { return spec.name; }

namespace {

// Chooses the help placeholder: the explicit metavar, else the choices as "{a,b}", else the dest
// uppercased, e.g. "min_len" gives "MIN_LEN".
std::string metavar_of(const OptionSpec& spec) {
    if (!spec.metavar.empty()) return spec.metavar;
    if (!spec.choices.empty()) {
        std::string out = "{";
        for (std::size_t i = 0; i < spec.choices.size(); ++i) out += (i ? "," : "") + py_str(spec.choices[i]);
        return out + "}";
    }
    return upper(spec.dest);
}

// Flags show just their name, while others add the placeholder, e.g. "--min-len MIN_LEN".
std::string invocation(const OptionSpec& spec) { return spec.flag ? spec.name : spec.name + " " + metavar_of(spec); }

}  // namespace

// -h always comes first; required options appear bare and the rest in brackets, in spec order.
std::string StepOptionParser::usage() const {
    std::string out = "usage: " + (prog_.empty() ? std::string("prog") : prog_) + " [-h]";
    for (const auto& spec : specs_) out += spec.required ? " " + invocation(spec) : " [" + invocation(spec) + "]";
    return out + "\n";
}

// Expands "%(default)s" to the py_str text of the default and "%%" to '%', copying any other '%'
// as is. With show_defaults_, " (default: ...)" is appended unless the raw help already mentions
// "%(default)".
std::string StepOptionParser::help_text(const OptionSpec& spec) const {
    std::string text;
    const std::string& raw = spec.help;
    const std::string default_text = py_str(spec.default_value);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw.compare(i, 11, "%(default)s") == 0) {
            text += default_text;
            i += 10;
        } else if (raw.compare(i, 2, "%%") == 0) {
            text += '%';
            ++i;
        } else {
            text += raw[i];
        }
    }
    if (show_defaults_ && raw.find("%(default)") == std::string::npos) text += " (default: " + default_text + ")";
    return text;
}

std::string StepOptionParser::help() const {
    std::string out = usage();
    if (!description_.empty()) out += "\n" + description_ + "\n";
    out += "\noptions:\n";
    // Pads "  " + head out to column 24. "  -h, --help" is 12 characters and gets 12 spaces, while
    // a head of 22 or more characters puts the text on its own line indented by 24.
    auto line = [&](const std::string& head, const std::string& text) {
        std::string l = "  " + head;
        if (l.size() < 24)
            l += std::string(24 - l.size(), ' ');
        else
            l += "\n" + std::string(24, ' ');
        out += l + text + "\n";
    };
    line("-h, --help", "show this help message and exit");
    for (const auto& spec : specs_) line(invocation(spec), help_text(spec));
    if (!epilog_.empty()) out += "\n" + epilog_ + "\n";
    return out;
}

// Logs one line per option, in the iteration order of ParsedOptions.
void log_node_arguments(const ParsedOptions& options) {
    log::info("Running with options:");
    for (const auto& [name, value] : options) log::info("    " + name + ": " + py_str(value));
}

}  // namespace support::options

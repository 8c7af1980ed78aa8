// macs3 command over macs2 2.2.7: every subcommand and option that macs2 shares runs macs2 with the
// arguments unchanged. What only macs3 knows (the FRAG format, barcode options, the subcommands
// hmmratac and callvar) is refused by name with status 2, never dropped.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

constexpr int kRefused = 2;

bool is_one_of(const std::string& word, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (word == name) return true;
    return false;
}

// The macs3-only word among the arguments, or an empty text.
std::string macs3_only(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (is_one_of(command, {"hmmratac", "callvar"})) return "subcommand " + command;
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        const std::string next = i + 1 < argc ? argv[i + 1] : "";
        if ((word == "-f" || word == "--format") && next == "FRAG") return word + " FRAG";
        if (word == "--format=FRAG" || word == "-fFRAG") return word;
        if (is_one_of(word.substr(0, word.find('=')), {"--barcodes", "--max-count"})) return "option " + word;
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    if (const std::string refused = macs3_only(argc, argv); !refused.empty()) {
        std::fprintf(stderr, "macs3: %s is not available: this command runs macs2 2.2.7, which lacks it\n",
                     refused.c_str());
        return kRefused;
    }
    std::vector<char*> args{const_cast<char*>("macs2")};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("macs2", args.data());
    std::fprintf(stderr, "macs3: macs2 cannot be started: %s\n", std::strerror(errno));
    return 1;
}

// bwa-mem2 command over bwa 0.7.17: "version" prints bwa's version; "index" and "mem" run bwa with
// the arguments unchanged. An index of bwa-mem2's own format (".0123" files without ".bwt") cannot
// be read by bwa and is refused by name.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CommandHelp.h"
#include "support/PackageLogger.h"
#include "support/Shell.h"

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

int print_version() {
    support::shell::CapturedRun run;
    try {
        run = support::shell::run_captured({"bwa"});
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bwa-mem2: bwa cannot be started: %s\n", error.what());
        return 1;
    }
    const std::string marker = "Version: ";
    const std::size_t at = run.err.find(marker);
    if (at == std::string::npos) {
        std::fprintf(stderr, "bwa-mem2: bwa did not report its version\n");
        return 1;
    }
    const std::size_t begin = at + marker.size();
    std::printf("%s\n", run.err.substr(begin, run.err.find('\n', begin) - begin).c_str());
    return 0;
}

// The first word naming an index that only bwa-mem2 itself can read, or nothing.
const char* own_format_index(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        if (exists(word + ".0123") && !exists(word + ".bwt")) return argv[i];
    }
    return nullptr;
}

int run_bwa(int argc, char** argv) {
    std::vector<char*> args{const_cast<char*>("bwa")};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("bwa", args.data());
    std::fprintf(stderr, "bwa-mem2: bwa cannot be started: %s\n", std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    support::log::set_level(support::log::Level::WARNING);
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "version") return print_version();
    if (command == "index") return run_bwa(argc, argv);
    if (command == "mem") {
        if (const char* index = own_format_index(argc, argv)) {
            std::fprintf(stderr,
                         "bwa-mem2: %s is an index in bwa-mem2's own format (%s.0123 without %s.bwt); this command "
                         "runs bwa, which needs an index built by \"bwa-mem2 index\" here or \"bwa index\"\n",
                         index, index, index);
            return 1;
        }
        return run_bwa(argc, argv);
    }
    static const char* USAGE = "Usage: bwa-mem2 <command> <arguments>\nCommands: index, mem, version\n";
    if (isHelpRequest(argc, argv)) return printHelp(USAGE);
    std::fputs(USAGE, stderr);
    return 1;
}

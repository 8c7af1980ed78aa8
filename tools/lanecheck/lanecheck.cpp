// Checks a run's FASTQ lanes as forgedriver does before it starts Readforge: lane and library from
// the file names, R1 and R2 (and the index read for ATAC) paired, a bead edition found in a sample
// of each lane's cell-label reads, library names usable in file names. Writes the read-pair list
// "fastq_read_pairs.json" into the current folder, prints one line per lane, and ends with status 1
// and the file at fault when the lanes are not acceptable.
//
//     lanecheck --reads R1,R2,... [--assay WTA] [--threads N]

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "CommandHelp.h"
#include "Readvetter.h"
#include "support/Names.h"

namespace {

const char* USAGE =
    "Usage: lanecheck --reads R1,R2,... [--assay WTA|Targeted|ATAC] [--threads N]\n"
    "Checks the FASTQ lanes of a run as forgedriver does before Readforge and writes\n"
    "fastq_read_pairs.json into the current folder.\n";

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (isHelpRequest(argc, argv)) return printHelp(USAGE);
    std::string reads;
    std::string assay = "WTA";
    std::string threads = "1";
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (i + 1 >= argc || (option != "--reads" && option != "--assay" && option != "--threads")) {
            std::fprintf(stderr, "lanecheck: unknown option or missing value: %s\n%s", option.c_str(), USAGE);
            return 2;
        }
        (option == "--reads" ? reads : option == "--assay" ? assay : threads) = argv[i + 1];
    }
    if (reads.empty()) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    char* end = nullptr;
    const long thread_count = std::strtol(threads.c_str(), &end, 10);
    if (*end != '\0' || thread_count < 1) {
        std::fprintf(stderr, "lanecheck: --threads needs a whole number of at least 1, not '%s'\n", threads.c_str());
        return 2;
    }
    try {
        const auto [summary, lanes] = readvetter::check_fastqs(split(reads), assay, thread_count, false);
        for (const support::Dict& lane : lanes) {
            support::check_outside_name("library name", lane.at("library").as_text());
            std::printf("library %s: %s + %s, bead edition %s\n", lane.at("library").as_text().c_str(),
                        lane.at("R1").as_text().c_str(), lane.at("R2").as_text().c_str(),
                        lane.at("beadVersion").as_text().c_str());
        }
        return std::fflush(stdout) == 0 ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "lanecheck: %s\n", error.what());
        return 1;
    }
}

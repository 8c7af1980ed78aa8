// simulate-beads: writes a cohort of bead reads (R1, R2, and the index reads of ATAC) with a truth table.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "BeadReadSimulator.h"

namespace {

const char* USAGE =
    "Usage: simulate-beads --out-prefix PREFIX [--edition V1|Nova|NovaV2] [--cells N] [--min-reads N]\n"
    "       [--max-reads N] [--substitution-rate X] [--indel-rate X] [--n-rate X] [--junk-fraction X]\n"
    "       [--r2-length N] [--seed N] [--atac] [--reverse-index]\n";

size_t toCount(const std::string& text) {
    size_t used = 0;
    const unsigned long long value = std::stoull(text, &used);
    if (used != text.size()) throw std::invalid_argument("not a whole number: " + text);
    return static_cast<size_t>(value);
}

double toRate(const std::string& text) {
    size_t used = 0;
    const double value = std::stod(text, &used);
    if (used != text.size() || value < 0.0 || value > 1.0) throw std::invalid_argument("not a rate: " + text);
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    simulate::CohortOptions options;
    std::string prefix;
    const std::map<std::string, std::function<void(const std::string&)>> valued = {
        {"--out-prefix", [&](const std::string& v) { prefix = v; }},
        {"--edition", [&](const std::string& v) { options.edition = v; }},
        {"--cells", [&](const std::string& v) { options.cells = toCount(v); }},
        {"--min-reads", [&](const std::string& v) { options.minReadsPerCell = toCount(v); }},
        {"--max-reads", [&](const std::string& v) { options.maxReadsPerCell = toCount(v); }},
        {"--substitution-rate", [&](const std::string& v) { options.substitutionRate = toRate(v); }},
        {"--indel-rate", [&](const std::string& v) { options.indelRate = toRate(v); }},
        {"--n-rate", [&](const std::string& v) { options.nRate = toRate(v); }},
        {"--junk-fraction", [&](const std::string& v) { options.junkFraction = toRate(v); }},
        {"--r2-length", [&](const std::string& v) { options.r2Length = toCount(v); }},
        {"--seed", [&](const std::string& v) { options.seed = static_cast<unsigned>(toCount(v)); }},
    };
    try {
        for (int a = 1; a < argc; ++a) {
            const std::string option = argv[a];
            if (option == "--atac") {
                options.atac = true;
            } else if (option == "--reverse-index") {
                options.reverseIndex = true;
            } else if (option == "--help") {
                std::fputs(USAGE, stdout);
                return 0;
            } else if (valued.count(option) != 0 && a + 1 < argc) {
                valued.at(option)(argv[++a]);
            } else {
                throw std::invalid_argument("unknown or incomplete option " + option);
            }
        }
        if (prefix.empty()) throw std::invalid_argument("--out-prefix is required");
        if (options.minReadsPerCell > options.maxReadsPerCell)
            throw std::invalid_argument("--min-reads is above --max-reads");
        const auto reads = simulate::simulateCohort(options);
        for (const std::string& path : simulate::writeCohort(reads, prefix, options.atac)) {
            std::printf("%s\n", path.c_str());
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "simulate-beads: %s\n%s", error.what(), USAGE);
        return 2;
    }
    return 0;
}

// simulate-beads: writes a cohort of bead reads (R1, R2, and the I2 index reads of ATAC) with a truth table.
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "ArgumentParser.h"
#include "BeadReadSimulator.h"

namespace {

// Accepts only a leading digit and a fully consumed string. A value beyond unsigned long long
// makes std::stoull throw std::out_of_range.
size_t toCount(const std::string& text) {
    // std::stoull skips leading blanks and takes a sign, so " -5" would wrap around to a huge count.
    if (text.empty() || text.front() < '0' || text.front() > '9')
        throw std::invalid_argument("not a whole number: " + text);
    size_t used = 0;
    const unsigned long long value = std::stoull(text, &used);
    if (used != text.size()) throw std::invalid_argument("not a whole number: " + text);
    return static_cast<size_t>(value);
}

// The value is checked against unsigned before narrowing, because the value the generator is
// seeded with is unsigned.
unsigned toSeed(const std::string& text) {
    const size_t value = toCount(text);
    if (value > std::numeric_limits<unsigned>::max()) throw std::invalid_argument("seed out of range: " + text);
    return static_cast<unsigned>(value);
}

double toRate(const std::string& text) {
    size_t used = 0;
    const double value = std::stod(text, &used);
    // The negated range test also rejects NaN, which fails every comparison.
    if (used != text.size() || !(value >= 0.0 && value <= 1.0)) throw std::invalid_argument("not a rate: " + text);
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    simulate::CohortOptions options;
    std::string prefix;
    try {
        ArgumentParser parser("Writes simulated bead reads with planted errors and their truth table.");
        // Every valued option takes exactly one value, and its handler converts it at parse time.
        // A bad value therefore throws from parseArguments.
        auto option = [&](const char* flag, const char* name, bool required, const char* help,
                          std::function<void(const std::string&)> handler) {
            parser.addOption(flag, name, required, help, ArgumentParser::required_value, ArgumentParser::single,
                             std::move(handler), "");
        };
        // The handler captures target by reference, which points at a field of options and
        // outlives the parser.
        auto toggle = [&](const char* flag, const char* help, bool& target) {
            parser.addOption(
                flag, "", false, help, ArgumentParser::no_value, ArgumentParser::single,
                [&target](const std::string&) { target = true; }, "");
        };
        option("--out-prefix", "out_prefix", true, "prefix of the FASTQ files and the truth table",
               [&](const std::string& v) { prefix = v; });
        option("--edition", "edition", false, "V1, Nova or NovaV2 (default V1)",
               [&](const std::string& v) { options.edition = v; });
        option("--cells", "cells", false, "number of cells (default 300)",
               [&](const std::string& v) { options.cells = toCount(v); });
        option("--min-reads", "min_reads", false, "fewest reads of a cell (default 50)",
               [&](const std::string& v) { options.minReadsPerCell = toCount(v); });
        option("--max-reads", "max_reads", false, "most reads of a cell (default 500)",
               [&](const std::string& v) { options.maxReadsPerCell = toCount(v); });
        option("--substitution-rate", "substitution_rate", false, "per base (default 0.01)",
               [&](const std::string& v) { options.substitutionRate = toRate(v); });
        option("--indel-rate", "indel_rate", false, "per base, half insertions (default 0.002)",
               [&](const std::string& v) { options.indelRate = toRate(v); });
        option("--n-rate", "n_rate", false, "per base, bases read as N (default 0)",
               [&](const std::string& v) { options.nRate = toRate(v); });
        option("--junk-fraction", "junk_fraction", false, "reads with a random cell-label read (default 0)",
               [&](const std::string& v) { options.junkFraction = toRate(v); });
        option("--r2-length", "r2_length", false, "length of R2 (default 50)",
               [&](const std::string& v) { options.r2Length = toCount(v); });
        option("--seed", "seed", false, "seed of the generator (default 1)",
               [&](const std::string& v) { options.seed = toSeed(v); });
        toggle("--atac", "the cell-label read is the index read (I2)", options.atac);
        toggle("--reverse-index", "write the index reads reverse-complemented", options.reverseIndex);
        parser.parseArguments(argc, argv, false);
        if (!parser.positionalArguments.empty())
            throw std::invalid_argument("unexpected argument " + parser.positionalArguments.front());
        // This gives the flag names in the message. simulateCohort repeats the same check.
        if (options.minReadsPerCell > options.maxReadsPerCell)
            throw std::invalid_argument("--min-reads is above --max-reads");
        const auto reads = simulate::simulateCohort(options);
        // Prints each written path on its own line, in the order writeCohort returns them.
        for (const std::string& path : simulate::writeCohort(reads, prefix, options.atac)) {
            std::printf("%s\n", path.c_str());
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "simulate-beads: %s\n", error.what());
        // Any parse, range or write error ends the program with status 2, after a one-line
        // message.
        return 2;
    }
    return 0;
}

// simulate-run: writes a simulated WTA run (reference, lane FASTQ files and truth) into a folder.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>

#include "CommandHelp.h"
#include "SimulateRun.h"

namespace {

// Printed to stdout for --help or -h, and to stderr after a stray argument or a missing --out.
const char* USAGE =
    "Usage: simulate-run --out <folder> [options]\n"
    "Writes a simulated WTA run with known truth:\n"
    "  <folder>/reference/genome.fa, genes.gtf, genes.tsv   genome and annotation (index them with STAR)\n"
    "  <folder>/fastq/<library>_S<n>_L<lane>_R1_001.fastq.gz and _R2_   BGZF lanes\n"
    "  <folder>/truth/reads.tsv, molecules.tsv, cells.tsv   truth of every read, molecule and cell\n"
    "Options (defaults in brackets):\n"
    "  --seed N                 seed of every draw [1]\n"
    "  --edition E[,E...]       bead edition per library: V1, Nova or NovaV2; the last one serves the rest [V1]\n"
    "  --libraries N            libraries, named <prefix>1, <prefix>2, ... [1]\n"
    "  --library-prefix TEXT    prefix of the library names [Sample]\n"
    "  --lanes N                lanes per library [1]\n"
    "  --cells N                cells, shared by all libraries [20]\n"
    "  --genes N                spliced genes per nuclear contig [6]\n"
    "  --read-pairs N           read pairs of the whole run [4000]\n"
    "  --reads-per-molecule X   mean reads per molecule, at least 1 [2]\n"
    "  --contigs L1,L2,...      nuclear contig lengths, named chr1, chr2, ... [80000]\n"
    "  --mito N                 length of chrM, 0 for none [16000]\n"
    "  --r2-length N            length of R2 [75]\n"
    "  --substitution-rate X    substitutions per base of R1 [0]\n"
    "  --indel-rate X           insertions and deletions per base of R1 [0]\n"
    "  --junk-fraction X        share of reads whose R1 is random sequence [0]\n"
    "Prints the lane files written, one pair per line.\n";

// Only text that starts with a decimal digit gets to strtoull, so a sign or a leading space is
// refused. Trailing text is also refused: "12x" leaves end at 'x' and throws.
uint64_t toNumber(const std::string& option, const std::string& text) {
    char* end = nullptr;
    if (text.empty() || text.front() < '0' || text.front() > '9')
        throw std::invalid_argument("Option " + option + " needs a whole number, not " + text);
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (*end != '\0') throw std::invalid_argument("Option " + option + " needs a whole number, not " + text);
    return value;
}

// Narrows to 32 bits by refusing large values instead of wrapping, so "4294967296" throws rather
// than becoming 0.
uint32_t toCount(const std::string& option, const std::string& text) {
    const uint64_t value = toNumber(option, text);
    if (value > UINT32_MAX) throw std::invalid_argument("Option " + option + " is out of range: " + text);
    return static_cast<uint32_t>(value);
}

// Writing !(value >= 0.0) also rejects NaN, because NaN compares false. "-0.5" is refused and
// "1e-3" is accepted.
double toReal(const std::string& option, const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(value >= 0.0))
        throw std::invalid_argument("Option " + option + " needs a number >= 0, not " + text);
    return value;
}

// Splits at every comma and keeps empty items. Because the loop runs while start <= size, "a,"
// gives "a" and "", "" gives one empty item, and "V1,,Nova" gives three items.
std::vector<std::string> toList(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        items.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

// Sets the RunSpec field named by one option; an unknown name throws. --cells goes through
// toCount, so it is limited to 32 bits even though the field is size_t.
void apply(simulate::RunSpec& spec, const std::string& option, const std::string& value) {
    if (option == "--seed")
        spec.seed = toNumber(option, value);
    else if (option == "--edition")
        spec.editions = toList(value);
    else if (option == "--libraries")
        spec.libraries = toCount(option, value);
    else if (option == "--library-prefix")
        spec.libraryPrefix = value;
    else if (option == "--lanes")
        spec.lanesPerLibrary = toCount(option, value);
    else if (option == "--cells")
        spec.cells = toCount(option, value);
    else if (option == "--genes")
        spec.genesPerContig = toCount(option, value);
    else if (option == "--read-pairs")
        spec.readPairs = toNumber(option, value);
    else if (option == "--reads-per-molecule")
        spec.readsPerMolecule = toReal(option, value);
    else if (option == "--contigs") {
        // Replaces the default lengths instead of appending to them. Each length is checked on its
        // own, so "80000,x" throws on the second item.
        spec.contigLengths.clear();
        for (const std::string& length : toList(value)) spec.contigLengths.push_back(toCount(option, length));
    } else if (option == "--mito")
        spec.mitoLength = toCount(option, value);
    else if (option == "--r2-length")
        spec.r2Length = toCount(option, value);
    else if (option == "--substitution-rate")
        spec.substitutionRate = toReal(option, value);
    else if (option == "--indel-rate")
        spec.indelRate = toReal(option, value);
    else if (option == "--junk-fraction")
        spec.junkFraction = toReal(option, value);
    else
        throw std::invalid_argument("Unknown option " + option);
}

}  // namespace

// Arguments must come as "--name value" pairs held in a map. A repeated option keeps its last
// value, and options are applied in key order, which is harmless because each sets a different
// field. Exit 0 means success or help, 2 a usage or option error, and 1 a failure while writing.
int main(int argc, char** argv) {
    std::map<std::string, std::string> options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            fputs(USAGE, stdout);
            return 0;
        }
        // A value is taken verbatim even when it begins with "--": "--out --seed" makes "--seed"
        // the folder. The i + 1 check catches an option given last with no value.
        if (option.rfind("--", 0) != 0 || i + 1 >= argc) {
            fprintf(stderr, "simulate-run: unexpected argument %s\n%s", option.c_str(), USAGE);
            return 2;
        }
        options[option] = argv[++i];
    }
    if (!options.count("--out")) {
        fputs(USAGE, stderr);
        return 2;
    }
    simulate::RunSpec spec;
    // Every option is checked before anything is written, so a bad option exits 2 with no files
    // touched.
    try {
        refuseOptionLikeOutput(options["--out"]);
        for (const auto& [option, value] : options)
            if (option != "--out") apply(spec, option, value);
    } catch (const std::exception& error) {
        fprintf(stderr, "simulate-run: %s\n", error.what());
        return 2;
    }
    try {
        // Failures from the writer exit 1, which separates them from bad input. Each lane prints
        // its R1 and R2 paths tab-separated, in the order of files.lanes.
        const simulate::RunFiles files = simulate::writeSimulatedRun(spec, options["--out"]);
        for (const simulate::LaneFiles& lane : files.lanes) printf("%s\t%s\n", lane.r1.c_str(), lane.r2.c_str());
    } catch (const std::exception& error) {
        fprintf(stderr, "simulate-run: %s\n", error.what());
        return 1;
    }
    return 0;
}

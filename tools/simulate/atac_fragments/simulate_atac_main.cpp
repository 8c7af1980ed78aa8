// simulate-atac-fragments <folder> [library] [seed] [--bam] [--lanes] [--edition E] [population]:
// writes genome.fa, the annotated read pair of the library (default "L1"), the truth files, with
// --bam "<library>.sorted.bam", and with --lanes the raw lanes "<library>_R1/_R2/_I2.fastq" with
// index reads of edition E (V1 by default). The population options plant labels for cell calling:
// --cells N, --background N, --debris N, --cell-fragments N (median per cell), with --contigs
// L1,L2,... and --regions N for the genome; the generator's other fragments then go to the planted cells.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "CommandHelp.h"
#include "SimulateAtac.h"

namespace {

uint32_t count(const std::string& option, const std::string& text) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || text.front() == '-' || value > 100000000ull)
        throw std::invalid_argument(option + " needs a whole number, not '" + text + "'");
    return static_cast<uint32_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
    static const char* USAGE =
        "usage: simulate-atac-fragments <folder> [library] [seed] [--bam] [--lanes] [--edition V1|Nova|NovaV2]\n"
        "                               [--cells N] [--background N] [--debris N] [--cell-fragments N]\n"
        "                               [--contigs L1,L2,...] [--regions N]\n";
    if (isHelpRequest(argc, argv)) return printHelp(USAGE);
    if (argc < 2) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    try {
        refuseOptionLikeOutput(argv[1]);
        const std::filesystem::path folder = argv[1];
        std::string library = "L1", edition = "V1";
        simulate::AtacSpec spec;
        bool bam = false, lanes = false;
        int positional = 0;
        for (int i = 2; i < argc; ++i) {
            const std::string word = argv[i];
            const auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(word + " needs a value");
                return argv[++i];
            };
            if (word == "--bam") {
                bam = true;
            } else if (word == "--lanes") {
                lanes = true;
            } else if (word == "--edition") {
                edition = value();
            } else if (word == "--cells") {
                spec.population.cells = count(word, value());
            } else if (word == "--background") {
                spec.population.background = count(word, value());
            } else if (word == "--debris") {
                spec.population.debris = count(word, value());
            } else if (word == "--cell-fragments") {
                spec.population.cellFragments = count(word, value());
            } else if (word == "--regions") {
                spec.regions = count(word, value());
            } else if (word == "--contigs") {
                spec.contigLengths.clear();
                const std::string list = value();
                for (std::size_t start = 0; start <= list.size();) {
                    const std::size_t comma = std::min(list.find(',', start), list.size());
                    spec.contigLengths.push_back(count(word, list.substr(start, comma - start)));
                    start = comma + 1;
                }
            } else if (word.starts_with("--")) {
                throw std::invalid_argument("unknown option " + word);
            } else if (positional++ == 0) {
                library = word;
            } else {
                spec.seed = std::strtoull(word.c_str(), nullptr, 10);
            }
        }
        if (spec.population.cells > 0) {
            // Every fragment belongs to the population's labels.
            spec.fragmentsPerRegion = 0;
            spec.backgroundFragments = 0;
        }
        std::filesystem::create_directories(folder);
        const simulate::AtacTruth truth = simulate::simulateAtac(spec);
        simulate::writeAtacFasta(truth, folder / "genome.fa");
        simulate::writeAtacFastqPair(truth, folder, library);
        simulate::writeAtacTruth(truth, folder);
        if (bam) simulate::writeAtacBam(truth, folder / (library + ".sorted.bam"));
        if (lanes) simulate::writeAtacRawLanes(truth, (folder / library).string(), edition);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "simulate-atac-fragments: %s\n", error.what());
        return 1;
    }
    return 0;
}

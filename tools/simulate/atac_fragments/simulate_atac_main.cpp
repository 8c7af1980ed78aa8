// simulate-atac-fragments <folder> [library] [seed] [--bam] [--lanes]: writes genome.fa, the
// annotated read pair of the library (default "L1"), the truth files, with --bam
// "<library>.sorted.bam", and with --lanes the raw lanes "<library>_R1/_R2/_I2.fastq".

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "CommandHelp.h"
#include "SimulateAtac.h"

int main(int argc, char** argv) {
    static const char* USAGE = "usage: simulate-atac-fragments <folder> [library] [seed] [--bam] [--lanes]\n";
    if (isHelpRequest(argc, argv)) return printHelp(USAGE);
    if (argc < 2) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    try {
        refuseOptionLikeOutput(argv[1]);
        const std::filesystem::path folder = argv[1];
        std::string library = "L1";
        simulate::AtacSpec spec;
        bool bam = false, lanes = false;
        int positional = 0;
        for (int i = 2; i < argc; ++i) {
            const std::string word = argv[i];
            if (word == "--bam")
                bam = true;
            else if (word == "--lanes")
                lanes = true;
            else if (positional++ == 0)
                library = word;
            else
                spec.seed = std::strtoull(word.c_str(), nullptr, 10);
        }
        std::filesystem::create_directories(folder);
        const simulate::AtacTruth truth = simulate::simulateAtac(spec);
        simulate::writeAtacFasta(truth, folder / "genome.fa");
        simulate::writeAtacFastqPair(truth, folder, library);
        simulate::writeAtacTruth(truth, folder);
        if (bam) simulate::writeAtacBam(truth, folder / (library + ".sorted.bam"));
        if (lanes) simulate::writeAtacRawLanes(truth, (folder / library).string());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "simulate-atac-fragments: %s\n", error.what());
        return 1;
    }
    return 0;
}

// simulate-genome: writes a seeded genome, its GTF, the gene truth and optionally sampled R2 reads.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>

#include "CommandHelp.h"
#include "SimulateGenome.h"

namespace {

const char* USAGE =
    "Usage: simulate-genome --out <folder> [--seed N] [--contigs L1,L2,...] [--mito N] [--genes-per-contig N]\n"
    "                       [--flavor type|biotype|both] [--reads-per-transcript N] [--read-length N]\n"
    "                       [--read-seed N]\n"
    "Writes genome.fa, genes.gtf and genes.tsv; with --reads-per-transcript above 0 also reads.fastq and reads.tsv.\n";

// Parses the whole text as a base-10 number; an empty text, or any character left after the
// digits, throws with the option and the text in the message.
uint64_t toNumber(const std::string& option, const std::string& text) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0') throw std::invalid_argument("Option " + option + " needs a number, not " + text);
    return value;
}

// Splits a comma list into contig lengths, one per piece, left to right: "120000,80000" gives
// {120000, 80000}. An empty piece, as in "", "1,,2" or a trailing comma in "1,2,", reaches
// toNumber as an empty string and throws.
std::vector<uint32_t> toLengths(const std::string& text) {
    std::vector<uint32_t> lengths;
    size_t start = 0;
    while (start <= text.size()) {
        // find returns npos after the last comma, so min clamps the last piece's end to the text's
        // end; start then moves past size and the loop stops.
        const size_t comma = std::min(text.find(',', start), text.size());
        lengths.push_back(static_cast<uint32_t>(toNumber("--contigs", text.substr(start, comma - start))));
        start = comma + 1;
    }
    return lengths;
}

simulate::GtfFlavor toFlavor(const std::string& text) {
    if (text == "type") return simulate::GtfFlavor::GeneType;
    if (text == "biotype") return simulate::GtfFlavor::GeneBiotype;
    if (text == "both") return simulate::GtfFlavor::Both;
    throw std::invalid_argument("Option --flavor takes type, biotype or both, not " + text);
}

}  // namespace

// Exit codes: 0 after help or success, 2 for a malformed command line found before any work, 1 for
// any exception raised while checking values or writing files.
int main(int argc, char** argv) {
    std::map<std::string, std::string> options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            fputs(USAGE, stdout);
            return 0;
        }
        // Every option takes exactly one value, so a bare word or an option at the end of the line
        // is rejected; a repeated option keeps its last value.
        if (option.rfind("--", 0) != 0 || i + 1 >= argc) {
            fprintf(stderr, "Unexpected argument: %s\n%s", option.c_str(), USAGE);
            return 2;
        }
        options[option] = argv[++i];
    }
    if (!options.count("--out")) {
        fputs(USAGE, stderr);
        return 2;
    }
    try {
        refuseOptionLikeOutput(options["--out"]);
        simulate::GenomeSpec genomeSpec;
        simulate::ReadSpec readSpec;
        // Reads are opt-in here: the ReadSpec default of 20 per transcript is cleared, so only a
        // --reads-per-transcript above 0 writes reads.fastq and reads.tsv.
        readSpec.readsPerTranscript = 0;
        // The map is visited in key order, but each option sets only its own field, so the order
        // on the command line does not matter; an unknown name reaches the last branch and ends
        // the run with code 1.
        for (const auto& [option, value] : options) {
            if (option == "--out") continue;
            if (option == "--seed")
                genomeSpec.seed = toNumber(option, value);
            else if (option == "--contigs")
                genomeSpec.contigLengths = toLengths(value);
            else if (option == "--mito")
                genomeSpec.mitoLength = static_cast<uint32_t>(toNumber(option, value));
            else if (option == "--genes-per-contig")
                genomeSpec.genesPerContig = static_cast<uint32_t>(toNumber(option, value));
            else if (option == "--flavor")
                genomeSpec.flavor = toFlavor(value);
            else if (option == "--reads-per-transcript")
                readSpec.readsPerTranscript = static_cast<uint32_t>(toNumber(option, value));
            else if (option == "--read-length")
                readSpec.readLength = static_cast<uint32_t>(toNumber(option, value));
            else if (option == "--read-seed")
                readSpec.seed = toNumber(option, value);
            else
                throw std::invalid_argument("Unknown option " + option);
        }
        const std::filesystem::path folder = options["--out"];
        simulate::GenomeTruth truth;
        simulate::writeSimulatedGenome(genomeSpec, folder, truth);
        simulate::writeGeneTruth(truth, folder / "genes.tsv");
        // sampleReads works on the truth that writeSimulatedGenome filled in, so the genome has to
        // be written first.
        if (readSpec.readsPerTranscript > 0) {
            const auto reads = simulate::sampleReads(truth, readSpec);
            simulate::writeFastq(reads, folder / "reads.fastq");
            simulate::writeReadTruth(reads, folder / "reads.tsv");
        }
    } catch (const std::exception& error) {
        fprintf(stderr, "simulate-genome: %s\n", error.what());
        return 1;
    }
    return 0;
}

/*
 * Builds a reproducible simulated input for Chainsmith together with the truth it should report.
 * Each contig is random bases, written out as FASTA, and is placed between random flanks to form
 * its molecule. A SAM text holds reads cut from those molecules with random substitutions, and
 * their positions and CIGARs are given relative to the contig. simulate() draws everything from
 * one mt19937_64 seeded from Settings, so equal Settings give an equal Sample. It builds all
 * contigs, their molecule labels and cumulative weights first. Then each read picks a contig by
 * weight, a label, a start and a flag, and updates that contig's ContigTruth counts.
 */
#pragma once

// Simulated Chainsmith inputs with known truth: random contigs, and a SAM file of reads sampled
// from them with substitution errors and molecule labels in the read names. Each contig lies
// inside a longer molecule sequence, so reads near its ends overhang it as soft clips.

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace contig_simulation {

struct Settings {
    std::size_t contigs = 20;
    std::size_t reads = 2000;
    std::size_t readLength = 100;
    std::size_t minContigLength = 300;
    std::size_t maxContigLength = 500;
    std::size_t maxMolecules = 12;
    std::size_t flankLength = 30;  // molecule bases beyond each contig end
    unsigned errorsPerThousand = 5;
    uint64_t seed = 1;
};

struct ContigTruth {
    std::string name;
    std::string sequence;
    std::string molecule;  // flank, contig, flank
    uint64_t reads = 0;    // accepted records: forward strand, mapped, not supplementary
    // Distinct molecule labels among the same accepted records that `reads` counts.
    std::set<std::string> molecules;
};

struct Sample {
    std::vector<ContigTruth> contigs;
    std::string fasta;
    std::string sam;
};

// Takes the raw 64-bit output modulo n, giving a value in [0, n); n must not be zero.
inline uint64_t below(std::mt19937_64& random, uint64_t n) { return random() % n; }

inline std::string randomBases(std::mt19937_64& random, std::size_t length) {
    std::string bases(length, 'A');
    for (char& b : bases) b = "ACGT"[below(random, 4)];
    return bases;
}

inline std::string withErrors(std::mt19937_64& random, std::string bases, unsigned errorsPerThousand) {
    for (char& b : bases) {
        // A substitution always yields a different base: it moves 1 to 3 places along "ACGT" with
        // wrap-around. For example, C (index 1) with a draw of 2 gives (1+1+2)%4 = 0, which is A.
        if (below(random, 1000) < errorsPerThousand)
            b = "ACGT"[(std::string("ACGT").find(b) + 1 + below(random, 3)) % 4];
    }
    return bases;
}

inline Sample simulate(const Settings& settings) {
    std::mt19937_64 random(settings.seed);
    Sample sample;
    std::vector<std::vector<std::string>> moleculesOf;
    std::vector<uint64_t> cumulativeWeight;
    uint64_t totalWeight = 0;
    std::string header = "@HD\tVN:1.6\tSO:unsorted\n";
    for (std::size_t i = 0; i < settings.contigs; ++i) {
        ContigTruth contig;
        contig.name = "contig_" + std::to_string(i);
        // The length range is inclusive and needs maxContigLength >= minContigLength; with 300 and
        // 500 there are 201 possible lengths.
        const std::size_t span = settings.maxContigLength - settings.minContigLength + 1;
        contig.sequence = randomBases(random, settings.minContigLength + below(random, span));
        contig.molecule =
            randomBases(random, settings.flankLength) + contig.sequence + randomBases(random, settings.flankLength);
        // Writes the first 60 bases on one line and the rest on a second line. substr(60) throws
        // std::out_of_range for a sequence shorter than 60 bases.
        sample.fasta += ">" + contig.name + " len=" + std::to_string(contig.sequence.size()) + "\n" +
                        contig.sequence.substr(0, 60) + "\n" + contig.sequence.substr(60) + "\n";
        header += "@SQ\tSN:" + contig.name + "\tLN:" + std::to_string(contig.sequence.size()) + "\n";
        // Each contig gets between 1 and maxMolecules labels, each of 10 random bases.
        std::vector<std::string> molecules(1 + below(random, settings.maxMolecules));
        for (std::string& m : molecules) m = randomBases(random, 10);
        moleculesOf.push_back(molecules);
        // Weights cycle through 1..7, so with 20 contigs the total is 28+28+21 = 77. Contig 0 is
        // then picked with probability 1/77 and contig 6 with 7/77.
        totalWeight += 1 + i % 7;
        cumulativeWeight.push_back(totalWeight);
        sample.contigs.push_back(contig);
    }

    std::string records;
    for (std::size_t r = 0; r < settings.reads; ++r) {
        const uint64_t pick = below(random, totalWeight);
        // Finds the first contig whose cumulative weight exceeds pick. With weights 1, 2, 3 the
        // cumulative values are 1, 3, 6, so pick 2 stops at c = 1.
        std::size_t c = 0;
        while (cumulativeWeight[c] <= pick) ++c;
        ContigTruth& contig = sample.contigs[c];
        const std::string& molecule = moleculesOf[c][below(random, moleculesOf[c].size())];
        // Any start where a whole read fits inside the molecule, flanks included; this needs
        // molecule length >= readLength.
        const std::size_t start = below(random, contig.molecule.size() - settings.readLength + 1);
        const std::string bases =
            withErrors(random, contig.molecule.substr(start, settings.readLength), settings.errorsPerThousand);
        const std::size_t contigEnd = settings.flankLength + contig.sequence.size();
        // Worked example with flank 30, contig 300 and read 100: start 10 gives leftClip 20,
        // position 1 and CIGAR 20S80M. Start 250 ends at 350, past contigEnd 330, so it gives
        // rightClip 20, position 221 and CIGAR 80M20S.
        const std::size_t leftClip = start < settings.flankLength ? settings.flankLength - start : 0;
        const std::size_t rightClip =
            start + settings.readLength > contigEnd ? start + settings.readLength - contigEnd : 0;
        const std::size_t position = start < settings.flankLength ? 1 : start - settings.flankLength + 1;
        std::string cigar = std::to_string(settings.readLength - leftClip - rightClip) + "M";
        if (leftClip > 0) cigar = std::to_string(leftClip) + "S" + cigar;
        if (rightClip > 0) cigar += std::to_string(rightClip) + "S";
        // The read name holds the read index, a fixed cell field, the molecule label and "/1",
        // separated by commas.
        const std::string name = std::to_string(r) + ",cell7," + molecule + ",/1";

        const uint64_t kind = below(random, 100);
        // Out of 100 draws: 88 give a plain forward record, 5 secondary (256), 3 reverse (16), 2
        // supplementary (2048) and 2 unmapped (4).
        const unsigned flag = kind < 88 ? 0 : kind < 93 ? 256 : kind < 96 ? 16 : kind < 98 ? 2048 : 4;
        if (flag == 4) {
            // Unmapped records keep their bases but have no reference, position or CIGAR, and they
            // count towards no contig.
            records += name + "\t4\t*\t0\t0\t*\t*\t0\t0\t" + bases + "\t*\n";
            continue;
        }
        // Reverse and supplementary records are still written but leave the truth unchanged, while
        // secondary records count.
        if (flag == 0 || flag == 256) {
            ++contig.reads;
            contig.molecules.insert(molecule);
        }
        records += name + "\t" + std::to_string(flag) + "\t" + contig.name + "\t" + std::to_string(position) +
                   "\t60\t" + cigar + "\t*\t0\t0\t" + bases + "\t*\n";
    }
    // The header comes first but can only be joined here, because its @SQ lines were gathered
    // during the contig loop.
    sample.sam = header + records;
    return sample;
}

}  // namespace contig_simulation

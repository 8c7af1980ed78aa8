/*
 * Implements the Chainsmith command line. It checks for five arguments, parses the two counts and
 * takes labels from the contig file's name, then loads contigs from FASTA and attaches alignments
 * from the BAM. Contigs with reads are ranked and each is written as a header line and a sequence
 * line. With extension on, the sequence is the consensus, falling back to the assembled sequence
 * on failure. Progress and problems go to the shared chainsmithLogger; argument problems return
 * 255.
 */
#include "ChainsmithRun.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <tuple>

#include "ChainsmithLogger.h"
#include "Consensus.h"
#include "ReadAlignments.h"
#include "Util.h"

namespace {

constexpr std::size_t ARGUMENT_COUNT = 5;
// 2^64 is exactly representable as a float. Any scaled value at or above it would overflow the
// cast, so the check comes first.
constexpr float UINT64_RANGE_END = 18446744073709551616.0f;  // 2^64

void writeRecord(std::ostream& out, const std::pair<std::string, std::string>& labels, std::size_t position,
                 uint64_t readCount, std::size_t moleculeCount, const std::string& sequence) {
    // Labels ("S1", "L002"), position 3, 120 reads and 7 molecules give ">S1,S1_L002_3,120,7"
    // followed by the sequence line.
    out << '>' << labels.first << ',' << labels.first << '_' << labels.second << '_' << position << ',' << readCount
        << ',' << moleculeCount << '\n'
        << sequence << '\n';
}

}  // namespace

// Skips the same leading whitespace strtoull skips, so " -5" is rejected too. runChainsmith does
// not catch the exception, so it reaches its caller.
uint64_t parseCount(const std::string& text) {
    // strtoull would take a negative count and wrap it around.
    const std::size_t first = text.find_first_not_of(" \t\n\v\f\r");
    if (first != std::string::npos && text[first] == '-') {
        throw std::invalid_argument("A count may not be negative: " + text);
    }
    return std::strtoull(text.c_str(), nullptr, 0);
}

std::optional<std::pair<std::string, std::string>> contigLabels(const std::string& contigPath) {
    // The stem drops the directory and last extension: "out/run_S1_L002.fa" gives parts "run",
    // "S1", "L002", and the labels ("S1", "L002"). Parts after the third are ignored.
    const std::string stem = std::filesystem::path(contigPath).stem().string();
    const std::vector<std::string> parts = strSplit(stem, '_');
    if (parts.size() < 3) {
        chainsmithLogger().error("%s does not match expected format", stem.c_str());
        return std::nullopt;
    }
    return std::make_pair(parts[1], parts[2]);
}

float readScaleFactor(uint64_t numReadsFastq, uint64_t dsLimit) {
    // A dsLimit of 0 means no downsampling. Integer division truncates: 25,000,000 / 10,000,000
    // gives 2.0, not 2.5.
    if (dsLimit == 0 || numReadsFastq <= dsLimit) return 1.0f;
    return static_cast<float>(numReadsFastq / dsLimit);
}

uint64_t scaledReadCount(uint64_t numReads, float scale) {
    // Float keeps 24 significant bits, so counts above 16,777,216 are rounded before scaling.
    const float scaled = static_cast<float>(numReads) * scale;
    // The negated test also sends NaN to 0.
    if (!(scaled > 0.0f)) return 0;
    if (scaled >= UINT64_RANGE_END) return UINT64_MAX;
    return static_cast<uint64_t>(scaled);
}

std::vector<std::string> rankContigs(const ContigMap& contigs) {
    std::vector<std::string> names;
    names.reserve(contigs.size());
    for (const auto& [name, contig] : contigs) {
        if (contig.numReads == 0) {
            chainsmithLogger().info("Skipped contig: %s with no mapped reads.", name.c_str());
        } else {
            names.push_back(name);
        }
    }
    auto rankKey = [&contigs](const std::string& name) {
        const ContigInfo& c = contigs.at(name);
        return std::make_tuple(c.moleculeIds.size(), c.numReads, c.sequence.size());
    };
    std::sort(names.begin(), names.end(), [&rankKey](const std::string& a, const std::string& b) {
        const auto keyA = rankKey(a);
        const auto keyB = rankKey(b);
        // Larger tuples come first, compared lexicographically; equal keys fall back to ascending
        // name, so the order does not depend on ContigMap iteration.
        return keyA != keyB ? keyA > keyB : a < b;
    });
    return names;
}

std::string refinedSequence(const std::string& name, const ContigInfo& contig, const ConsensusFunction& consensus) {
    if (!consensusInputIsAscii(contig.alignments, contig.sequence)) {
        chainsmithLogger().warning("Contig %s or its reads hold non-ASCII bytes; printed without consensus",
                                   name.c_str());
        return contig.sequence;
    }
    try {
        // Only std::exception subclasses are caught here.
        return consensus(contig.alignments, contig.sequence);
    } catch (const std::exception& e) {
        chainsmithLogger().error("Consensus failed for contig %s: %s; printed without consensus", name.c_str(),
                                 e.what());
    }
    return contig.sequence;
}

int runChainsmith(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    if (arguments.size() != ARGUMENT_COUNT) {
        err << CHAINSMITH_USAGE << '\n';
        return CHAINSMITH_USAGE_STATUS;
    }
    const std::string& contigPath = arguments[0];
    const std::string& alignmentPath = arguments[1];
    const uint64_t numReadsFastq = parseCount(arguments[2]);
    const uint64_t dsLimit = parseCount(arguments[3]);
    // Only the exact text "true" turns extension on.
    const bool extendContigs = arguments[4] == "true";

    const auto labels = contigLabels(contigPath);
    // contigLabels has already logged the error; the usage text is not printed in this case.
    if (!labels) return CHAINSMITH_USAGE_STATUS;
    const float scale = readScaleFactor(numReadsFastq, dsLimit);

    Logger& logger = chainsmithLogger();
    ContigMap contigs = parseFasta(contigPath);
    logger.info("Got %lu contigs from inchworm", static_cast<unsigned long>(contigs.size()));
    // Alignments are attached to contigs already in the map, so the FASTA must be parsed first.
    parseBam(alignmentPath, contigs, extendContigs);
    logger.info("Parsed read alignments.");

    const std::vector<std::string> ranked = rankContigs(contigs);
    logger.info("Refining and extending contig ends");
    for (std::size_t i = 0; i < ranked.size(); ++i) {
        const ContigInfo& contig = contigs.at(ranked[i]);
        const std::string sequence =
            extendContigs ? refinedSequence(ranked[i], contig, consensusWithExtension) : contig.sequence;
        // Positions are 1-based in rank order.
        writeRecord(out, *labels, i + 1, scaledReadCount(contig.numReads, scale), contig.moleculeIds.size(), sequence);
    }
    // A failed flush returns failure without logging "Done".
    if (!out.flush()) {
        logger.error("Failed to write the contigs to standard output");
        return EXIT_FAILURE;
    }
    logger.info("Done");
    return EXIT_SUCCESS;
}

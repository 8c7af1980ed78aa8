/*
 * Rebuilds a contig by partial-order alignment: the contig and each read's aligned part go into
 * one graph, and each read's left and right soft clips go into two more graphs. The three
 * consensuses are joined left, middle, right. One local-alignment engine with fixed scores serves
 * all three graphs. A separate check tells whether every input string holds only 7-bit bytes.
 */
#include "Consensus.h"

#include <algorithm>
#include <memory>
#include <spoa/spoa.hpp>

namespace {

constexpr std::int8_t MATCH = 1;
constexpr std::int8_t MISMATCH = -1;
constexpr std::int8_t GAP_OPEN = -6;
constexpr std::int8_t GAP_EXTEND = -4;

// Aligns against the graph as it stands and then merges the sequence in with weight 1, so the
// order of calls shapes the graph.
void addSequence(spoa::AlignmentEngine& engine, spoa::Graph& graph, const std::string& sequence) {
    const spoa::Alignment alignment = engine.Align(sequence, graph);
    graph.AddAlignment(alignment, sequence, 1);
}

bool isAscii(const std::string& text) {
    // The cast stops a byte such as 0xC3 from reading as a negative char: it becomes 195, which
    // fails the test.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string consensusWithExtension(const std::vector<ContigAlnRecord>& records, const std::string& contigSequence) {
    const std::unique_ptr<spoa::AlignmentEngine> engine =
        spoa::AlignmentEngine::Create(spoa::AlignmentType::kSW, MATCH, MISMATCH, GAP_OPEN, GAP_EXTEND);
    spoa::Graph mainGraph;
    spoa::Graph leftGraph;
    spoa::Graph rightGraph;
    bool hasLeft = false;
    bool hasRight = false;

    // The contig goes in first, so every read aligns onto its backbone.
    addSequence(*engine, mainGraph, contigSequence);
    for (const ContigAlnRecord& record : records) {
        addSequence(*engine, mainGraph, record.alignedSeq);
        if (!record.leftClip.empty()) {
            addSequence(*engine, leftGraph, record.leftClip);
            hasLeft = true;
        }
        if (!record.rightClip.empty()) {
            addSequence(*engine, rightGraph, record.rightClip);
            hasRight = true;
        }
    }

    std::string result = mainGraph.GenerateConsensus();
    // A clip graph gets a consensus only when at least one read added a clip to it.
    if (hasLeft) result = leftGraph.GenerateConsensus() + result;
    if (hasRight) result += rightGraph.GenerateConsensus();
    return result;
}

bool consensusInputIsAscii(const std::vector<ContigAlnRecord>& records, const std::string& contigSequence) {
    return isAscii(contigSequence) && std::all_of(records.begin(), records.end(), [](const ContigAlnRecord& r) {
               return isAscii(r.alignedSeq) && isAscii(r.leftClip) && isAscii(r.rightClip);
           });
}

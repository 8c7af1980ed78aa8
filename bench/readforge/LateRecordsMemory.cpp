// Peak memory of Readforge's late-pass records: the writer's order is given the blocks of the later passes, then
// hands them out in pieces, each dropped as a writer would after writing it. Run it under /usr/bin/time -v and read
// "Maximum resident set size" against the megabytes of records given:
//
//     late_records_memory <megabytes of late records> [spill folder]
//
// Below the order's memory bound (256 MiB) the records stay in memory; above it they are set aside in sorted runs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "BlockOrder.h"

namespace {

constexpr size_t PAIRS_PER_BLOCK = 64;

// A block of annotated pairs as an annotation thread makes them: R1 the bead read, R2 the cDNA read with the cell
// label and UMI in its name.
RecordBlock lateBlock(std::mt19937_64& random, uint64_t& serial) {
    static const char BASES[] = "ACGT";
    const auto bases = [&](size_t length) {
        std::string text(length, 'A');
        for (char& base : text) base = BASES[random() % 4];
        return text;
    };
    RecordBlock block;
    for (size_t i = 0; i < PAIRS_PER_BLOCK; ++i) {
        const std::string name = "@A01234:17:HXXXXXXX:1:" + std::to_string(1101 + serial % 1000) + ":" +
                                 std::to_string(serial * 7919 % 32000) + ":" + std::to_string(serial % 30000);
        ++serial;
        const std::string r1 = bases(60);
        const std::string r2 = bases(71);
        block.texts.first += name + "\n" + r1 + "\n+\n" + std::string(r1.size(), 'F') + "\n";
        block.texts.second += name + ";" + std::to_string(random() % 884736) + ";" + bases(8) + "\n" + r2 + "\n+\n" +
                              std::string(r2.size(), 'F') + "\n";
    }
    return block;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "Usage: late_records_memory <megabytes of late records> [spill folder]\n");
        return 2;
    }
    const size_t wanted = std::strtoull(argv[1], nullptr, 10) << 20;
    BlockOrder order(0, argc == 3 ? argv[2] : ".");
    std::mt19937_64 random(11);
    uint64_t serial = 0;
    size_t given = 0;
    std::vector<RecordPair> ready;
    while (given < wanted) {
        RecordBlock block = lateBlock(random, serial);
        given += block.texts.first.size() + block.texts.second.size();
        order.add(std::move(block), ready);
    }
    size_t handedOut = 0;
    size_t pieces = 0;
    size_t largestPiece = 0;
    RecordPair piece;
    while (order.takeLateSorted(piece)) {
        const size_t size = piece.first.size() + piece.second.size();
        handedOut += size;
        largestPiece = std::max(largestPiece, size);
        ++pieces;
    }
    std::printf("late records given: %.1f MiB (%lu pairs); handed out: %.1f MiB in %zu pieces, largest %.1f MiB\n",
                given / 1048576.0, static_cast<unsigned long>(serial), handedOut / 1048576.0, pieces,
                largestPiece / 1048576.0);
    return handedOut == given ? 0 : 1;
}

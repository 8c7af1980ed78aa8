/*
 * Simulates bead cell-label reads with known planted errors and writes them as FASTQ files with a
 * truth table. simulateCohort builds a BeadLayout for the edition, draws distinct label triples,
 * and gives each cell a read count and a UMI pool. drawCellLabelRead picks an insert, a linker
 * combination and a UMI, plants edits through drawEdits and assembles the read with
 * buildCellLabelRead. describeRead records what a caller should find: the cell index, the UMI as
 * it lands after the edits, the edit counts and the expected outcome. All randomness comes from
 * one std::mt19937 seeded from the options and drawn in a fixed order, so the same options
 * reproduce the same reads.
 */
#include "BeadReadSimulator.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <stdexcept>

#include "Constants.h"

namespace simulate {
namespace {

constexpr const char* BASES = "ACGT";

// Our own draws on the standard engine, so that the reads do not depend on the library's distributions.
double uniform(std::mt19937& generator) { return (static_cast<double>(generator()) + 0.5) / 4294967296.0; }
// n == 0 returns 0 without consuming a draw, so an empty list never divides by zero. Otherwise the
// raw 32-bit draw is reduced modulo n.
size_t below(std::mt19937& generator, size_t n) { return n == 0 ? 0 : generator() % n; }
char randomBase(std::mt19937& generator) { return BASES[below(generator, 4)]; }
// Redraws until the base differs. A base outside ACGT, such as N, is replaced on the first draw.
char otherBase(std::mt19937& generator, char base) {
    char replacement = base;
    while (replacement == base) replacement = randomBase(generator);
    return replacement;
}
std::string randomSequence(std::mt19937& generator, size_t length) {
    std::string sequence(length, 'A');
    for (char& c : sequence) c = randomBase(generator);
    return sequence;
}

// Positions are relative to the segment. A substitute or delete past the end is ignored, and an
// insert past the end is clamped to append.
void applyEdits(std::string& text, std::vector<PlantedEdit> edits) {
    // From the last position backwards, so that earlier positions keep their meaning.
    std::stable_sort(edits.begin(), edits.end(),
                     [](const PlantedEdit& a, const PlantedEdit& b) { return a.position > b.position; });
    for (const PlantedEdit& edit : edits) {
        switch (edit.kind) {
            case EditKind::SUBSTITUTE:
                if (edit.position < text.size()) text[edit.position] = edit.base;
                break;
            case EditKind::INSERT:
                text.insert(std::min(edit.position, text.size()), 1, edit.base);
                break;
            case EditKind::DELETE:
                if (edit.position < text.size()) text.erase(edit.position, 1);
                break;
        }
    }
}

// Label numbers are 1-based, hence the - 1. A label number of 0 wraps around, and .at then throws
// std::out_of_range, as it does for an insert or linker index past its list.
std::array<std::string, SEGMENT_COUNT> segmentsOf(const BeadLayout& layout, const CellLabelReadSpec& spec) {
    const auto& linkers = layout.linkerCombinations.at(spec.linkerCombination);
    return {layout.inserts.at(spec.insert),
            layout.labelLists[0].at(spec.labels[0] - 1),
            linkers.first,
            layout.labelLists[1].at(spec.labels[1] - 1),
            linkers.second,
            layout.labelLists[2].at(spec.labels[2] - 1),
            spec.umi};
}

// Writes to "<path>.tmp" and renames it only after a successful close, so a failed write never
// replaces path with a partial file. The second stream check catches errors that only show up when
// close flushes.
void writeFile(const std::string& path, const std::string& content) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("Cannot write " + temporary);
        out << content;
        out.close();
        if (!out) throw std::runtime_error("Cannot write " + temporary);
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        throw std::runtime_error("Cannot rename " + temporary + " to " + path);
    }
}

// The comment after the name is left out when empty, together with its separating space.
void appendFastq(std::string& out, const std::string& name, const std::string& comment, const std::string& sequence,
                 const std::string& quality) {
    out += "@" + name;
    if (!comment.empty()) out += " " + comment;
    out += "\n" + sequence + "\n+\n" + quality + "\n";
}

}  // namespace

// NovaV2 takes the version B label lists, while V1 and Nova take version A. Any other name is
// refused here, before the two-argument overload is reached.
BeadLayout BeadLayout::forEdition(const std::string& edition) {
    if (edition == STRING_BEAD_VERSION_V1 || edition == STRING_BEAD_VERSION_NOVA ||
        edition == STRING_BEAD_VERSION_NOVA_V2) {
        const CellLabelVersion version =
            edition == STRING_BEAD_VERSION_NOVA_V2 ? CellLabelVersion::B : CellLabelVersion::A;
        return forEdition(edition, {cellLabelList(version, 1), cellLabelList(version, 2), cellLabelList(version, 3)});
    }
    throw std::invalid_argument("Unknown bead edition: " + edition);
}

// Nova editions carry two linker combinations, so drawCellLabelRead picks between them. V1 has a
// single combination, and with one combination that pick is always 0.
BeadLayout BeadLayout::forEdition(const std::string& edition, std::array<std::vector<std::string>, 3> labelLists) {
    BeadLayout layout;
    layout.edition = edition;
    layout.labelLists = std::move(labelLists);
    if (edition == STRING_BEAD_VERSION_V1) {
        layout.inserts = VECTOR_STRING_INSERTS_BEAD_VERSION_1;
        layout.linkerCombinations = {{STRING_LINKER_1_BEAD_VERSION_1, STRING_LINKER_2_BEAD_VERSION_1}};
        layout.r1Length = 75;
    } else if (edition == STRING_BEAD_VERSION_NOVA || edition == STRING_BEAD_VERSION_NOVA_V2) {
        layout.inserts = VECTOR_STRING_INSERTS_BEAD_VERSION_NOVA;
        layout.linkerCombinations = {
            {STRING_LINKER_1_BEAD_VERSION_NOVA, STRING_LINKER_2_BEAD_VERSION_NOVA},
            {STRING_5_PRIME_LINKER_1_BEAD_VERSION_NOVA, STRING_5_PRIME_LINKER_2_BEAD_VERSION_NOVA}};
        layout.r1Length = 63;
    } else {
        throw std::invalid_argument("Unknown bead edition: " + edition);
    }
    return layout;
}

// Example: labels {2,3,4} give 147456*1 + 384*2 + 4 = 148228, and labels {1,1,1} give 1.
uint64_t cellIndexOf(const std::array<size_t, 3>& labels) {
    constexpr uint64_t n = 384;
    return n * n * (labels[0] - 1) + n * (labels[1] - 1) + labels[2];
}

std::string buildCellLabelRead(const BeadLayout& layout, const CellLabelReadSpec& spec) {
    std::array<std::string, SEGMENT_COUNT> segments = segmentsOf(layout, spec);
    // Only the edits of segment s are applied to it, so each edit position stays relative to its
    // own unedited segment.
    for (size_t s = 0; s < SEGMENT_COUNT; ++s) {
        std::vector<PlantedEdit> edits;
        for (const PlantedEdit& edit : spec.edits)
            if (static_cast<size_t>(edit.segment) == s) edits.push_back(edit);
        applyEdits(segments[s], edits);
    }
    std::string read;
    for (const std::string& segment : segments) read += segment;
    // Padding with T up to r1Length. With r1Length 0, the read is neither padded nor cut.
    if (read.size() < layout.r1Length) read.append(layout.r1Length - read.size(), 'T');
    if (layout.r1Length > 0 && read.size() > layout.r1Length) read.resize(layout.r1Length);
    return read;
}

const char* expectedName(Expected expected) {
    switch (expected) {
        case Expected::CALL:
            return "call";
        case Expected::INVALID_UMI:
            return "invalid_umi";
        case Expected::UNCALLABLE:
            return "uncallable";
    }
    // Reached only for a value outside the three enumerators.
    return "";
}

namespace {

// Draws the planted edits of one read, segment by segment and base by base.
std::vector<PlantedEdit> drawEdits(std::mt19937& generator, const std::array<std::string, SEGMENT_COUNT>& segments,
                                   const CohortOptions& options) {
    std::vector<PlantedEdit> edits;
    // The indel rate is split evenly. For example, with substitution 0.01, indel 0.002 and N
    // 0.001, a draw below 0.01 substitutes, below 0.011 inserts, below 0.012 deletes, below 0.013
    // writes N, and anything above leaves the base alone.
    const double half = options.indelRate / 2.0;
    for (size_t s = 0; s < SEGMENT_COUNT; ++s) {
        for (size_t p = 0; p < segments[s].size(); ++p) {
            // One uniform draw per base, plus a base draw for substitutions and insertions. The
            // number of draws therefore depends on the segment lengths, which keeps the sequence
            // reproducible only for identical layouts.
            const double r = uniform(generator);
            PlantedEdit edit;
            edit.segment = static_cast<Segment>(s);
            edit.position = p;
            if (r < options.substitutionRate) {
                edit.kind = EditKind::SUBSTITUTE;
                edit.base = otherBase(generator, segments[s][p]);
            } else if (r < options.substitutionRate + half) {
                edit.kind = EditKind::INSERT;
                edit.base = randomBase(generator);
            } else if (r < options.substitutionRate + 2 * half) {
                edit.kind = EditKind::DELETE;
            } else if (r < options.substitutionRate + 2 * half + options.nRate) {
                edit.kind = EditKind::SUBSTITUTE;
                edit.base = 'N';
            } else {
                continue;
            }
            edits.push_back(edit);
        }
    }
    return edits;
}

void describe(SimulatedRead& read, const BeadLayout& layout) {
    for (const PlantedEdit& edit : read.spec.edits) {
        read.editCounts[static_cast<size_t>(edit.kind)]++;
        if (edit.segment != Segment::UMI) read.cellLabelRegionEdits++;
    }
    // The UMI window starts right after the third label as the read carries it.
    CellLabelReadSpec withoutUmiEdits = read.spec;
    std::erase_if(withoutUmiEdits.edits, [](const PlantedEdit& e) { return e.segment == Segment::UMI; });
    const auto segments = segmentsOf(layout, read.spec);
    size_t umiStart = 0;
    // Example: with 52 bases before the UMI, one planted insertion and no deletion, the window
    // starts at 53.
    for (size_t s = 0; s < static_cast<size_t>(Segment::UMI); ++s) umiStart += segments[s].size();
    for (const PlantedEdit& edit : withoutUmiEdits.edits) {
        if (edit.kind == EditKind::INSERT) ++umiStart;
        if (edit.kind == EditKind::DELETE) --umiStart;
    }
    const std::string built = buildCellLabelRead(layout, read.spec);
    // The start is clamped to the read length, so a read cut to r1Length yields a shorter or empty
    // observed UMI.
    read.observedUmi = built.substr(std::min(umiStart, built.size()), layout.umiLength);
}

}  // namespace

std::vector<std::array<size_t, 3>> drawDistinctCells(std::mt19937& generator, const BeadLayout& layout, size_t count) {
    // More cells than distinct label triples would never be drawn.
    double triples = 1.0;
    for (const auto& list : layout.labelLists) triples *= static_cast<double>(list.size());
    if (static_cast<double>(count) > triples) {
        throw std::invalid_argument("More cells asked for than the label lists can tell apart: " +
                                    std::to_string(count));
    }
    std::vector<std::array<size_t, 3>> cells;
    std::set<std::array<size_t, 3>> drawn;
    // Rejection sampling: a triple already drawn is discarded and drawn again. This ends only
    // because the count was checked against the number of triples.
    while (cells.size() < count) {
        std::array<size_t, 3> labels{};
        for (size_t part = 0; part < 3; ++part) labels[part] = 1 + below(generator, layout.labelLists[part].size());
        if (drawn.insert(labels).second) cells.push_back(labels);
    }
    return cells;
}

CellLabelDraw drawCellLabelRead(std::mt19937& generator, const BeadLayout& layout, const CohortOptions& options,
                                const std::array<size_t, 3>& labels, const std::vector<std::string>& umiPool) {
    CellLabelDraw draw;
    draw.spec.labels = labels;
    draw.spec.insert = below(generator, layout.inserts.size());
    draw.spec.linkerCombination = below(generator, layout.linkerCombinations.size());
    draw.spec.umi = umiPool.at(below(generator, umiPool.size()));
    draw.spec.edits = drawEdits(generator, segmentsOf(layout, draw.spec), options);
    draw.read = buildCellLabelRead(layout, draw.spec);
    // The junk draw happens for every read, so the generator stream stays aligned. A junk read
    // keeps its spec, so the truth still names the labels it was built from.
    draw.junk = uniform(generator) < options.junkFraction;
    if (draw.junk) draw.read = randomSequence(generator, layout.r1Length);
    return draw;
}

void describeRead(SimulatedRead& read, const BeadLayout& layout, bool junk, bool atac) {
    read.cellIndex = cellIndexOf(read.spec.labels);
    describe(read, layout);
    const bool umiValid = std::all_of(read.observedUmi.begin(), read.observedUmi.end(),
                                      [](char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; });
    // Only a non-ATAC read with a base other than ACGT in its observed UMI, such as a planted N,
    // is INVALID_UMI. An empty observed UMI passes the all_of check.
    read.expected = junk ? Expected::UNCALLABLE : (!atac && !umiValid ? Expected::INVALID_UMI : Expected::CALL);
}

std::vector<SimulatedRead> simulateCohort(const CohortOptions& options) {
    const BeadLayout layout = options.labelLists ? BeadLayout::forEdition(options.edition, *options.labelLists)
                                                 : BeadLayout::forEdition(options.edition);
    // Checked before any draw, because maxReadsPerCell - minReadsPerCell + 1 would otherwise wrap
    // around.
    if (options.minReadsPerCell > options.maxReadsPerCell) {
        throw std::invalid_argument("The fewest reads of a cell exceed the most reads of a cell");
    }
    std::mt19937 generator(options.seed);
    const std::vector<std::array<size_t, 3>> cells = drawDistinctCells(generator, layout, options.cells);
    std::vector<SimulatedRead> reads;
    size_t serial = 0;
    for (const auto& labels : cells) {
        const size_t nReads =
            options.minReadsPerCell + below(generator, options.maxReadsPerCell - options.minReadsPerCell + 1);
        // The pool holds a third as many UMIs as reads, and at least one: 50 reads get 16 UMIs and
        // 2 reads get 1. This makes UMIs repeat within a cell.
        std::vector<std::string> umis(std::max<size_t>(1, nReads / 3));
        for (std::string& umi : umis) umi = randomSequence(generator, layout.umiLength);
        for (size_t r = 0; r < nReads; ++r) {
            SimulatedRead read;
            char name[64];
            // The serial runs across all cells and counts from 1, giving names such as
            // "sim00000001".
            std::snprintf(name, sizeof(name), "%s%08zu", options.namePrefix.c_str(), ++serial);
            read.name = name;
            const CellLabelDraw draw = drawCellLabelRead(generator, layout, options, labels, umis);
            read.spec = draw.spec;
            read.r2 = randomSequence(generator, options.r2Length);
            read.r2Quality.assign(read.r2.size(), 'I');
            // For ATAC, R1 is random sequence of R2's length, and the cell-label read becomes the
            // index read.
            if (options.atac) {
                read.r1 = randomSequence(generator, options.r2Length);
                read.index = options.reverseIndex ? reverseComplement(draw.read) : draw.read;
                read.indexQuality.assign(read.index.size(), 'I');
            } else {
                read.r1 = draw.read;
            }
            read.r1Quality.assign(read.r1.size(), 'I');
            describeRead(read, layout, draw.junk, options.atac);
            reads.push_back(std::move(read));
        }
    }
    return reads;
}

void writeTruthTable(const std::vector<SimulatedRead>& reads, const std::string& path) {
    std::string out =
        "read_name\tcell_index\tlabel_1\tlabel_2\tlabel_3\tinsert\tlinker_combination\tumi\tobserved_umi\t"
        "substitutions\tinsertions\tdeletions\tcell_label_region_edits\texpected\n";
    for (const SimulatedRead& read : reads) {
        out += read.name + "\t" + std::to_string(read.cellIndex) + "\t" + std::to_string(read.spec.labels[0]) + "\t" +
               std::to_string(read.spec.labels[1]) + "\t" + std::to_string(read.spec.labels[2]) + "\t" +
               std::to_string(read.spec.insert) + "\t" + std::to_string(read.spec.linkerCombination) + "\t" +
               read.spec.umi + "\t" + read.observedUmi + "\t" + std::to_string(read.editCounts[0]) + "\t" +
               std::to_string(read.editCounts[1]) + "\t" + std::to_string(read.editCounts[2]) + "\t" +
               std::to_string(read.cellLabelRegionEdits) + "\t" + expectedName(read.expected) + "\n";
    }
    writeFile(path, out);
}

std::vector<std::string> writeCohort(const std::vector<SimulatedRead>& reads, const std::string& prefix, bool atac) {
    std::string r1, r2, i2;
    for (const SimulatedRead& read : reads) {
        appendFastq(r1, read.name, "1:N:0:1", read.r1, read.r1Quality);
        // For ATAC, R2 is tagged as read 3 because the index read takes read number 2.
        appendFastq(r2, read.name, atac ? "3:N:0:1" : "2:N:0:1", read.r2, read.r2Quality);
        if (atac) appendFastq(i2, read.name, "2:N:0:1", read.index, read.indexQuality);
    }
    // Each file is built fully in memory before anything is written. Paths are returned in write
    // order, with the truth table last.
    std::vector<std::string> paths = {prefix + "_R1.fastq", prefix + "_R2.fastq"};
    writeFile(paths[0], r1);
    writeFile(paths[1], r2);
    if (atac) {
        paths.push_back(prefix + "_I2.fastq");
        writeFile(paths.back(), i2);
    }
    paths.push_back(prefix + "_truth.tsv");
    writeTruthTable(reads, paths.back());
    return paths;
}

}  // namespace simulate

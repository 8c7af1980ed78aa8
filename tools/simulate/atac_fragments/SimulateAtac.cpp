/*
 * Builds a seeded ATAC library with known truth and writes it out in several forms. simulateAtac
 * runs one Builder through a fixed order (contigs and repeat, open regions, the optional label
 * population, region fragments, the other fragment kinds, then shuffling and ids), with every draw
 * coming from the one SimRandom seeded by the spec. The writers only read the finished AtacTruth.
 * The FASTQ pair and the raw lanes seed their own generator from the fragment count and draw from
 * it in the same order, so both carry identical genomic reads and errors.
 */
#include "SimulateAtac.h"

#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/sam.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <stdexcept>
#include <tuple>

#include "BeadReadSimulator.h"
#include "CellLabelLists.h"
#include "ReadNameAnnotation.h"
#include "SimRandom.h"

namespace simulate {

namespace {

constexpr uint32_t kRegionLength = 500;
constexpr uint32_t kRepeatLength = 1000;
// Table rows use start + 4 and end - 5 of the fragment's outer ends; tableLine, expectedTable and
// writePopulationTruth all apply this shift, so a fragment [1000, 1200) becomes the row 1004 to
// 1195.
constexpr int32_t kStartShift = 4;
constexpr int32_t kEndShift = -5;
// Fragment lengths are drawn inclusively in [120, 300]; 300 stays below kRegionLength, so any
// fragment fits inside an open region.
constexpr uint32_t kMinFragment = 120;
constexpr uint32_t kMaxFragment = 300;
constexpr uint32_t kErrorFreeEnds = 10;  // read bases at either end that never carry an error
// Each of the three label parts counts 384 values here; cell() builds its triples from it and
// labelsOf reads a cell index as three base-384 digits.
constexpr size_t kLabelsPerPart = 384;

// Holds the spec by reference, the run's only generator and the truth being built. Its steps must
// run in simulateAtac's order: regionFits reads the repeats, cell() reads plantedCells, and
// otherFragments copies fragments made before it.
struct Builder {
    const AtacSpec& spec;
    SimRandom random;
    AtacTruth truth;

    explicit Builder(const AtacSpec& s) : spec(s), random(s.seed) {}

    uint32_t nuclearCount() const { return static_cast<uint32_t>(spec.contigLengths.size()); }

    // Overlap of half-open ranges with both sides widened by margin. Example: repeat [15000,
    // 16000), margin 600, range [16500, 17000): 16500 < 16600 and 15000 < 17600, so it counts as
    // overlapping.
    bool overlapsRepeat(uint32_t contig, uint32_t start, uint32_t end, uint32_t margin = 0) const {
        for (const AtacRegion& r : truth.repeats)
            if (r.contig == contig && start < r.end + margin && r.start < end + margin) return true;
        return false;
    }

    void makeContigs() {
        // Nuclear contigs are named chr1 to chrN and chrM is pushed last; otherFragments and
        // mitoContig find it as the last entry.
        for (uint32_t i = 0; i < nuclearCount(); ++i) {
            truth.contigs.push_back({"chr" + std::to_string(i + 1), ""});
            truth.lengths.push_back(spec.contigLengths[i]);
        }
        truth.contigs.push_back({"chrM", ""});
        truth.lengths.push_back(spec.mitoLength);
        const uint32_t first = spec.contigLengths.front();
        // Only a first contig of at least 4000 bases gets the repeat: two 1000-base copies at a
        // quarter and a half of it, e.g. [15000, 16000) and [30000, 31000) for 60000 bases.
        // Otherwise repeats stay empty and repeat fragments are skipped.
        if (first >= 4 * kRepeatLength) {
            truth.repeats.push_back({0, first / 4, first / 4 + kRepeatLength});
            truth.repeats.push_back({0, first / 2, first / 2 + kRepeatLength});
        }
        // With sequences off every contig keeps an empty sequence; writeAtacBam then writes
        // records without bases.
        if (!spec.sequences) return;
        for (std::size_t i = 0; i < truth.contigs.size(); ++i)
            truth.contigs[i].sequence = random.bases(truth.lengths[i]);
        if (!truth.repeats.empty()) {
            std::string& seq = truth.contigs[0].sequence;
            // Runs after all bases are drawn, overwriting the second copy with the first so the
            // two copies are identical.
            seq.replace(truth.repeats[1].start, kRepeatLength, seq.substr(truth.repeats[0].start, kRepeatLength));
        }
    }

    bool regionFits(uint32_t contig, uint32_t start) const {
        const uint32_t end = start + kRegionLength;
        // A region must stay 600 bases (two longest fragments) clear of the repeat and 500 bases
        // clear of every other region: with [0, 500) placed, a start of 999 is refused and 1000
        // fits.
        if (overlapsRepeat(contig, start, end, 2 * kMaxFragment)) return false;
        for (const AtacRegion& r : truth.regions)
            if (r.contig == contig && start < r.end + kRegionLength && r.start < end + kRegionLength) return false;
        return true;
    }

    void makeRegions() {
        if (spec.regions == 0) return;
        // The first region is fixed at the start of chr1 and, when more are asked for, the second
        // at the end of the last nuclear contig, both without regionFits; random ones follow until
        // the count is met or 100000 draws are spent, and a shortfall throws.
        truth.regions.push_back({0, 0, kRegionLength});
        const uint32_t last = nuclearCount() - 1;
        if (spec.regions > 1) truth.regions.push_back({last, truth.lengths[last] - kRegionLength, truth.lengths[last]});
        for (int attempts = 0; truth.regions.size() < spec.regions && attempts < 100000; ++attempts) {
            const auto contig = static_cast<uint32_t>(random.between(0, last));
            const auto start = static_cast<uint32_t>(random.between(0, truth.lengths[contig] - kRegionLength));
            if (regionFits(contig, start)) truth.regions.push_back({contig, start, start + kRegionLength});
        }
        if (truth.regions.size() < spec.regions) throw std::invalid_argument("the open regions do not fit the genome");
    }

    // The cell index of the k-th cell's three label numbers, as the index reads carry them; a
    // planted cell of the population when there is one.
    uint32_t cell() {
        if (!plantedCells.empty()) return plantedCells[random.between(0, plantedCells.size() - 1)];
        // Without a population, k picks one of spec.cells triples; k = 2 gives the label numbers
        // (3, 15, 27).
        const auto k = static_cast<size_t>(random.between(0, spec.cells - 1));
        return static_cast<uint32_t>(cellIndexOf({k + 1, (7 * k) % kLabelsPerPart + 1, (13 * k) % kLabelsPerPart + 1}));
    }

    // Filled by population(), which runs before regionFragments and otherFragments so that, when a
    // population exists, cell() hands all their fragments to planted cells.
    std::vector<uint32_t> plantedCells;

    // The population's k-th label: k scrambled over the label triples that every edition's lists
    // hold (a multiplier prime to their number, so distinct k give distinct labels).
    static uint32_t populationLabel(uint64_t k) {
        // Computed once per process: for each part, the smaller list size of editions A and B, so
        // a triple drawn from this space exists in both.
        static const std::array<uint64_t, 3> sizes = [] {
            std::array<uint64_t, 3> out{};
            for (unsigned part = 1; part <= 3; ++part)
                out[part - 1] = std::min(cellLabelList(CellLabelVersion::A, part).size(),
                                         cellLabelList(CellLabelVersion::B, part).size());
            return out;
        }();
        const uint64_t space = sizes[0] * sizes[1] * sizes[2];
        constexpr uint64_t multiplier = 2654435761ull;
        // Multiplying by a number prime to space is a bijection on [0, space), so distinct k give
        // distinct codes; a k at or beyond space throws.
        if (std::gcd(multiplier, space) != 1 || k >= space)
            throw std::invalid_argument("the label lists cannot hold the population's labels");
        const uint64_t code = (k * multiplier + 12345) % space;
        // The code is split into three 1-based digits, first part most significant. With sizes (2,
        // 3, 5), space 30, code 17 gives (17 / 15 + 1, 17 / 5 % 3 + 1, 17 % 5 + 1) = (2, 1, 3).
        return static_cast<uint32_t>(cellIndexOf({static_cast<size_t>(code / (sizes[1] * sizes[2]) + 1),
                                                  static_cast<size_t>(code / sizes[2] % sizes[1] + 1),
                                                  static_cast<size_t>(code % sizes[2] + 1)}));
    }

    // `count` fragments of one label, each inside an open region with chance `inRegions`.
    void labelFragments(uint32_t label, uint32_t count, double inRegions) {
        for (uint32_t i = 0; i < count; ++i) {
            // The length is drawn before the placement choice, and an in-region start lies in
            // [r.start, r.end - len], so the fragment sits wholly inside the region; the rest go
            // through nuclearFragment, clear of the repeat.
            const uint32_t len = length(kMinFragment, kMaxFragment);
            if (!truth.regions.empty() && random.chance(inRegions)) {
                const AtacRegion& r = truth.regions[random.between(0, truth.regions.size() - 1)];
                const auto start = static_cast<uint32_t>(random.between(r.start, r.end - len));
                add(r.contig, start, start + len, label, Exclusion::None);
            } else {
                nuclearFragment(len, Exclusion::None, label);
            }
        }
    }

    void population() {
        const AtacPopulation& p = spec.population;
        if (p.cells == 0) return;
        // k runs across cells, background and debris in that order, so every label of the
        // population is distinct; only cell labels join plantedCells, so cell() never picks
        // background or debris.
        uint64_t k = 0;
        const auto plant = [&](AtacLabelRole role) {
            const uint32_t label = populationLabel(k++);
            truth.labels.push_back({label, role});
            return label;
        };
        for (uint32_t i = 0; i < p.cells; ++i) {
            const uint32_t label = plant(AtacLabelRole::Cell);
            plantedCells.push_back(label);
            // Log-normal count: 10 raised to a normal draw around log10 of the median, rounded and
            // at least 1; with median 300, a draw of log10(300) + 0.15 gives about 424 fragments.
            const double fragments = std::pow(10.0, random.normal(std::log10(p.cellFragments), 0.15));
            labelFragments(label, static_cast<uint32_t>(std::max(1.0, std::round(fragments))), p.cellInRegions);
        }
        for (uint32_t i = 0; i < p.background; ++i) {
            // x is exponential with mean 0.35, capped at 1.5; the count is 1 + floor(10^x), from 2
            // at x = 0 up to 32 at the cap.
            const double x = std::min(1.5, -0.35 * std::log(1 - random.unit()));
            labelFragments(plant(AtacLabelRole::Background), 1 + static_cast<uint32_t>(std::pow(10.0, x)),
                           p.backgroundInRegions);
        }
        for (uint32_t i = 0; i < p.debris; ++i) {
            const double fragments = std::pow(10.0, random.normal(std::log10(p.debrisFragments), 0.1));
            labelFragments(plant(AtacLabelRole::Debris), static_cast<uint32_t>(std::max(1.0, std::round(fragments))),
                           p.debrisInRegions);
        }
    }

    void add(uint32_t contig, uint32_t start, uint32_t end, uint32_t cellIndex, Exclusion exclusion) {
        AtacFragment f;
        f.contig = contig;
        f.start = start;
        f.end = end;
        f.cell = cellIndex;
        // The coin decides whether R1 reads the fragment's start forward or its end on the reverse
        // strand; duplicates later redraw it.
        f.r1Forward = random.chance(0.5);
        f.exclusion = exclusion;
        truth.fragments.push_back(f);
    }

    uint32_t length(uint32_t low, uint32_t high) { return static_cast<uint32_t>(random.between(low, high)); }

    void regionFragments() {
        for (const AtacRegion& r : truth.regions) {
            for (uint32_t i = 0; i < spec.fragmentsPerRegion; ++i) {
                const uint32_t len = length(kMinFragment, kMaxFragment);
                const auto start = static_cast<uint32_t>(random.between(r.start, r.end - len));
                // Each region gets fragmentsPerRegion fragments, each given to a cell chosen by
                // cell().
                add(r.contig, start, start + len, cell(), Exclusion::None);
            }
        }
    }

    // A fragment of `len` bases on a nuclear contig, clear of the repeat, for `label` (a random
    // cell when 0).
    void nuclearFragment(uint32_t len, Exclusion exclusion, uint32_t label = 0) {
        // Redraws until it finds a nuclear contig longer than len and a start whose fragment stays
        // at least readLength bases from both repeat copies.
        for (;;) {
            const auto contig = static_cast<uint32_t>(random.between(0, nuclearCount() - 1));
            if (truth.lengths[contig] <= len) continue;
            const auto start = static_cast<uint32_t>(random.between(0, truth.lengths[contig] - len));
            if (overlapsRepeat(contig, start, start + len, spec.readLength)) continue;
            // A label of 0 means none was given, so cell() chooses one.
            add(contig, start, start + len, label != 0 ? label : cell(), exclusion);
            return;
        }
    }

    void otherFragments() {
        for (uint32_t i = 0; i < spec.backgroundFragments; ++i)
            nuclearFragment(length(kMinFragment, kMaxFragment), Exclusion::None);
        // Duplicates and shared fragments copy only fragments made before this point (region,
        // population and background ones), never each other or the excluded kinds added below.
        const std::size_t kept = truth.fragments.size();
        for (uint32_t i = 0; i < spec.duplicateFragments && kept; ++i) {
            // A duplicate keeps coordinates, cell and exclusion and redraws only its strand; its
            // own id comes later, giving it its own read name and UMI.
            truth.fragments.push_back(truth.fragments[random.between(0, kept - 1)]);
            truth.fragments.back().r1Forward = random.chance(0.5);
        }
        for (uint32_t i = 0; i < spec.sharedFragments && kept && spec.cells > 1; ++i) {
            AtacFragment f = truth.fragments[random.between(0, kept - 1)];
            // The cell is redrawn until it differs, so the same coordinates reappear under another
            // label.
            const uint32_t original = f.cell;
            while (f.cell == original) f.cell = cell();
            truth.fragments.push_back(f);
        }
        // Table lengths of exactly 5000 (kept) and 5001 (too long), then longer inserts.
        if (spec.longInserts > 0) {
            // Table length is end - 5 - (start + 4) = len - 9, so outer lengths 5009 and 5010 give
            // table lengths 5000 and 5001. Both are added whenever longInserts is at least 1; the
            // loop below adds the rest from index 2.
            nuclearFragment(5000 + 9, Exclusion::None);
            nuclearFragment(5001 + 9, Exclusion::TooLong);
        }
        for (uint32_t i = 2; i < spec.longInserts; ++i) nuclearFragment(length(5100, 7000), Exclusion::TooLong);
        // chrM is the last contig; its fragments start in [0, mitoLength - len] and are all marked
        // Mitochondrial.
        const auto mito = static_cast<uint32_t>(truth.contigs.size() - 1);
        for (uint32_t i = 0; i < spec.mitoFragments; ++i) {
            const uint32_t len = length(kMinFragment, kMaxFragment);
            const auto start = static_cast<uint32_t>(random.between(0, spec.mitoLength - len));
            add(mito, start, start + len, cell(), Exclusion::Mitochondrial);
        }
        for (uint32_t i = 0; i < spec.repeatFragments && !truth.repeats.empty(); ++i) {
            // Each repeat fragment lies wholly inside one of the two copies, chosen evenly, and is
            // marked Repeat; the BAM gives these MAPQ 0.
            const AtacRegion& copy = truth.repeats[random.between(0, 1)];
            const uint32_t len = length(kMinFragment, kMaxFragment);
            const auto start = static_cast<uint32_t>(random.between(copy.start, copy.end - len));
            add(copy.contig, start, start + len, cell(), Exclusion::Repeat);
        }
    }

    void shuffleAndName() {
        // Fisher-Yates shuffle with the same generator, then ids set to final positions, so read
        // names atac0, atac1, ... follow file order and every duplicate gets an id of its own.
        for (std::size_t i = truth.fragments.size(); i > 1; --i)
            std::swap(truth.fragments[i - 1], truth.fragments[random.between(0, i - 1)]);
        for (std::size_t i = 0; i < truth.fragments.size(); ++i) truth.fragments[i].id = static_cast<uint32_t>(i);
    }
};

// Closes a BGZF handle when its owner is destroyed, so a throw while writing still closes the
// files.
struct BgzfCloser {
    void operator()(BGZF* f) const { bgzf_close(f); }
};

void bgzfWrite(BGZF* file, const std::string& text, const std::filesystem::path& path) {
    if (bgzf_write(file, text.data(), text.size()) < 0) throw std::runtime_error("cannot write " + path.string());
}

std::string tableLine(const AtacTruth& truth, const AtacFragment& f) {
    // Casts to int64 before shifting; fragment [1000, 1200) of cell 7 on chr1 prints chr1, 1004,
    // 1195 and 7, tab-separated.
    return truth.contigs[f.contig].name + "\t" + std::to_string(static_cast<int64_t>(f.start) + kStartShift) + "\t" +
           std::to_string(static_cast<int64_t>(f.end) + kEndShift) + "\t" + std::to_string(f.cell);
}

// The read's bases with at most one substitution away from its ends.
std::string withError(std::string read, SimRandom& random, double rate) {
    // Reads of 20 bases or fewer never get an error; otherwise the changed position lies in [10,
    // size - 11], e.g. 10 to 39 for 50 bases.
    if (read.size() > 2 * kErrorFreeEnds && random.chance(rate)) {
        const auto at = random.between(kErrorFreeEnds, read.size() - kErrorFreeEnds - 1);
        read[at] = random.otherBase(read[at]);
    }
    return read;
}

}  // namespace

const char* labelRoleName(AtacLabelRole role) {
    switch (role) {
        case AtacLabelRole::Cell:
            return "cell";
        case AtacLabelRole::Background:
            return "background";
        case AtacLabelRole::Debris:
            return "debris";
    }
    // Reached only for a value outside the enumerators, as in exclusionName.
    return "?";
}

const char* exclusionName(Exclusion exclusion) {
    switch (exclusion) {
        case Exclusion::None:
            return "kept";
        case Exclusion::Mitochondrial:
            return "mitochondrial";
        case Exclusion::TooLong:
            return "too_long";
        case Exclusion::Repeat:
            return "repeat";
    }
    return "?";
}

std::string AtacTruth::umi(const AtacFragment& f) const {
    std::string out(8, 'A');
    // The id is multiplied by an odd 32-bit constant and the low 16 bits give eight bases, two
    // bits each from the least significant end. Id 0 gives AAAAAAAA, and ids that differ by less
    // than 65536 always get different UMIs.
    uint32_t code = f.id * 2654435761u;
    for (char& c : out) {
        c = "ACGT"[code & 3u];
        code >>= 2;
    }
    return out;
}

std::string AtacTruth::expectedTable() const {
    // The cell is keyed as text, so rows sort by contig index, start, end, then cell as a string:
    // cell 10 comes before cell 9. Duplicate pairs of one cell add to one row's count; shared
    // coordinates in another cell make a separate row.
    std::map<std::tuple<uint32_t, int64_t, int64_t, std::string>, uint32_t> counts;
    for (const AtacFragment& f : fragments) {
        if (f.exclusion != Exclusion::None) continue;
        ++counts[{f.contig, static_cast<int64_t>(f.start) + kStartShift, static_cast<int64_t>(f.end) + kEndShift,
                  std::to_string(f.cell)}];
    }
    std::string text;
    for (const auto& [key, count] : counts) {
        const auto& [contig, start, end, cell] = key;
        text += contigs[contig].name + "\t" + std::to_string(start) + "\t" + std::to_string(end) + "\t" + cell + "\t" +
                std::to_string(count) + "\n";
    }
    return text;
}

uint64_t AtacTruth::includedPairs() const {
    // Counts kept read pairs, not table rows: each duplicate adds one.
    return static_cast<uint64_t>(std::count_if(fragments.begin(), fragments.end(),
                                               [](const AtacFragment& f) { return f.exclusion == Exclusion::None; }));
}

AtacTruth simulateAtac(const AtacSpec& spec) {
    // Throws before building when there are no nuclear contigs or cells is 0; cell() draws from
    // [0, cells - 1].
    if (spec.contigLengths.empty() || spec.cells == 0)
        throw std::invalid_argument("an ATAC run needs contigs and cells");
    Builder builder(spec);
    builder.truth.readLength = spec.readLength;
    builder.truth.readErrorRate = spec.readErrorRate;
    builder.makeContigs();
    builder.makeRegions();
    builder.population();
    builder.regionFragments();
    builder.otherFragments();
    builder.shuffleAndName();
    return std::move(builder.truth);
}

void writeAtacFasta(const AtacTruth& truth, const std::filesystem::path& path) {
    std::ofstream out(path);
    for (const ContigTruth& contig : truth.contigs) {
        out << '>' << contig.name << '\n';
        // A contig with an empty sequence gets only its header line.
        for (std::size_t at = 0; at < contig.sequence.size(); at += 60) out << contig.sequence.substr(at, 60) << '\n';
    }
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

namespace {

// The two genomic reads of a fragment, R1 first, each with at most one error away from its ends.
std::pair<std::string, std::string> genomicReads(const AtacTruth& truth, const AtacFragment& f, SimRandom& random) {
    const std::string& genome = truth.contigs[f.contig].sequence;
    // Needs a fragment of at least readLength bases and a non-empty sequence: top is the first
    // readLength bases, bottom the reverse complement of the last readLength, and r1Forward
    // chooses which one is R1.
    const std::string top = genome.substr(f.start, truth.readLength);
    const std::string bottom = reverseComplement(genome.substr(f.end - truth.readLength, truth.readLength));
    return {withError(f.r1Forward ? top : bottom, random, truth.readErrorRate),
            withError(f.r1Forward ? bottom : top, random, truth.readErrorRate)};
}

std::array<size_t, 3> labelsOf(uint64_t cellIndex) {
    // Reads cellIndex - 1 as three base-384 digits, each returned 1-based: index 1 gives (1, 1, 1)
    // and index 386 gives (1, 2, 2).
    const uint64_t n = kLabelsPerPart, code = cellIndex - 1;
    return {static_cast<size_t>(code / (n * n) + 1), static_cast<size_t>(code / n % n + 1),
            static_cast<size_t>(code % n + 1)};
}

}  // namespace

std::vector<std::string> writeAtacRawLanes(const AtacTruth& truth, const std::string& prefix,
                                           const std::string& edition, bool reverseIndex) {
    const BeadLayout layout = BeadLayout::forEdition(edition);
    // Seeded as writeAtacFastqPair seeds it, and genomicReads is the only draw per fragment, so
    // the genomic reads here match the annotated FASTQ pair.
    SimRandom random(truth.fragments.size() * 7919 + 17);
    std::vector<SimulatedRead> reads;
    reads.reserve(truth.fragments.size());
    const std::string quality(truth.readLength, 'I');
    for (const AtacFragment& f : truth.fragments) {
        SimulatedRead read;
        read.name = truth.readName(f);
        std::tie(read.r1, read.r2) = genomicReads(truth, f, random);
        read.r1Quality = read.r2Quality = quality;
        read.spec.labels = labelsOf(f.cell);
        read.spec.umi = truth.umi(f);
        read.cellIndex = f.cell;
        read.observedUmi = read.spec.umi;
        // The index read is built from the cell's three label numbers and the fragment's UMI, then
        // reverse-complemented when asked.
        read.index = buildCellLabelRead(layout, read.spec);
        if (reverseIndex) read.index = reverseComplement(read.index);
        read.indexQuality = std::string(read.index.size(), 'I');
        reads.push_back(std::move(read));
    }
    return writeCohort(reads, prefix, true);
}

void writeAtacFastqPair(const AtacTruth& truth, const std::filesystem::path& folder, const std::string& library) {
    const std::filesystem::path paths[2] = {folder / (library + "_R1.annotated.fastq.gz"),
                                            folder / (library + "_R2.annotated.fastq.gz")};
    std::unique_ptr<BGZF, BgzfCloser> files[2];
    for (int m = 0; m < 2; ++m) {
        // Both files are opened before anything is written, so a failure to create either leaves
        // no reads written.
        files[m].reset(bgzf_open(paths[m].c_str(), "w"));
        if (!files[m]) throw std::runtime_error("cannot create " + paths[m].string());
    }
    SimRandom random(truth.fragments.size() * 7919 + 17);
    const std::string quality(truth.readLength, 'I');
    for (const AtacFragment& f : truth.fragments) {
        std::string name = truth.readName(f);
        // The cell index and UMI go into the read name, so each record carries its fragment's
        // label.
        appendReadNameAnnotation(name, "", f.cell, truth.umi(f), true);
        const auto [r1, r2] = genomicReads(truth, f, random);
        bgzfWrite(files[0].get(), "@" + name + "\n" + r1 + "\n+\n" + quality + "\n", paths[0]);
        bgzfWrite(files[1].get(), "@" + name + "\n" + r2 + "\n+\n" + quality + "\n", paths[1]);
    }
    // Released before closing so the close result can be checked; the owners then hold nothing to
    // close again.
    for (int m = 0; m < 2; ++m)
        if (bgzf_close(files[m].release()) != 0) throw std::runtime_error("cannot write " + paths[m].string());
}

namespace {

// One mate of a fragment as placed in the BAM.
struct PlacedRead {
    uint32_t contig;
    uint32_t pos;
    uint32_t fragment;  // index in the truth's fragments
    bool reverse;
};

void appendTag(bam1_t* record, const char* tag, const std::string& value) {
    if (bam_aux_append(record, tag, 'Z', static_cast<int>(value.size() + 1),
                       reinterpret_cast<const uint8_t*>(value.c_str())) != 0)
        throw std::runtime_error("cannot add a tag to a record");
}

}  // namespace

void writeAtacBam(const AtacTruth& truth, const std::filesystem::path& path, int threads) {
    std::vector<PlacedRead> reads;
    reads.reserve(2 * truth.fragments.size());
    for (uint32_t i = 0; i < truth.fragments.size(); ++i) {
        const AtacFragment& f = truth.fragments[i];
        // The forward mate starts at the fragment's start and the reverse mate ends at its end,
        // readLength bases each.
        reads.push_back({f.contig, f.start, i, false});
        reads.push_back({f.contig, f.end - truth.readLength, i, true});
    }
    // Sorting by fragment and strand after position fixes the order of mates that share a start,
    // matching SO:coordinate in the header.
    std::sort(reads.begin(), reads.end(), [](const PlacedRead& a, const PlacedRead& b) {
        return std::tie(a.contig, a.pos, a.fragment, a.reverse) < std::tie(b.contig, b.pos, b.fragment, b.reverse);
    });

    std::string headerText = "@HD\tVN:1.6\tSO:coordinate\n";
    for (std::size_t i = 0; i < truth.contigs.size(); ++i)
        headerText += "@SQ\tSN:" + truth.contigs[i].name + "\tLN:" + std::to_string(truth.lengths[i]) + "\n";
    std::unique_ptr<sam_hdr_t, void (*)(sam_hdr_t*)> header(sam_hdr_parse(headerText.size(), headerText.c_str()),
                                                            sam_hdr_destroy);
    std::unique_ptr<samFile, int (*)(samFile*)> out(sam_open(path.c_str(), "wb"), hts_close);
    if (!header || !out) throw std::runtime_error("cannot create " + path.string());
    if (threads > 1) hts_set_threads(out.get(), threads);
    if (sam_hdr_write(out.get(), header.get()) != 0) throw std::runtime_error("cannot write " + path.string());

    std::unique_ptr<bam1_t, void (*)(bam1_t*)> record(bam_init1(), bam_destroy1);
    const uint32_t cigar = bam_cigar_gen(truth.readLength, BAM_CMATCH);
    // Qualities here are raw Phred values, 40 each, the same as 'I' in the FASTQ files.
    const std::string quality(truth.readLength, static_cast<char>(40));
    for (const PlacedRead& read : reads) {
        const AtacFragment& f = truth.fragments[read.fragment];
        // R1 is the forward mate when r1Forward holds, otherwise the reverse one; each mate gets
        // REVERSE or MREVERSE by its own strand and its mate's. Over-long pairs lack the
        // proper-pair flag.
        const bool first = read.reverse != f.r1Forward;
        uint16_t flag = BAM_FPAIRED | (first ? BAM_FREAD1 : BAM_FREAD2);
        flag |= read.reverse ? BAM_FREVERSE : BAM_FMREVERSE;
        if (f.exclusion != Exclusion::TooLong) flag |= BAM_FPROPER_PAIR;
        // Example: fragment [1000, 1200) with 50-base reads places mates at 1000 and 1150, each
        // pointing to the other, with TLEN 200 on the forward mate and -200 on the reverse.
        const uint32_t matePos = read.reverse ? f.start : f.end - truth.readLength;
        const int64_t span = static_cast<int64_t>(f.end) - f.start;
        const std::string name = truth.readName(f);
        const std::string& genome = truth.contigs[f.contig].sequence;
        // Without sequences the record has no bases or qualities, only positions.
        const std::string bases = genome.empty() ? std::string() : genome.substr(read.pos, truth.readLength);
        // MAPQ is 60 except for repeat fragments, which get 0; the CIGAR is one all-match
        // operation of readLength.
        if (bam_set1(record.get(), name.size(), name.c_str(), flag, static_cast<int32_t>(read.contig), read.pos,
                     f.exclusion == Exclusion::Repeat ? 0 : 60, 1, &cigar, static_cast<int32_t>(read.contig), matePos,
                     read.reverse ? -span : span, bases.size(), bases.empty() ? nullptr : bases.c_str(),
                     bases.empty() ? nullptr : quality.c_str(), 0) < 0)
            throw std::runtime_error("cannot build a record for " + path.string());
        // CB holds the cell index as text and MR the fragment's UMI.
        appendTag(record.get(), "CB", std::to_string(f.cell));
        appendTag(record.get(), "MR", truth.umi(f));
        if (sam_write1(out.get(), header.get(), record.get()) < 0)
            throw std::runtime_error("cannot write " + path.string());
    }
    // The file must be closed before it is indexed; min_shift 0 asks htslib for a BAI index.
    if (hts_close(out.release()) != 0) throw std::runtime_error("cannot write " + path.string());
    if (sam_index_build3(path.c_str(), nullptr, 0, threads) != 0)
        throw std::runtime_error("cannot index " + path.string());
}

namespace {

bool inRegion(const AtacTruth& truth, uint32_t contig, int64_t position) {
    return std::any_of(truth.regions.begin(), truth.regions.end(), [&](const AtacRegion& r) {
        // Half-open test: position r.end lies outside the region.
        return r.contig == contig && r.start <= position && position < r.end;
    });
}

// Per label: its rows of the expected table and their transposase sites in open regions (the
// first and last base of each row); and the same over the whole table.
void writePopulationTruth(const AtacTruth& truth, const std::filesystem::path& folder) {
    // A set, so duplicate pairs count once here, unlike the counts of expectedTable; shared
    // coordinates under two cells stay two rows.
    std::set<std::tuple<uint32_t, int64_t, int64_t, uint32_t>> rows;
    for (const AtacFragment& f : truth.fragments)
        if (f.exclusion == Exclusion::None)
            rows.insert({f.contig, static_cast<int64_t>(f.start) + kStartShift, static_cast<int64_t>(f.end) + kEndShift,
                         f.cell});
    std::map<uint32_t, std::pair<uint64_t, uint64_t>> perLabel;  // rows, sites in open regions
    uint64_t sitesIn = 0;
    for (const auto& [contig, start, end, cell] : rows) {
        // Each row has two transposase sites, its first base and its last (end - 1); each one
        // inside an open region counts one.
        const uint64_t sites = (inRegion(truth, contig, start) ? 1 : 0) + (inRegion(truth, contig, end - 1) ? 1 : 0);
        perLabel[cell].first += 1;
        perLabel[cell].second += sites;
        sitesIn += sites;
    }
    const std::filesystem::path labelsPath = folder / "labels_truth.tsv";
    std::ofstream labels(labelsPath);
    labels << "cell\trole\tfragments\tsites_in_regions\n";
    uint64_t cells = 0;
    for (const AtacLabelTruth& label : truth.labels) {
        // operator[] gives zero counts to a label with no kept rows, which still gets its line.
        const auto counts = perLabel[label.cell];
        labels << label.cell << '\t' << labelRoleName(label.role) << '\t' << counts.first << '\t' << counts.second
               << '\n';
        cells += label.role == AtacLabelRole::Cell ? 1 : 0;
    }
    labels.close();
    if (!labels) throw std::runtime_error("cannot write " + labelsPath.string());
    const std::filesystem::path summaryPath = folder / "summary.tsv";
    std::ofstream summary(summaryPath);
    char fraction[32];
    // Fraction of all 2 x rows sites that lie inside open regions, 0 when no row is kept; with 10
    // rows and 15 sites inside it prints 0.7500.
    std::snprintf(fraction, sizeof(fraction), "%.4f",
                  rows.empty() ? 0.0 : static_cast<double>(sitesIn) / (2.0 * static_cast<double>(rows.size())));
    summary << "read_pairs\t" << truth.fragments.size() << "\nfragments\t" << rows.size() << "\nopen_regions\t"
            << truth.regions.size() << "\ncells\t" << cells << "\nfraction_of_sites_in_open_regions\t" << fraction
            << "\n";
    summary.close();
    if (!summary) throw std::runtime_error("cannot write " + summaryPath.string());
}

}  // namespace

void writeAtacTruth(const AtacTruth& truth, const std::filesystem::path& folder) {
    auto finish = [](std::ofstream& out, const std::filesystem::path& path) {
        out.close();
        if (!out) throw std::runtime_error("cannot write " + path.string());
    };
    const std::filesystem::path fragmentsPath = folder / "fragments_truth.tsv";
    std::ofstream fragments(fragmentsPath);
    // One line per read pair in file order: its outer coordinates and cell, then its table line or
    // the name of its exclusion.
    for (const AtacFragment& f : truth.fragments) {
        fragments << truth.readName(f) << '\t' << truth.contigs[f.contig].name << '\t' << f.start << '\t' << f.end
                  << '\t' << f.cell << '\t'
                  << (f.exclusion == Exclusion::None ? tableLine(truth, f) : exclusionName(f.exclusion)) << '\n';
    }
    finish(fragments, fragmentsPath);
    const std::filesystem::path tablePath = folder / "fragments.tsv";
    std::ofstream table(tablePath);
    table << truth.expectedTable();
    finish(table, tablePath);
    const std::filesystem::path regionsPath = folder / "regions.bed";
    std::ofstream regions(regionsPath);
    for (const AtacRegion& r : truth.regions)
        regions << truth.contigs[r.contig].name << '\t' << r.start << '\t' << r.end << '\n';
    finish(regions, regionsPath);
    const std::filesystem::path lengthsPath = folder / "contig_lengths.json";
    std::ofstream lengths(lengthsPath);
    lengths << '{';
    for (std::size_t i = 0; i < truth.contigs.size(); ++i)
        lengths << (i ? ", " : "") << '"' << truth.contigs[i].name << "\": " << truth.lengths[i];
    lengths << "}\n";
    finish(lengths, lengthsPath);
    // The label and summary files are written only when a population produced labels.
    if (!truth.labels.empty()) writePopulationTruth(truth, folder);
}

}  // namespace simulate

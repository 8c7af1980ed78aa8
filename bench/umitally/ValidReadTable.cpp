/*
 * Generates a deterministic gzip-compressed table of sorted valid reads for benchmarking.
 * write_valid_read_table draws and text-sorts cell labels and gives genes shuffled 1/(g+1) shares.
 * For each gene, and for each epitag block placed among them, it generates reads as packed 64-bit
 * integers (cell rank, UMI, AbUMI) and sorts them. TableWriter then unpacks each block into text
 * lines. A single Random stream feeds every draw, so the output depends on the seed and on the
 * exact order of calls.
 */
#include "ValidReadTable.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace {

// Each call advances the state by a fixed odd constant and mixes it; below maps the result into
// [0, n) by modulo.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    std::uint64_t below(std::uint64_t n) { return next() % n; }
};

// A 10-base UMI takes 20 bits and an 8-base AbUMI 16 bits. pack therefore places the cell rank
// above bit 36, leaving 28 bits for it.
constexpr int kUmiLength = 10;
constexpr int kAbUmiLength = 8;

// Two bits per base, lowest bits giving the last base. For example code 6 with length 2 sets
// text[1] = 'G' from 6 & 3 = 2, then text[0] = 'C' from 1, giving "CG".
std::string bases(std::uint64_t code, int length) {
    std::string text(static_cast<std::size_t>(length), 'A');
    for (int i = length - 1; i >= 0; --i, code >>= 2) text[static_cast<std::size_t>(i)] = "ACGT"[code & 3];
    return text;
}

// One read, packed so that sorting the numbers sorts the lines: cell (by its text), UMI, AbUMI.
std::uint64_t pack(std::uint64_t cell_rank, std::uint64_t umi, std::uint64_t ab_umi) {
    return (cell_rank << (2 * (kUmiLength + kAbUmiLength))) | (umi << (2 * kAbUmiLength)) | ab_umi;
}

// With a 3 in 100 chance, replaces one base. Adding 1 + below(3), that is 1 to 3, modulo 4 always
// picks a different base: T (3) + 1 wraps to A (0).
std::uint64_t with_error(Random& rng, std::uint64_t umi, int length) {
    if (rng.below(100) >= 3) return umi;
    const int position = static_cast<int>(rng.below(static_cast<std::uint64_t>(length)));
    const std::uint64_t shift = 2 * static_cast<std::uint64_t>(position);
    const std::uint64_t other = (((umi >> shift) & 3) + 1 + rng.below(3)) & 3;
    return (umi & ~(3ULL << shift)) | (other << shift);
}

class TableWriter {
public:
    // "wb6" writes at compression level 6. zlib requires gzbuffer to be called before any write,
    // so it sits in the constructor.
    explicit TableWriter(const std::string& path) : out_(gzopen(path.c_str(), "wb6")), path_(path) {
        if (!out_) throw std::runtime_error("cannot write " + path);
        gzbuffer(out_, 1 << 20);
    }
    // Skips the close when close() already ran, since close() nulls out_.
    ~TableWriter() {
        if (out_) gzclose(out_);
    }
    // Builds the whole block as one string and writes it with a single gzwrite, whose length
    // parameter is unsigned. Gene lines end in an empty fourth field ("cell,UMI,G00001,"). The top
    // bits of each read must index cell_texts.
    void gene(const std::vector<std::uint64_t>& reads, const std::string& name, bool epitag,
              const std::vector<std::string>& cell_texts) {
        std::string text;
        for (std::uint64_t read : reads) {
            const std::uint64_t ab_umi = read & ((1ULL << (2 * kAbUmiLength)) - 1);
            const std::uint64_t umi = (read >> (2 * kAbUmiLength)) & ((1ULL << (2 * kUmiLength)) - 1);
            text += cell_texts[read >> (2 * (kUmiLength + kAbUmiLength))];
            text += ',';
            text += bases(umi, kUmiLength);
            text += ',';
            text += name;
            text += ',';
            if (epitag) text += bases(ab_umi, kAbUmiLength);
            text += '\n';
        }
        if (!text.empty() && gzwrite(out_, text.data(), static_cast<unsigned>(text.size())) == 0)
            throw std::runtime_error("cannot write " + path_);
    }
    // Nulls out_ before any throw, so the destructor never closes the file twice.
    void close() {
        const int status = gzclose(out_);
        out_ = nullptr;
        if (status != Z_OK) throw std::runtime_error("cannot complete " + path_);
    }

private:
    gzFile out_;
    std::string path_;
};

// Reads of a gene: molecules of four reads on average, each read drawn from a random molecule.
void gene_reads_of(Random& rng, std::uint64_t n, std::uint64_t cells, std::vector<std::uint64_t>& reads) {
    // Rounds up: n = 10 gives 3 molecules. Reads pick molecules uniformly, so depths vary around
    // four.
    const std::uint64_t molecules = (n + 3) / 4;
    std::vector<std::uint64_t> molecule(molecules);
    for (auto& m : molecule) m = pack(rng.below(cells), rng.below(1ULL << (2 * kUmiLength)), 0);
    reads.clear();
    for (std::uint64_t r = 0; r < n; ++r) {
        const std::uint64_t m = molecule[rng.below(molecules)];
        const std::uint64_t umi = (m >> (2 * kAbUmiLength)) & ((1ULL << (2 * kUmiLength)) - 1);
        // Clears the UMI bits of the molecule and inserts its UMI, possibly with one error,
        // keeping the cell rank and the zero AbUMI.
        reads.push_back((m & ~(((1ULL << (2 * kUmiLength)) - 1) << (2 * kAbUmiLength))) |
                        (with_error(rng, umi, kUmiLength) << (2 * kAbUmiLength)));
    }
    // Sorting the packed numbers gives text order, because ranks index the sorted cell_texts and
    // A, C, G, T map to 0 through 3.
    std::sort(reads.begin(), reads.end());
}

// Reads of an epitag: a third of the molecules are noise with one or two reads, the rest 10 to 40.
void epitag_reads_of(Random& rng, std::uint64_t n, std::uint64_t cells, std::vector<std::uint64_t>& reads) {
    reads.clear();
    while (reads.size() < n) {
        const std::uint64_t cell = rng.below(cells);
        const std::uint64_t umi = rng.below(1ULL << (2 * kUmiLength));
        const std::uint64_t ab_umi = rng.below(1ULL << (2 * kAbUmiLength));
        // One in three molecules gets 1 or 2 reads, the rest 10 to 40. The last molecule is cut
        // short when n is reached.
        const std::uint64_t depth = rng.below(3) == 0 ? 1 + rng.below(2) : 10 + rng.below(31);
        for (std::uint64_t r = 0; r < depth && reads.size() < n; ++r)
            reads.push_back(pack(cell, with_error(rng, umi, kUmiLength), with_error(rng, ab_umi, kAbUmiLength)));
    }
    std::sort(reads.begin(), reads.end());
}

}  // namespace

void write_valid_read_table(const ValidReadTableSpec& spec, const std::string& path) {
    Random rng{spec.seed};
    // Cell indices and their order as text.
    std::vector<std::string> cell_texts;
    // Draws spec.cells labels, then removes duplicates, so the table may have fewer cells. Labels
    // are sorted as text, so "10" comes before "9".
    for (std::uint32_t c = 0; c < spec.cells; ++c) cell_texts.push_back(std::to_string(1 + rng.below(884736)));
    std::sort(cell_texts.begin(), cell_texts.end());
    cell_texts.erase(std::unique(cell_texts.begin(), cell_texts.end()), cell_texts.end());

    // Genes "G00000".."G19999" hold Zipf-like shares in shuffled ranks; the epitags share the
    // epitag reads evenly.
    std::vector<double> share(spec.genes);
    double total = 0;
    // total is the harmonic sum, about 10.48 for 20,000 genes, so the top share gets roughly
    // 18,000,000 / 10.48 ≈ 1.72 million reads.
    for (std::uint32_t g = 0; g < spec.genes; ++g) total += share[g] = 1.0 / (g + 1);
    // Shuffles the shares so the largest ones land on random genes; total is unchanged.
    for (std::uint32_t g = spec.genes; g > 1; --g) std::swap(share[g - 1], share[rng.below(g)]);
    const std::uint64_t gene_reads = spec.reads - spec.epitag_reads;

    TableWriter table(path);
    std::vector<std::uint64_t> reads;
    const std::uint64_t cells = cell_texts.size();
    // With the defaults, 20,000 / 21 = 952: epitags follow g = 951, 1903 and so on, and the 20th
    // follows g = 19039.
    const std::uint32_t epitag_every = spec.genes / (spec.epitags + 1);
    for (std::uint32_t g = 0; g < spec.genes; ++g) {
        char name[32];
        std::snprintf(name, sizeof(name), "G%05u", g);
        // Every gene gets at least one read; truncation can leave the sum slightly below
        // gene_reads.
        const auto n = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(gene_reads * share[g] / total));
        gene_reads_of(rng, n, cells, reads);
        table.gene(reads, name, false, cell_texts);
        // Epitags sort among the genes, as antibody names do: "G01000_AB|pAbO" after "G01000".
        if (spec.epitags > 0 && epitag_every > 0 && (g + 1) % epitag_every == 0 &&
            (g + 1) / epitag_every <= spec.epitags) {
            // With the defaults, 2,000,000 / 20 = 100,000 reads per epitag.
            epitag_reads_of(rng, spec.epitag_reads / spec.epitags, cells, reads);
            table.gene(reads, std::string(name) + "_AB|pAbO", true, cell_texts);
        }
    }
    // Closes explicitly so that a failing gzclose throws, which the destructor would not do.
    table.close();
}

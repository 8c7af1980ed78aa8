/*
 * Generates a simulated multi-modality run directory on disk together with the parsed result
 * ("truth") that a reader of that directory is expected to produce. simulateContainerRun builds a
 * Generator that draws from one SimRandom seeded by the spec. It writes zip archives of
 * gzip-compressed Matrix Market members, gzip and plain tables, and JSON, GTF and PFM side files,
 * and records each file under a command-line option in run_.arguments. Matrix holds the truth
 * entries of each count matrix and renders them as shuffled, transposed lines. finish then
 * assembles the truth as nested Value dictionaries from the same in-memory state. The make steps
 * must run in the order run() uses, since later steps read cells, feature names and matrices
 * filled earlier, and each random draw shifts every later one.
 */
#include "SimulateContainer.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>

#include "SimRandom.h"
#include "support/PyText.h"

namespace simulate {

namespace fs = std::filesystem;
using support::Dict;
using support::List;
using support::Value;

// Returns text compressed into a gzip stream at level 6 in a single deflate call; window bits of
// 16 + MAX_WBITS select the gzip wrapper instead of zlib's.
std::string gzipText(const std::string& text) {
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // The buffer is sized from deflateBound plus a margin so one Z_FINISH call can emit the whole
    // stream; if it cannot, deflate does not return Z_STREAM_END and the function throws.
    std::string out(deflateBound(&stream, text.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    // deflateEnd runs before the status check so the stream's memory is released on both outcomes.
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
    // total_out is the number of bytes actually produced; trimming drops the unused tail of the
    // buffer.
    out.resize(stream.total_out);
    return out;
}

// Writes a fresh zip at path, truncating any existing file, with one member per pair, each stored
// uncompressed. A later pair with the same name overwrites the earlier member. Any failure
// discards the archive and throws runtime_error.
void writeZipMembers(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) throw std::runtime_error("cannot create " + path.string());
    for (const auto& [name, bytes] : members) {
        // With freep set to 0 the source only points at the bytes, so they must stay alive until
        // zip_close, which is when libzip reads them; members is held by reference for the whole
        // call, which keeps them alive.
        zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        const zip_int64_t index = source ? zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) : -1;
        // Members are gzip already: they are stored as they are.
        if (index < 0 || zip_set_file_compression(archive, index, ZIP_CM_STORE, 0) < 0) {
            // A source that zip_file_add accepted belongs to the archive, so it is freed here only
            // when adding failed; zip_discard then drops the half-built archive.
            if (source && index < 0) zip_source_free(source);
            zip_discard(archive);
            throw std::runtime_error("cannot add " + name + " to " + path.string());
        }
    }
    // zip_close writes the file; on failure the handle is still open and has to be discarded.
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        throw std::runtime_error("cannot write " + path.string());
    }
}

void writeZipOfGzipMembers(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
    std::vector<std::pair<std::string, std::string>> packed;
    for (const auto& [name, text] : members) packed.emplace_back(name, gzipText(text));
    writeZipMembers(path, packed);
}

namespace {

// The ATAC metrics document and what the container holds of it: a key holding '/' becomes a path
// of nested maps.
constexpr const char* kAtacMetrics =
    R"({"Library": "L1", "Cells": 9, "Fractions": {"TSS": 0.25}, "Reads/Cell": 120, "Reads/Bead": 1.5})";
// Expected stored form of kAtacMetrics: "Reads/Cell" and "Reads/Bead" fold into one "Reads" map
// and the other keys are unchanged; peaksModality puts it in the truth as Pipeline_Metrics.
constexpr const char* kAtacMetricsStored =
    R"({"Library": "L1", "Cells": 9, "Fractions": {"TSS": 0.25}, "Reads": {"Cell": 120, "Bead": 1.5}})";

// Binary mode keeps "\r" and "\n" bytes exactly as given, which the carriage-return and CRLF cases
// in the generated files rely on. The stream state is checked after writing, so a failed open or
// write throws.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Truth form of one table column: a map holding its dtype name and its list of values.
Value column(const std::string& dtype, List values) {
    return Value(Dict{{"dtype", dtype}, {"values", std::move(values)}});
}

// Wraps each element in a Value, keeping their order.
template <typename T>
List listOf(const std::vector<T>& values) {
    List out;
    for (const T& v : values) out.push_back(Value(v));
    return out;
}

// One nonzero matrix entry; randomMatrix draws every value from 1 upward, so value is always
// positive.
struct Entry {
    uint32_t row, col;  // cell, feature (0-based)
    double value;
};

// A cells x features matrix with its truth entries and its Matrix Market text (features x cells,
// entries in shuffled order, one entry split into two duplicates).
struct Matrix {
    uint32_t cells = 0, features = 0;
    std::vector<Entry> entries;  // sorted by cell, then feature

    // Renders the entries as Matrix Market text. Lines are shuffled and transposed to feature,
    // then cell, with 1-based indices, and the header gives features, cells and the written line
    // count. For the integer field, if the second shuffled entry holds 2 or more, it is written as
    // two lines at the same position holding 1 and value - 1, so a reader must sum duplicates.
    // Example: (0,0,5),(1,2,3) shuffled to (1,2,3),(0,0,5) gives header "features cells 3" and
    // lines "3 2 3", "1 1 1", "1 1 4".
    std::string mtx(SimRandom& random, const std::string& field) const {
        std::vector<Entry> lines = entries;
        // Fisher–Yates shuffle: position i-1 swaps with a draw between 0 and i-1.
        for (size_t i = lines.size(); i > 1; --i) std::swap(lines[i - 1], lines[random.between(0, i - 1)]);
        std::vector<Entry> written;
        for (const Entry& e : lines) {
            // written.size() == 1 holds only while the second line is handled, so at most one
            // entry is split; if that entry holds 1, nothing is split.
            if (field == "integer" && e.value >= 2 && written.size() == 1) {
                written.push_back({e.row, e.col, 1});
                written.push_back({e.row, e.col, e.value - 1});
            } else {
                written.push_back(e);
            }
        }
        // The "%metadata_json" line is a comment line a reader has to skip; the count includes the
        // extra line a split adds.
        std::string text = "%%MatrixMarket matrix coordinate " + field + " general\n%metadata_json: {}\n" +
                           std::to_string(features) + " " + std::to_string(cells) + " " +
                           std::to_string(written.size()) + "\n";
        // Integer values print as whole numbers; real values go through repr_real.
        for (const Entry& e : written)
            text += std::to_string(e.col + 1) + " " + std::to_string(e.row + 1) + " " +
                    (field == "integer" ? std::to_string(static_cast<int64_t>(e.value)) : support::repr_real(e.value)) +
                    "\n";
        return text;
    }

    // Truth of the columns `picked` (in that order).
    Value truth(const std::vector<uint32_t>& picked, const std::string& dtype) const {
        // Maps each original column index to its position in picked, so the truth is expressed in
        // the modality's own column order.
        std::map<uint32_t, uint32_t> position;
        for (uint32_t i = 0; i < picked.size(); ++i) position[picked[i]] = i;
        List out;
        std::vector<std::tuple<uint32_t, uint32_t, double>> kept;
        // Entries in columns that were not picked are dropped.
        for (const Entry& e : entries)
            if (position.count(e.col)) kept.emplace_back(e.row, position[e.col], e.value);
        // Sorting the (row, new column, value) tuples gives row-major order in the new numbering
        // whatever order picked has. Example: picked {2, 0} turns an entry in column 2 into column
        // 0 and one in column 0 into column 1.
        std::sort(kept.begin(), kept.end());
        for (const auto& [r, c, v] : kept)
            out.push_back(Value(List{Value(static_cast<int64_t>(r)), Value(static_cast<int64_t>(c)), Value(v)}));
        return Value(Dict{{"dtype", dtype}, {"entries", std::move(out)}});
    }
};

// Builds a cells x features matrix in which each position is present with probability 0.5. It is
// filled cell by cell, then feature by feature, so entries stay in the sorted order Matrix
// expects. Integer values run from 1 to 60. Real values run from 0.125 to 5 in steps of 0.125,
// which binary floating point holds exactly.
Matrix randomMatrix(SimRandom& random, uint32_t cells, uint32_t features, bool real) {
    Matrix m{cells, features, {}};
    for (uint32_t c = 0; c < cells; ++c)
        for (uint32_t f = 0; f < features; ++f)
            if (random.chance(0.5))
                m.entries.push_back(
                    {c, f, real ? static_cast<double>(random.between(1, 40)) / 8 : double(random.between(1, 60))});
    return m;
}

// Returns 0, 1, ..., n-1, used as the identity column order for truth.
std::vector<uint32_t> iota(uint32_t n) {
    std::vector<uint32_t> v(n);
    std::iota(v.begin(), v.end(), 0);
    return v;
}

// Returns a Fisher–Yates shuffled copy; the shuffle makes one draw per element after the first.
template <typename T>
std::vector<T> shuffled(std::vector<T> values, SimRandom& random) {
    for (size_t i = values.size(); i > 1; --i) std::swap(values[i - 1], values[random.between(0, i - 1)]);
    return values;
}

// Appends end after every value, the last one included, so the default gives one
// newline-terminated line per value.
std::string lines(const std::vector<std::string>& values, const std::string& end = "\n") {
    std::string text;
    for (const auto& v : values) text += v + end;
    return text;
}

// Facts about one cell that the per-cell tables carry.
struct CellFacts {
    // Drawn once per cell in makeCells; the tables and the truth read the same facts, so they
    // agree.
    std::string type, tag, sample, origin, chains;
    int64_t tagReads = 0;
    double aggregate = 0, tsne1 = 0, tsne2 = 0, umap1 = 0, umap2 = 0;
};

// Writes every input file of one run into dir_ and builds the matching truth from the state it
// keeps while writing.
class Generator {
public:
    // spec_ is held by reference, so spec must outlive the Generator. Seeding random_ from
    // spec.seed makes every name, value and line order the same for the same spec.
    Generator(const ContainerSpec& spec, const fs::path& dir) : spec_(spec), dir_(dir), random_(spec.seed) {}

    // makeCells fills the cell names and facts that every later step reads, and the modality
    // writers fill the feature names and matrices that makeCellTables and finish use. run_ is
    // moved out at the end.
    ContainerRun run() {
        fs::create_directories(dir_);
        run_.dir = dir_;
        run_.runName = "SimRun";
        makeCells();
        if (spec_.rna) makeMendix();
        if (spec_.atac) makeAtac();
        makeCellTables();
        makeRunFiles();
        finish();
        return std::move(run_);
    }

private:
    fs::path file(const std::string& name) const { return dir_ / name; }
    // Appends an option and its value as two consecutive arguments.
    void option(const std::string& name, const std::string& value) {
        run_.arguments.push_back(name);
        run_.arguments.push_back(value);
    }

    void makeCells() {
        std::set<std::string> used;
        // Draws numbers from 100 to 999999 until one is unused, so RNA, ATAC and extra cell names
        // never collide except where a name is shared on purpose below.
        auto fresh = [&] {
            while (true) {
                std::string name = std::to_string(random_.between(100, 999999));
                if (used.insert(name).second) return name;
            }
        };
        if (spec_.rna)
            for (uint32_t i = 0; i < spec_.cells; ++i) rnaCells_.push_back(fresh());
        // When RNA is also simulated, the first three ATAC cells reuse RNA cell names (fewer if
        // there are fewer RNA cells), so the two modalities overlap in those cells; the rest are
        // fresh.
        if (spec_.atac)
            for (uint32_t i = 0; i < spec_.atacCells; ++i)
                atacCells_.push_back(spec_.rna && i < 3 && i < rnaCells_.size() ? rnaCells_[i] : fresh());
        // allCells_ holds the RNA cells in order, then the ATAC cells not already listed, with no
        // duplicates.
        std::vector<std::string> all = rnaCells_;
        for (const auto& c : atacCells_)
            if (std::find(all.begin(), all.end(), c) == all.end()) all.push_back(c);
        // Two cells belonging to no modality: they get no facts, so the tables list them with
        // factsOf defaults and no modality in the truth includes them.
        for (uint32_t i = 0; i < 2; ++i) extraCells_.push_back(fresh());
        allCells_ = all;
        const char* types[] = {"T_cell", "B_cell", "Monocyte"};
        // Facts are drawn in allCells_ order. Aggregate runs from 0 to 25 in steps of 0.25, tSNE
        // from -60 to 65 in steps of 1/16, and UMAP from 0 to 62.5 in steps of 1/32.
        for (const auto& c : allCells_) {
            CellFacts f;
            f.type = types[random_.between(0, 2)];
            f.tag = "SampleTag0" + std::to_string(random_.between(1, 3));
            f.sample = "Sample" + std::to_string(random_.between(1, 2));
            f.origin = random_.chance(0.5) ? "mRNA" : "Protein";
            f.chains = random_.chance(0.5) ? "TRA;TRB" : "";
            f.tagReads = static_cast<int64_t>(random_.between(0, 500));
            f.aggregate = static_cast<double>(random_.between(0, 100)) / 4;
            f.tsne1 = static_cast<double>(random_.between(0, 2000)) / 16 - 60;
            f.tsne2 = static_cast<double>(random_.between(0, 2000)) / 16 - 60;
            f.umap1 = static_cast<double>(random_.between(0, 2000)) / 32;
            f.umap2 = static_cast<double>(random_.between(0, 2000)) / 32;
            facts_[c] = f;
        }
    }

    // Writes the RNA and protein archive, with one matrix row per RNA cell. Every feature gets the
    // id "ID_" + name and the same "Gene Expression" type, so only the "pAbO" suffix tells finish
    // which features belong to the protein modality.
    void makeMendix() {
        // Gene names and "pAbO" target names, interleaved.
        std::vector<std::string> names;
        for (uint32_t g = 0; g < spec_.genes; ++g) names.push_back("Gene" + std::to_string(g + 1));
        for (uint32_t e = 0; e < spec_.epitags; ++e) names.push_back("CD" + std::to_string(e + 2) + "pAbO");
        // The shuffled order is both the matrix column order and the Bioproduct_Stats row order;
        // truth indices refer back to it.
        featureNames_ = shuffled(names, random_);
        std::vector<std::string> featureLines;
        for (const auto& n : featureNames_) {
            featureIds_.push_back("ID_" + n);
            featureLines.push_back("ID_" + n + "\t" + n + "\tGene Expression");
        }
        mendix_ = randomMatrix(random_, spec_.cells, static_cast<uint32_t>(featureNames_.size()), false);
        std::vector<std::string> barcodes = rnaCells_;
        // Needs at least one RNA cell; rnaCells_ keeps the plain name, which is what the truth
        // uses.
        barcodes[0] += " \r";  // blanks and a carriage return are stripped
        run_.mendixArchive = file("SimRun_Mendix_MolsPerCell_MEX.zip");
        writeZipOfGzipMembers(run_.mendixArchive, {{"matrix.mtx.gz", mendix_.mtx(random_, "integer")},
                                                   {"barcodes.tsv.gz", lines(barcodes)},
                                                   {"features.tsv.gz", lines(featureLines)}});
        // A second molecules-per-cell table of another kind is passed over.
        writeText(file("SimRun_Adjusted_MolsPerCell.csv"), "x\n");
        // The decoy table is listed before the archive in one comma-separated value.
        option("--data-tables", file("SimRun_Adjusted_MolsPerCell.csv").string() + "," + run_.mendixArchive.string());
    }

    // Writes three cells x features archives (peaks, gene activity, motifs) that share one barcode
    // list, then a peak-by-motif archive and the peak side files.
    void makeAtac() {
        // Peak p is named chr1-(1000+500p)-(1300+500p); for example p = 1 gives chr1-1500-1800.
        for (uint32_t p = 0; p < spec_.peaks; ++p)
            peakNames_.push_back("chr1-" + std::to_string(1000 + 500 * p) + "-" + std::to_string(1300 + 500 * p));
        peaks_ = randomMatrix(random_, spec_.atacCells, spec_.peaks, false);
        run_.peaksArchive = file("SimRun_ATAC_Cell_by_Peak_MEX.zip");
        std::vector<std::string> peakLines;
        for (const auto& p : peakNames_) peakLines.push_back(p + "\t" + p);
        // The peak and activity matrices are integer and the motif matrix is real. All three
        // archives use the same member names, so only the archive name tells them apart.
        writeZipOfGzipMembers(run_.peaksArchive, {{"atac-matrix.mtx.gz", peaks_.mtx(random_, "integer")},
                                                  {"atac-barcodes.tsv.gz", lines(atacCells_)},
                                                  {"atac-features.tsv.gz", lines(peakLines)}});
        std::vector<std::string> activityLines;
        for (uint32_t g = 0; g < spec_.activityGenes; ++g) {
            activityIds_.push_back("ENSG" + std::to_string(100 + g));
            activityNames_.push_back("Act" + std::to_string(g + 1));
            activityLines.push_back(activityIds_.back() + "\t" + activityNames_.back());
        }
        activity_ = randomMatrix(random_, spec_.atacCells, spec_.activityGenes, false);
        writeZipOfGzipMembers(file("SimRun_ATAC_Cell_by_Gene_Activity_MEX.zip"),
                              {{"atac-matrix.mtx.gz", activity_.mtx(random_, "integer")},
                               {"atac-barcodes.tsv.gz", lines(atacCells_)},
                               {"atac-features.tsv.gz", lines(activityLines)}});
        std::vector<std::string> motifLines;
        const char* tfs[] = {"SOX2", "CTCF", "GATA1", "FOXA1", "JUN", "NFKB1"};
        // Motif ids are "MA0" + (100+m) + ".1", so m = 0 gives MA0100.1; the transcription factor
        // names cycle through the six in tfs.
        for (uint32_t m = 0; m < spec_.motifs; ++m) {
            motifIds_.push_back("MA0" + std::to_string(100 + m) + ".1");
            motifTfs_.push_back(tfs[m % 6]);
            motifLines.push_back(motifIds_.back() + "\t" + motifTfs_.back());
        }
        motifs_ = randomMatrix(random_, spec_.atacCells, spec_.motifs, true);
        writeZipOfGzipMembers(file("SimRun_ATAC_Cell_by_Motif_MEX.zip"),
                              {{"atac-matrix.mtx.gz", motifs_.mtx(random_, "real")},
                               {"atac-barcodes.tsv.gz", lines(atacCells_)},
                               {"atac-features.tsv.gz", lines(motifLines)}});
        // Peak by motif: the modality's peaks in another order plus two peaks it lacks.
        std::vector<std::string> listed = shuffled(peakNames_, random_);
        // Two peaks that are not in peakNames_; their matrix lines have no place in the truth.
        listed.push_back("chrX-1-100");
        listed.push_back("chrX-200-300");
        // Truth for peak by motif, indexed [peak in peakNames_ order][motif], and zero wherever no
        // line is written.
        peakByMotif_.assign(spec_.peaks, std::vector<uint32_t>(spec_.motifs, 0));
        std::string mtx;
        size_t count = 0;
        // Each listed peak and motif pair gets a line with probability 0.4 and a value from 1 to
        // 255, which fits the uint8 truth dtype.
        for (uint32_t r = 0; r < listed.size(); ++r)
            for (uint32_t m = 0; m < spec_.motifs; ++m)
                if (random_.chance(0.4)) {
                    const auto value = static_cast<uint32_t>(random_.between(1, 255));
                    // Maps the shuffled row back to its position in peakNames_. For the two chrX
                    // peaks the search returns size() and the truth is left alone, but their lines
                    // are still written.
                    const auto at = std::find(peakNames_.begin(), peakNames_.end(), listed[r]) - peakNames_.begin();
                    if (at < static_cast<long>(peakNames_.size())) peakByMotif_[at][m] = value;
                    // Row numbers follow the listed (shuffled) order, so a reader must use the
                    // peaks member to place each row.
                    mtx += std::to_string(r + 1) + " " + std::to_string(m + 1) + " " + std::to_string(value) + "\n";
                    ++count;
                }
        // This header has no "%metadata_json" line; the count is only known after the loop, so the
        // header is prepended.
        mtx = "%%MatrixMarket matrix coordinate integer general\n" + std::to_string(listed.size()) + " " +
              std::to_string(spec_.motifs) + " " + std::to_string(count) + "\n" + mtx;
        std::vector<std::string> motifColumnNames;
        // Motif columns are named id.tf. The motifs member writes each with a trailing space
        // before its newline, while motifColumnNames_ keeps them bare for the truth.
        for (uint32_t m = 0; m < spec_.motifs; ++m) motifColumnNames.push_back(motifIds_[m] + "." + motifTfs_[m]);
        run_.peakByMotifArchive = file("SimRun_ATAC_Peak_by_Motif_MEX.zip");
        writeZipOfGzipMembers(run_.peakByMotifArchive, {{"peak-motif-matrix.mtx.gz", mtx},
                                                        {"peak-motif-peaks.tsv.gz", lines(listed)},
                                                        {"peak-motif-motifs.tsv.gz", lines(motifColumnNames, " \n")}});
        motifColumnNames_ = motifColumnNames;
        // All four archives go in one comma-separated value, with the motif archive first and the
        // peak archive second, so their position in the list does not follow their kind.
        option("--atac-cell-by-peak",
               file("SimRun_ATAC_Cell_by_Motif_MEX.zip").string() + "," + run_.peaksArchive.string() + "," +
                   file("SimRun_ATAC_Cell_by_Gene_Activity_MEX.zip").string() + "," + run_.peakByMotifArchive.string());
        makePeakFiles();
    }

    // Writes the peak-level side files. It needs at least one motif and one peak for the modulo
    // below, and at least three peaks for the annotation rows.
    void makePeakFiles() {
        // Motif positions: a few hits of the motifs in the peaks.
        std::string positions = "chrom\tstart\tend\tmotif_name\tpeak\tscore\tstrand\n";
        for (uint32_t i = 0; i < 4; ++i) {
            // Hit i uses motif i mod motifs and peak 3i mod peaks. Example with 3 motifs and 5
            // peaks: i = 1 gives motif 1 and peak 3, start 1000+1500+10 = 2510, end 2520, score
            // 1.5 and strand -1.
            const uint32_t m = i % spec_.motifs, p = (i * 3) % spec_.peaks;
            const std::string name = motifTfs_[m] + "(" + motifIds_[m] + ")";
            // The third hit (i = 2) has an empty score, and odd hits are on strand -1.
            positions += "chr1\t" + std::to_string(1000 + 500 * p + 10 * i) + "\t" +
                         std::to_string(1010 + 500 * p + 10 * i) + "\t" + name + "\t" + peakNames_[p] + "\t" +
                         (i == 2 ? "" : support::repr_real(1.5 * i)) + "\t" + (i % 2 ? "-1" : "1") + "\n";
            // Records (motif, peak, i) so motifModality rebuilds the same rows.
            hits_.push_back({m, p, i});
        }
        writeText(file("motif_positions.tsv"), positions);
        // Both a plain and a gzip copy are written; only the gzip copy is passed as the option.
        gzipTo(file("motif_positions.tsv.gz"), positions);
        option("--atac-motif-positions", file("motif_positions.tsv.gz").string());
        // Peak annotation: a ";"-list on the first peak, no nearby gene for the third.
        writeText(file("peak_annotation.tsv"), "peak\tgene\tdistance\tpeak_type\n" + peakNames_[0] +
                                                   "\tGene1;Gene2\t-120;3400\tpromoter;distal\n" + peakNames_[1] +
                                                   "\tGene3\t0\tpromoter\n" + peakNames_[2] + "\t\t\tdistal\n");
        option("--peak_annotation", file("peak_annotation.tsv").string());
        // Peak sequences: the first peak missing, an extra one, another order.
        std::string seq = "Peak,Peak_seq,GC\n";
        // p-- > 1 tests before it decrements, so the body sees p from size-1 down to 1. Peak 0
        // gets no sequence and the others come in reverse order, each "ACGT" followed by p G's.
        for (size_t p = peakNames_.size(); p-- > 1;) seq += peakNames_[p] + ",ACGT" + std::string(p, 'G') + ",0.5\n";
        seq += "chrX-1-100,AAAA,0.1\n";
        gzipTo(file("peak_seq.csv.gz"), seq);
        option("--atac-peak-seq", file("peak_seq.csv.gz").string());
        std::string background = "Peak,bg1,bg2,bg3\n";
        // bg1 is p, bg2 is (p+3) mod the peak count, and bg3 is 4294967295 - p, at the top of the
        // uint32 range, which matches the uint32 truth in peaksModality.
        for (size_t p = 0; p < peakNames_.size(); ++p)
            background += peakNames_[p] + "," + std::to_string(p) + "," + std::to_string((p + 3) % peakNames_.size()) +
                          "," + std::to_string(4294967295U - p) + "\n";
        run_.backgroundPeaks = file("background_peaks.csv.gz");
        gzipTo(run_.backgroundPeaks, background);
        option("--atac-background-peaks", run_.backgroundPeaks.string());
        // A decoy CSV is listed before the JSON file in --atac-metrics.
        writeText(file("atac_metrics.csv"), "a,b\n");
        writeText(file("atac_metrics.json"), kAtacMetrics);
        option("--atac-metrics", file("atac_metrics.csv").string() + "," + file("atac_metrics.json").string());
        writeText(file("sim.gtf"), gtf());
        option("--gtf", file("sim.gtf").string());
        // The contig names hold '*', ':' and a space; finish expects them escaped in the truth.
        writeText(file("genome_contig_lengths.json"), R"({"chr1": 50000, "HLA-A*01:01": 3000, "chr 1": 7})");
        option("--genome-contig-lengths", file("genome_contig_lengths.json").string());
        // The first line ends in "\r\n" and the last has no newline; finish expects "\n" line ends
        // and a bare last line.
        writeText(file("motifs.pfm"), ">MA0100.1 SOX2\r\nA [ 1 2 ]\nC [ 3 4 ]");
        option("--pfm-file", file("motifs.pfm").string());
    }

    // In this GTF, chr2 comes before chr1, G1 has the overlapping exons 101-200 and 180-300, there
    // are UTRs of three feature kinds, and G3 lacks both gene_name and transcript_id. The frames
    // in finish show 0-based starts (101 becomes 100), chr1 before chr2, the exons merged into
    // 100-300, and G3 named by its gene_id.
    static std::string gtf() {
        return "#!genome-build sim\n"
               "chr2\tsim\tgene\t5001\t6000\t.\t-\t.\tgene_id \"G2\"; gene_name \"Beta\";\n"
               "chr2\tsim\tfive_prime_utr\t5900\t6000\t.\t-\t.\tgene_id \"G2\"; gene_name \"Beta\";\n"
               "chr2\tsim\tthree_prime_utr\t5001\t5050\t.\t-\t.\tgene_id \"G2\"; gene_name \"Beta\";\n"
               "chr1\tsim\tgene\t101\t900\t.\t+\t.\tgene_id \"G1\"; gene_name \"Alpha\";\n"
               "chr1\tsim\ttranscript\t101\t900\t.\t+\t.\tgene_id \"G1\"; transcript_id \"T1\"; gene_name \"Alpha\";\n"
               "chr1\tsim\texon\t101\t200\t.\t+\t.\tgene_id \"G1\"; transcript_id \"T1\"; gene_name \"Alpha\";\n"
               "chr1\tsim\texon\t180\t300\t.\t+\t.\tgene_id \"G1\"; transcript_id \"T1\"; gene_name \"Alpha\";\n"
               "chr1\tsim\texon\t701\t900\t.\t+\t.\tgene_id \"G1\"; transcript_id \"T1\"; gene_name \"Alpha\";\n"
               "chr1\tsim\tUTR\t101\t150\t.\t+\t.\tgene_id \"G1\"; transcript_id \"T1\"; gene_name \"Alpha\";\n"
               "chr1\tsim\tgene\t2001\t2500\t.\t+\t.\tgene_id \"G3\";\n"
               "chr1\tsim\ttranscript\t2001\t2500\t.\t+\t.\tgene_id \"G3\";\n";
    }

    // Writes gzip-compressed text to path.
    void gzipTo(const fs::path& path, const std::string& text) { writeText(path, gzipText(text)); }

    // Per-cell tables list every cell of the run, shuffled, plus extra cells.
    std::vector<std::string> tableCells() {
        std::vector<std::string> cells = allCells_;
        cells.insert(cells.end(), extraCells_.begin(), extraCells_.end());
        return shuffled(cells, random_);
    }

    // Cells without drawn facts, which are the two extra cells, get fixed defaults; the result is
    // a copy.
    CellFacts factsOf(const std::string& cell) {
        auto found = facts_.find(cell);
        return found == facts_.end() ? CellFacts{"Other", "Multiplet", "None", "mRNA", "", 1, 0, 0, 0, 0, 0}
                                     : found->second;
    }

    // Writes the per-cell CSVs in the one shuffled cell order from a single tableCells call and
    // registers each as an option.
    void makeCellTables() {
        std::string type = "Cell_Index,Cell_Type_Experimental\n",
                    calls = "##Sample tags\n#comment\nCell_Index,Sample_Tag,Sample_Name\n",
                    reads = "Cell_Index,Reads\n", origin = "Cell_Index,Putative_cell_origin\n",
                    aggregates = "Cell_Index,Aggregate\n",
                    vdj = "Cell_Index,TCR_Paired_Chains,Cell_Type_Experimental\n", tsne = "Cell_Index,tSNE_1,tSNE_2\n",
                    umap = "Cell_Index,UMAP_1,UMAP_2\n";
        for (const auto& cell : tableCells()) {
            const CellFacts f = factsOf(cell);
            type += cell + "," + f.type + "\n";
            // Lines starting with "##" and "#" come before the header, and each Sample_Name
            // carries a trailing "#note" that the truth does not include.
            calls += cell + "," + f.tag + "," + f.sample + "#note\n";
            reads += cell + "," + std::to_string(f.tagReads) + "\n";
            origin += cell + "," + f.origin + "\n";
            aggregates += cell + "," + support::repr_real(f.aggregate) + "\n";
            // This table's Cell_Type_Experimental column always holds "Ignored", while the truth
            // takes the cell type from the cell-type table.
            vdj += cell + "," + f.chains + ",Ignored\n";
            tsne += cell + "," + support::repr_real(f.tsne1) + "," + support::repr_real(f.tsne2) + "\n";
            umap += cell + "," + support::repr_real(f.umap1) + "," + support::repr_real(f.umap2) + "\n";
        }
        run_.cellType = file("SimRun_Cell_Type_Experimental.csv");
        writeText(run_.cellType, type);
        option("--cell-type-experimental", run_.cellType.string());
        writeText(file("SimRun_Sample_Tag_Calls.csv"), calls);
        option("--sample-tag-calls", file("SimRun_Sample_Tag_Calls.csv").string());
        writeText(file("SimRun_Sample_Tag_ReadsPerCell.csv"), reads);
        // A decoy file is listed before the reads table in --sample-tag-files.
        writeText(file("SimRun_Sample_Tag1.csv"), "x\n");
        option("--sample-tag-files",
               file("SimRun_Sample_Tag1.csv").string() + "," + file("SimRun_Sample_Tag_ReadsPerCell.csv").string());
        writeText(file("SimRun_Putative_Cells_Origin.csv"), origin);
        option("--putative-cells-origin", file("SimRun_Putative_Cells_Origin.csv").string());
        writeText(file("SimRun_Protein_Aggregates_Experimental.csv"), aggregates);
        option("--protein-aggregates-experimental", file("SimRun_Protein_Aggregates_Experimental.csv").string());
        writeText(file("SimRun_VDJ_perCell.csv"), vdj);
        option("--vdj-per-cell", file("SimRun_VDJ_perCell.csv").string());
        writeText(file("SimRun_tSNE_coordinates.csv"), tsne);
        writeText(file("SimRun_UMAP_coordinates.csv"), umap);
        // UMAP is listed before tSNE.
        option("--coordinates-file-list",
               file("SimRun_UMAP_coordinates.csv").string() + "," + file("SimRun_tSNE_coordinates.csv").string());
        if (spec_.rna) {
            // Stats rows follow featureNames_ order, so row i holds Raw_Reads 10i, Adjusted_Reads
            // 5i, Raw_Molecules i, Adjusted_Molecules i+1, Pct 0.25i and Depth "x"+i.
            // mendixModality recomputes these from the same index. Extra1 and Extra2 do not appear
            // in the truth.
            std::string stats =
                "#stats\nBioproduct,Raw_Reads,Adjusted_Reads,Raw_Molecules,Adjusted_Molecules,Pct,Depth,"
                "Extra1,Extra2\n";
            for (size_t i = 0; i < featureNames_.size(); ++i)
                stats += featureNames_[i] + "," + std::to_string(10 * i) + "," + std::to_string(5 * i) + "," +
                         std::to_string(i) + "," + std::to_string(i + 1) + "," + support::repr_real(0.25 * i) + ",x" +
                         std::to_string(i) + ",7,8\n";
            writeText(file("SimRun_Bioproduct_Stats.csv"), stats);
            option("--bioproduct-stats", file("SimRun_Bioproduct_Stats.csv").string());
        }
        // Each section is a "#Title#" line followed by a table. In the truth a Library column
        // becomes the index, a table without one gets the positional labels "0" and "1", and the
        // "#Cells#" table has a header and no rows.
        writeText(file("SimRun_Metrics_Summary.csv"),
                  "##Bead run summary\n##Run,SimRun\n#Sequencing Quality#\nTotal_Reads,Pct_Q30,Library\n1000,91.5,L1\n"
                  "2000,88.25,L2\n\n#Sample_Tags#\nSample_Tag,Reads\nST1,5\nST2,6\n\n#Cells#\nCount,Library\n\n"
                  "#Per Cell/Bead#\nReads,Library\n40,L1\n\n#Cells/Beads#\nRatio,Library\n0.5,L1\n\n");
        option("--metrics-summary", file("SimRun_Metrics_Summary.csv").string());
    }

    // In the truth built by finish, the Reference_Archive file object and the Epitag_Reference
    // entries reduce to their basenames, and the null Supplemental_Reference is absent.
    void makeRunFiles() {
        writeText(
            file("run_metadata.json"),
            R"({"Run_Base_Name": "SimRun", "Reference_Archive": {"class": "File", "basename": "ref.tar.gz", "location": "/x/ref.tar.gz"}, )"
            R"("Epitag_Reference": [{"basename": "ab1.fasta"}, {"basename": "ab2.fasta"}], "Supplemental_Reference": null, )"
            R"("Targeted_Reference": [], "Cell_Calling": {"Threshold": 1.5, "Flags": [true, false]}, "Assay": "WTA"})");
        option("--run-metadata", file("run_metadata.json").string());
    }

    // ---- truth ----
    Value frameColumns(const std::vector<std::pair<std::string, Value>>& columns) {
        // Builds a map from column name to column, in the given order.
        Dict out;
        for (const auto& [name, value] : columns) out.set(name, value);
        return Value(std::move(out));
    }

    // peaks selects the shorter ATAC column set, which leaves out origin, aggregate and chains.
    Value cellColumns(const std::vector<std::string>& cells, bool peaks) {
        List type, tag, sample, reads, origin, aggregates, chains;
        for (const auto& c : cells) {
            const CellFacts f = factsOf(c);
            type.push_back(f.type);
            tag.push_back(f.tag);
            sample.push_back(f.sample);
            reads.push_back(f.tagReads);
            origin.push_back(f.origin);
            aggregates.push_back(f.aggregate);
            chains.push_back(f.chains);
        }
        std::vector<std::pair<std::string, Value>> columns = {{"Cell_Type_Experimental", column("object", type)},
                                                              {"Sample_Tag", column("object", tag)},
                                                              {"Sample_Name", column("object", sample)},
                                                              {"Reads", column("int64", reads)}};
        if (!peaks) {
            columns.emplace_back("Putative_cell_origin", column("object", origin));
            columns.emplace_back("Aggregate", column("float64", aggregates));
            columns.emplace_back("TCR_Paired_Chains", column("object", chains));
        }
        return frameColumns(columns);
    }

    // One [x, y] row per cell, taken from its drawn tSNE or UMAP facts.
    Value coordinates(const std::vector<std::string>& cells, bool tsne) {
        List rows;
        for (const auto& c : cells) {
            const CellFacts f = factsOf(c);
            rows.push_back(Value(List{tsne ? f.tsne1 : f.umap1, tsne ? f.tsne2 : f.umap2}));
        }
        return Value(Dict{{"dtype", "float64"}, {"values", rows}});
    }

    // Truth for the RNA or protein modality holding the features at the picked indices, in that
    // order, over all RNA cells.
    Value mendixModality(const std::vector<uint32_t>& picked) {
        List names, ids, raw, rsec, pct, depth;
        for (uint32_t f : picked) {
            names.push_back(featureNames_[f]);
            ids.push_back(featureIds_[f]);
            // Same formulas as the Bioproduct_Stats rows, keyed by the feature's index f in
            // featureNames_.
            raw.push_back(static_cast<int64_t>(10 * f));
            pct.push_back(0.25 * f);
            depth.push_back("x" + std::to_string(f));
        }
        // Sequencing_Quality is indexed by Library, Sample_Tags has no Library column and gets
        // positional labels, and "Cells" has an empty index.
        Dict metrics{
            {"Sequencing_Quality",
             Value(Dict{{"index", List{"L1", "L2"}},
                        {"columns", frameColumns({{"Total_Reads", column("int64", {1000, 2000})},
                                                  {"Pct_Q30", column("float64", {91.5, 88.25})}})}})},
            {"Sample_Tags", Value(Dict{{"index", List{"0", "1"}},
                                       {"columns", frameColumns({{"Sample_Tag", column("object", {"ST1", "ST2"})},
                                                                 {"Reads", column("int64", {5, 6})}})}})},
            {"Cells", Value(Dict{{"index", List{}}})},
            // A title holding '/' is a path of nested maps; where "Cells" is already a table, the
            // title is kept whole with its '/' escaped.
            {"Per_Cell",
             Value(Dict{{"Bead", Value(Dict{{"index", List{"L1"}},
                                            {"columns", frameColumns({{"Reads", column("int64", {40})}})}})}})},
            {"Cells%2FBeads",
             Value(Dict{{"index", List{"L1"}}, {"columns", frameColumns({{"Ratio", column("float64", {0.5})}})}})}};
        // var holds five columns, while var_columns names the stats columns in file order,
        // including ones var does not carry.
        return Value(Dict{
            {"shape", List{static_cast<int64_t>(rnaCells_.size()), static_cast<int64_t>(picked.size())}},
            {"obs_names", Value(rnaCells_)},
            {"var_names", names},
            {"X", mendix_.truth(picked, "uint32")},
            {"obs", cellColumns(rnaCells_, false)},
            {"var", frameColumns({{"gene_id", column("object", ids)},
                                  {"gene_name", column("object", names)},
                                  {"Raw_Reads", column("int64", raw)},
                                  {"Pct", column("float64", pct)},
                                  {"Depth", column("object", depth)}})},
            {"var_columns", List{"gene_id", "gene_name", "Raw_Reads", "Adjusted_Reads", "Raw_Molecules",
                                 "Adjusted_Molecules", "Pct", "Depth"}},
            {"obsm", Value(Dict{{"X_tsne", coordinates(rnaCells_, true)}, {"X_umap", coordinates(rnaCells_, false)}})},
            {"uns", Value(Dict{{"Pipeline_Metrics", Value(metrics)}})},
        });
    }

    Value peaksModality() {
        List seq, pbm, bg;
        for (size_t p = 0; p < peakNames_.size(); ++p) {
            // Peak 0 has no sequence in the file, so its value is null.
            seq.push_back(p == 0 ? Value() : Value("ACGT" + std::string(p, 'G')));
            // emplace_back returns a reference to the new element, so the row list is filled in
            // place.
            List& row = pbm.emplace_back(List{}).as_list();
            for (uint32_t v : peakByMotif_[p]) row.emplace_back(static_cast<int64_t>(v));
            bg.push_back(List{static_cast<int64_t>(p), static_cast<int64_t>((p + 3) % peakNames_.size()),
                              static_cast<int64_t>(4294967295U - p)});
        }
        // The ";" list on the first peak expands into two rows for that peak, and the third peak's
        // empty gene and distance become null.
        Dict annotation{
            {"index", List{"0", "1", "2", "3"}},
            {"columns",
             frameColumns({{"peak", column("object", {peakNames_[0], peakNames_[0], peakNames_[1], peakNames_[2]})},
                           {"gene", column("category", {"Gene1", "Gene2", "Gene3", Value()})},
                           {"distance", column("float64", {-120, 3400, 0, Value()})},
                           {"peak_type", column("object", {"promoter", "distal", "promoter", "distal"})}})}};
        // The GC column of the sequence file is not kept; var holds only peak_seq.
        return Value(Dict{
            {"shape", List{static_cast<int64_t>(atacCells_.size()), static_cast<int64_t>(peakNames_.size())}},
            {"obs_names", Value(atacCells_)},
            {"var_names", Value(peakNames_)},
            {"X", peaks_.truth(iota(spec_.peaks), "uint32")},
            {"obs", cellColumns(atacCells_, true)},
            {"obs_columns", List{"Cell_Type_Experimental", "Sample_Tag", "Sample_Name", "Reads"}},
            {"var", frameColumns({{"peak_seq", column("category", seq)}})},
            {"obsm",
             Value(Dict{{"X_tsne", coordinates(atacCells_, true)}, {"X_umap", coordinates(atacCells_, false)}})},
            {"varm", Value(Dict{{"peak_by_motif", Value(Dict{{"dtype", "uint8"}, {"sparse", true}, {"values", pbm}})},
                                {"bg_peaks", Value(Dict{{"dtype", "uint32"}, {"values", bg}})}})},
            {"uns", Value(Dict{{"motif_name", Value(motifColumnNames_)},
                               {"atac", Value(Dict{{"peak_annotation", Value(annotation)}})},
                               {"Pipeline_Metrics", support::json_loads(kAtacMetricsStored)}})},
        });
    }

    // The activity modality has no per-cell columns, so obs_columns is empty and no obs is set.
    Value activityModality() {
        return Value(Dict{
            {"shape", List{static_cast<int64_t>(atacCells_.size()), static_cast<int64_t>(activityNames_.size())}},
            {"obs_names", Value(atacCells_)},
            {"var_names", Value(activityNames_)},
            {"X", activity_.truth(iota(spec_.activityGenes), "uint32")},
            {"obs_columns", List{}},
            {"var", frameColumns({{"gene_id", column("object", listOf(activityIds_))},
                                  {"gene_name", column("object", listOf(activityNames_))}})},
        });
    }

    // Truth for the motifs, with columns sorted by their "TF(ID)" name. order holds the original
    // motif indices in sorted position and newPosition inverts it. Example with SOX2(MA0100.1),
    // CTCF(MA0101.1) and GATA1(MA0102.1): order is [1, 2, 0], so newPosition is [2, 0, 1].
    Value motifModality() {
        std::vector<std::string> names;
        for (uint32_t m = 0; m < spec_.motifs; ++m) names.push_back(motifTfs_[m] + "(" + motifIds_[m] + ")");
        std::vector<uint32_t> order = iota(spec_.motifs);
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return names[a] < names[b]; });
        List sortedNames, ids, tfs;
        std::vector<int64_t> newPosition(spec_.motifs);
        for (uint32_t i = 0; i < order.size(); ++i) {
            sortedNames.push_back(names[order[i]]);
            ids.push_back(motifIds_[order[i]]);
            tfs.push_back(motifTfs_[order[i]]);
            newPosition[order[i]] = i;
        }
        List chrom, start, end, score, strand, motifIdx, peakIdx, index;
        // Rebuilds each hit from hits_ with the file's coordinates unchanged, and moves its motif
        // index into the sorted order; peak_idx stays in peakNames_ order.
        for (const auto& [m, p, i] : hits_) {
            index.push_back(std::to_string(index.size()));
            chrom.push_back("chr1");
            start.push_back(static_cast<int64_t>(1000 + 500 * p + 10 * i));
            end.push_back(static_cast<int64_t>(1010 + 500 * p + 10 * i));
            score.push_back(i == 2 ? Value() : Value(1.5 * i));
            strand.push_back(static_cast<int64_t>(i % 2 ? -1 : 1));
            motifIdx.push_back(newPosition[m]);
            peakIdx.push_back(static_cast<int64_t>(p));
        }
        Dict positions{{"index", index},
                       {"column_order", List{"chrom", "start", "end", "score", "strand", "motif_idx", "peak_idx"}},
                       {"columns", frameColumns({{"chrom", column("category", chrom)},
                                                 {"start", column("uint32", start)},
                                                 {"end", column("uint32", end)},
                                                 {"score", column("float32", score)},
                                                 {"strand", column("int8", strand)},
                                                 {"motif_idx", column("uint16", motifIdx)},
                                                 {"peak_idx", column("uint32", peakIdx)}})}};
        // motifs_.truth(order) puts the matrix columns in the same sorted order as var_names.
        return Value(Dict{
            {"shape", List{static_cast<int64_t>(atacCells_.size()), static_cast<int64_t>(spec_.motifs)}},
            {"obs_names", Value(atacCells_)},
            {"var_names", sortedNames},
            {"X", motifs_.truth(order, "float32")},
            {"var", frameColumns({{"motif_id", column("object", ids)}, {"motif_name", column("object", tfs)}})},
            {"uns", Value(Dict{{"motif_positions", Value(positions)}})},
        });
    }

    // Assembles run_.truth. mod_order lists the ATAC modalities first, then rna and prot where
    // present, followed by the run-level uns.
    void finish() {
        Dict mods;
        List order;
        if (spec_.atac) {
            mods.set("atac_peaks", peaksModality());
            mods.set("atac_gene_activity", activityModality());
            mods.set("atac_motif", motifModality());
            order.insert(order.end(), {"atac_peaks", "atac_gene_activity", "atac_motif"});
        }
        std::vector<uint32_t> rna, prot;
        // Splits the features by the "pAbO" suffix, keeping featureNames_ order within each group.
        for (uint32_t f = 0; f < featureNames_.size(); ++f)
            (featureNames_[f].size() >= 4 && featureNames_[f].substr(featureNames_[f].size() - 4) == "pAbO" ? prot
                                                                                                            : rna)
                .push_back(f);
        // An empty group gets no modality; with no epitags, for example, only "rna" appears.
        if (spec_.rna && !rna.empty()) {
            mods.set("rna", mendixModality(rna));
            order.push_back("rna");
        }
        if (spec_.rna && !prot.empty()) {
            mods.set("prot", mendixModality(prot));
            order.push_back("prot");
        }
        // Pipeline_Inputs is present whether or not ATAC is simulated.
        Dict uns{
            {"Pipeline_Inputs",
             support::json_loads(
                 R"({"Run_Base_Name": "SimRun", "Reference_Archive": "ref.tar.gz", )"
                 R"("Epitag_Reference": ["ab1.fasta", "ab2.fasta"], )"
                 R"("Targeted_Reference": [], "Cell_Calling": {"Threshold": 1.5, "Flags": [true, false]}, "Assay": "WTA"})")}};
        if (spec_.atac) {
            // Builds one GTF truth frame from the columns its callers give, whose starts are
            // already 0-based.
            const auto frame = [&](List index, List chrom, List start, List end, List strand, List genes) {
                return Value(Dict{{"index", index},
                                  {"columns", frameColumns({{"Chromosome", column("category", chrom)},
                                                            {"Start", column("uint32", start)},
                                                            {"End", column("uint32", end)},
                                                            {"Strand", column("category", strand)},
                                                            {"gene_name", column("object", genes)}})}});
            };
            // Genes come in chr1-then-chr2 order; G3 has no gene_name in the GTF, so its gene_id
            // fills that column.
            uns.set("gtf_genes", frame({"0", "1", "2"}, {"chr1", "chr1", "chr2"}, {100, 2000, 5000}, {900, 2500, 6000},
                                       {"+", "+", "-"}, {"Alpha", "G3", "Beta"}));
            uns.set("gtf_exons",
                    frame({"0", "1"}, {"chr1", "chr1"}, {100, 700}, {300, 900}, {"+", "+"}, {"Alpha", "Alpha"}));
            // All three UTR feature kinds appear, each with its start lowered by one.
            uns.set("gtf_utrs", frame({"0", "1", "2"}, {"chr1", "chr2", "chr2"}, {100, 5899, 5000}, {150, 6000, 5050},
                                      {"+", "-", "-"}, {"Alpha", "Beta", "Beta"}));
            Value transcripts =
                frame({"0", "1"}, {"chr1", "chr1"}, {100, 2000}, {900, 2500}, {"+", "+"}, {"Alpha", "G3"});
            // Only the transcripts frame carries transcript_id; G3's transcript has none, so its
            // value is null.
            transcripts.as_dict().at("columns").as_dict().set("transcript_id", column("category", {"T1", Value()}));
            uns.set("gtf_transcripts", transcripts);
            // The '*' and ':' of the file's contig names appear percent-escaped, and its space
            // appears as '+'.
            uns.set("genome_contig_lengths",
                    support::json_loads(R"({"chr1": 50000, "HLA-A%2A01%3A01": 3000, "chr+1": 7})"));
            // The CRLF of the file's first line becomes "\n", and the last line stays without a
            // newline.
            uns.set("motifs_pfm", List{">MA0100.1 SOX2\n", "A [ 1 2 ]\n", "C [ 3 4 ]"});
        }
        run_.truth =
            Value(Dict{{"mod_order", order}, {"mods", Value(std::move(mods))}, {"uns", Value(std::move(uns))}});
    }

    // Borrowed, so the caller's spec must outlive this object.
    const ContainerSpec& spec_;
    fs::path dir_;
    // One stream serves every draw in the run, so adding or reordering a draw changes all later
    // values.
    SimRandom random_;
    ContainerRun run_;
    std::vector<std::string> rnaCells_, atacCells_, allCells_, extraCells_;
    // Holds facts for modality cells only; factsOf covers every other cell.
    std::map<std::string, CellFacts> facts_;
    std::vector<std::string> featureNames_, featureIds_, peakNames_, activityIds_, activityNames_, motifIds_, motifTfs_,
        motifColumnNames_;
    Matrix mendix_, peaks_, activity_, motifs_;
    // Truth for peak by motif, indexed [peak][motif].
    std::vector<std::vector<uint32_t>> peakByMotif_;
    // Motif hits as (motif, peak, i), where i fixes each hit's coordinates, score and strand.
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> hits_;
};

}  // namespace

// Builds a Generator for one spec and runs it; the returned ContainerRun holds the file paths, the
// option list and the truth.
ContainerRun simulateContainerRun(const ContainerSpec& spec, const fs::path& dir) { return Generator(spec, dir).run(); }

}  // namespace simulate

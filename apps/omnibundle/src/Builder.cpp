/*
 * Builds the multimodal container from a run's inputs, in an order fixed by Builder::run. The
 * Mendix mRNA/protein matrix and the ATAC matrices are loaded first. Mendix names are then read
 * and its features split into mRNA and protein. Next, cell and feature annotations, metrics and
 * peak extras are added to the loaded matrices. Only after that are the matrices moved into the
 * modality records, the Mendix matrix split, and the active modalities assembled and written. The
 * Mendix matrix (adata) and the ATAC matrices (atac_mods) are the working state every step shares
 * until that move.
 */
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "Stages.h"
#include "omnibundle/H5Container.h"
#include "omnibundle/Mex.h"
#include "omnibundle/Omnibundle.h"
#include "support/Names.h"
#include "support/PackageLogger.h"
#include "support/PyText.h"
#include "support/Utils.h"

namespace omnibundle {

namespace log = support::log;

namespace {

// An absent option and an empty path or list both count as not given.
bool given(const Path& path) { return path && !path->empty(); }
bool given(const PathList& paths) { return paths && !paths->empty(); }

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// active decides whether assemble takes the modality; an active modality must have its object set
// by then.
struct Modality {
    bool active = false;
    std::optional<AnnData> object;
};

// Cells x features from a MEX archive's matrix member (features x cells in the file).
AnnData load_matrix(const mex::Archive& archive, const std::string& member, mex::ValueKind kind) {
    AnnData adata;
    // transpose makes the rows cells, since the file holds features x cells.
    adata.X = mex::read_matrix(archive, member, kind, true);
    // Placeholder labels give the tables as many rows as the matrix, so column sizes check out
    // until the real names replace them.
    adata.obs.index.assign(adata.X.rows, "");
    adata.var.index.assign(adata.X.cols, "");
    return adata;
}

// A name given twice would make two rows of the container indistinguishable: refused, naming it
// and its lines.
void check_unique(const std::vector<std::string>& names, const mex::Archive& archive, const std::string& member,
                  const char* what) {
    // Maps each name to the 1-based line where it first appears; the views point into names, which
    // outlives the map.
    std::unordered_map<std::string_view, std::size_t> first_line;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto [at, fresh] = first_line.emplace(names[i], i + 1);
        if (!fresh)
            throw std::runtime_error(archive.path() + ":" + member + " names the " + what + " '" + names[i] +
                                     "' twice (lines " + std::to_string(at->second) + " and " + std::to_string(i + 1) +
                                     ")");
    }
}

void set_cell_names(AnnData& adata, const mex::Archive& archive, const std::string& member) {
    std::vector<std::string> names = mex::read_names(archive, member);
    // The name count must equal the matrix's cell rows before the names replace the placeholders.
    if (names.size() != adata.X.rows)
        throw std::runtime_error(archive.path() + ":" + member + " names " + std::to_string(names.size()) +
                                 " cells where the matrix has " + std::to_string(adata.X.rows));
    check_unique(names, archive, member, "cell");
    adata.obs.index = std::move(names);
}

std::vector<std::pair<std::string, std::string>> feature_rows(const AnnData& adata, const mex::Archive& archive,
                                                              const std::string& member) {
    auto rows = mex::read_two_columns(archive, member);
    // Each listed feature must match one matrix column, counted after the transpose.
    if (rows.size() != adata.X.cols)
        throw std::runtime_error(archive.path() + ":" + member + " lists " + std::to_string(rows.size()) +
                                 " features where the matrix has " + std::to_string(adata.X.cols));
    return rows;
}

Frame two_column_frame(const std::vector<std::pair<std::string, std::string>>& rows, const std::string& first,
                       const std::string& second) {
    TextColumn a, b;
    for (const auto& [x, y] : rows) {
        a.values.push_back(x);
        b.values.push_back(y);
    }
    Frame frame;
    // The second field labels the rows, so it is the second field that check_unique later requires
    // to be unique.
    frame.index = b.values;
    frame.set_column(first, std::move(a));
    frame.set_column(second, std::move(b));
    return frame;
}

// Row positions in `table_labels` of every name of `names`; a name missing or repeated there is
// an error naming it and the file.
std::vector<std::size_t> rows_for(const std::vector<std::string>& names, const std::vector<std::string>& table_labels,
                                  const std::string& path, const char* what) {
    std::unordered_map<std::string, std::size_t> row_of;
    std::unordered_set<std::string> repeated;
    for (std::size_t i = 0; i < table_labels.size(); ++i)
        if (!row_of.emplace(table_labels[i], i).second) repeated.insert(table_labels[i]);
    std::vector<std::size_t> rows;
    rows.reserve(names.size());
    for (const std::string& name : names) {
        const auto found = row_of.find(name);
        if (found == row_of.end()) throw std::runtime_error(path + " lacks the " + what + " " + name);
        if (repeated.count(name)) throw std::runtime_error(path + " holds the " + what + " " + name + " twice");
        rows.push_back(found->second);
    }
    return rows;
}

// Joins the data columns of `table` (rows picked by the target's labels) into `target`.
void join_into(Frame& target, const Frame& table, const std::string& path, const char* what) {
    // rows_for yields one table row per target label, in target order. Each picked column
    // therefore has exactly target.rows() values and set_column accepts it. Table rows that no
    // target label asks for are dropped.
    const Frame picked = table.take_rows(rows_for(target.index, table.index, path, what));
    for (const Column& column : picked.columns) {
        // Columns are never overwritten: the same column coming from two files throws.
        if (target.find(column.name))
            throw std::runtime_error(path + ": the column " + column.name + " is already present");
        target.set_column(column.name, column.data);
    }
}

Dense coordinates_for(const support::table::TypedTable& table, const std::vector<std::string>& labels,
                      const std::vector<std::string>& cells, const std::string& path) {
    // Rows follow the order of cells, so row i of the dense matrix belongs to cell i of the
    // modality.
    const std::vector<std::size_t> rows = rows_for(cells, labels, path, "cell");
    Dense dense;
    dense.rows = rows.size();
    dense.cols = table.columns.size();
    std::vector<double> values;
    values.reserve(dense.rows * dense.cols);
    // Row-major fill: cell by cell, each with all table columns. Integers are stored as doubles
    // and text columns are refused.
    for (std::size_t row : rows)
        for (const auto& column : table.columns) {
            if (column.kind == support::table::Kind::Text)
                throw std::runtime_error(path + ": the coordinate column " + column.name + " is not numeric");
            values.push_back(column.kind == support::table::Kind::Int ? static_cast<double>(column.ints[row])
                                                                      : column.reals[row]);
        }
    dense.values = std::move(values);
    return dense;
}

struct Builder {
    explicit Builder(const BuildInputs& inputs) : in(inputs) {}

    const BuildInputs& in;
    // The order of this list is the order of modalities in the container; all start inactive.
    std::vector<std::pair<std::string, Modality>> assay_dict{
        {"atac_peaks", {}}, {"atac_gene_activity", {}}, {"atac_motif", {}}, {"rna", {}}, {"prot", {}}};
    std::optional<std::string> mendix_file;
    std::optional<AnnData> adata;
    bool has_mrna_or_epitag = false;
    // Positions of the Mendix features ending in pAbO (epitag_var) and of all others (mrna_var),
    // in file order.
    std::vector<std::size_t> epitag_var, mrna_var;
    std::vector<std::pair<std::string, AnnData>> atac_mods;
    std::optional<std::string> peak_by_motif_file;

    Modality& record(const std::string& key) {
        for (auto& [name, modality] : assay_dict)
            if (name == key) return modality;
        // Only the five keys above exist; any other key is a logic error.
        throw std::logic_error("no modality " + key);
    }
    AnnData* atac(const std::string& key) {
        for (auto& [name, modality] : atac_mods)
            if (name == key) return &modality;
        return nullptr;
    }
    // Peaks loaded with zero cells are inactive, so this returns null for them.
    AnnData* active_peaks() { return record("atac_peaks").active ? atac("atac_peaks") : nullptr; }

    // ---- mRNA and protein ----
    void load_mendix() {
        // The last matching path among the data tables is used.
        mendix_file = last_with_suffix(in.data_tables, "Mendix_MolsPerCell_MEX.zip");
        if (!mendix_file) {
            log::info("Mendix datatable not found for mRNA/prot modality.");
            return;
        }
        log::info("Unpacking Mendix datatable");
        const mex::Archive archive(*mendix_file);
        log::info("Loading MTX in anndata");
        adata = load_matrix(archive, "matrix.mtx.gz", mex::ValueKind::UInt32);
        // A 0 x 0 matrix leaves has_mrna_or_epitag false, so every later Mendix step skips it.
        if (adata->X.rows == 0 && adata->X.cols == 0) {
            log::info("Mendix datatable empty for mRNA/prot modality.");
            return;
        }
        has_mrna_or_epitag = true;
    }

    void name_mendix() {
        if (!has_mrna_or_epitag) return;
        log::info("Adding Mendix barcodes and features");
        // The archive is opened again here, since none stays open between steps.
        const mex::Archive archive(*mendix_file);
        set_cell_names(*adata, archive, "barcodes.tsv.gz");
        // gene_id and gene_name columns, labelled by gene name.
        adata->var = two_column_frame(feature_rows(*adata, archive, "features.tsv.gz"), "gene_id", "gene_name");
        check_unique(adata->var.index, archive, "features.tsv.gz", "feature");
        for (std::size_t i = 0; i < adata->var.index.size(); ++i)
            (ends_with(adata->var.index[i], "pAbO") ? epitag_var : mrna_var).push_back(i);
        const std::size_t n = adata->n_vars();
        // With no features neither modality becomes active. A mix activates both, all protein
        // activates only prot, and all mRNA only rna.
        if (n == 0) {
            log::info("no mRNA or Prot feature detected");
            record("rna").active = false;
        } else if (!mrna_var.empty() && mrna_var.size() < n) {
            record("rna").active = record("prot").active = true;
        } else if (mrna_var.empty()) {
            record("prot").active = true;
        } else {
            record("rna").active = true;
        }
    }

    // ---- ATAC ----
    void load_atac() {
        if (!given(in.atac_data_tables)) {
            log::info("ATAC datatable not provided.");
            return;
        }
        struct Kind {
            const char* modality;
            const char* suffix;
            const char* missing;
            mex::ValueKind values;
        };
        const Kind kinds[] = {
            {"atac_peaks", "Cell_by_Peak_MEX.zip",
             "ATAC Cell x Peak datatable not found.  Will not include atac modality in generated h5mu file.",
             mex::ValueKind::UInt32},
            {"atac_gene_activity", "Cell_by_Gene_Activity_MEX.zip",
             "ATAC Cell x Gene Activity datatable not found.  Will not include atac_gene_activity modality in "
             "generated h5mu file.",
             mex::ValueKind::UInt32},
            {"atac_motif", "_ATAC_Cell_by_Motif_MEX.zip",
             "ATAC Cell x Motif datatable not found.  Will not include atac_motif modality in generated h5mu file.",
             mex::ValueKind::Float32},
        };
        // Looked up before the matrices but attached after the loop, since it needs the peaks
        // modality's feature names.
        peak_by_motif_file = last_with_suffix(in.atac_data_tables, "_ATAC_Peak_by_Motif_MEX.zip");
        // Loaded in the order of kinds; an absent table is only logged.
        for (const Kind& kind : kinds) {
            const auto path = last_with_suffix(in.atac_data_tables, kind.suffix);
            if (!path) {
                log::info(kind.missing);
                continue;
            }
            atac_mods.emplace_back(kind.modality, load_atac_modality(*path, kind.modality, kind.values));
        }
        attach_peak_by_motif();
        start_motif_positions();
    }

    AnnData load_atac_modality(const std::string& path, const std::string& modality, mex::ValueKind values) {
        // Set active before loading; the zero-cell case below turns it off again, though the
        // matrix still joins atac_mods.
        record(modality).active = true;
        log::info("Unpacking " + modality + " datatable");
        const mex::Archive archive(path);
        log::info("Loading " + modality + " MTX in anndata");
        AnnData matrix = load_matrix(archive, "atac-matrix.mtx.gz", values);
        if (matrix.X.rows == 0 && matrix.X.cols == 0) {
            log::info("Zero cells called.  Will not include atac in h5mu file.");
            record(modality).active = false;
            return matrix;
        }
        log::info("Adding " + modality + " barcodes and features");
        set_cell_names(matrix, archive, "atac-barcodes.tsv.gz");
        const auto rows = feature_rows(matrix, archive, "atac-features.tsv.gz");
        // Motif labels must be unique before the features are rebuilt from them.
        if (modality == "atac_motif") {
            std::vector<std::string> labels;
            for (const auto& row : rows) labels.push_back(motif_label(row));
            check_unique(labels, archive, "atac-features.tsv.gz", "motif");
            return motif_features(std::move(matrix), rows);
        }
        // When every id equals its name, both columns add nothing beyond the row labels and are
        // dropped. Example: a row (chr1:1-9, chr1:1-9) leaves a var table with only its index.
        const bool same = std::all_of(rows.begin(), rows.end(), [](const auto& r) { return r.first == r.second; });
        matrix.var = two_column_frame(rows, "gene_id", "gene_name");
        check_unique(matrix.var.index, archive, "atac-features.tsv.gz", "feature");
        if (same) matrix.var.columns.clear();
        return matrix;
    }

    // A motif's feature name: "name(id)".
    static std::string motif_label(const std::pair<std::string, std::string>& row) {
        return row.second + "(" + row.first + ")";
    }

    static AnnData motif_features(AnnData matrix, const std::vector<std::pair<std::string, std::string>>& rows) {
        matrix.var = two_column_frame(rows, "motif_id", "motif_name");
        // Example: id MA0001 with name AP1 gives the label AP1(MA0001).
        for (std::size_t i = 0; i < rows.size(); ++i) matrix.var.index[i] = motif_label(rows[i]);
        std::vector<std::size_t> order(rows.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Features and matrix columns are reordered together by label; stable_sort keeps file
        // order among equal labels.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return matrix.var.index[a] < matrix.var.index[b]; });
        return matrix.take_vars(order);
    }

    void attach_peak_by_motif() {
        if (!peak_by_motif_file) return;
        // Looks the peaks matrix up among the loaded ones, active or not.
        AnnData* peaks = atac("atac_peaks");
        if (!peaks) {
            log::warning("Found ATAC Peak x Motif datatable, but no ATAC modality to attach it to. Skipping.");
            return;
        }
        log::info("Unpacking ATAC Peak x Motif datatable");
        const mex::Archive archive(*peak_by_motif_file);
        log::info("Loading ATAC Peak x Motif MTX");
        // Not transposed: rows are peaks and columns motifs, as in the file.
        const Csr matrix = mex::read_matrix(archive, "peak-motif-matrix.mtx.gz", mex::ValueKind::UInt8, false);
        const std::vector<std::string> peak_names = mex::read_names(archive, "peak-motif-peaks.tsv.gz");
        std::vector<std::string> motif_names = mex::read_names(archive, "peak-motif-motifs.tsv.gz");
        if (matrix.rows != peak_names.size() || matrix.cols != motif_names.size())
            throw std::runtime_error(archive.path() + ": the peak-by-motif matrix is " + std::to_string(matrix.rows) +
                                     " x " + std::to_string(matrix.cols) + " for " + std::to_string(peak_names.size()) +
                                     " peaks and " + std::to_string(motif_names.size()) + " motifs");
        std::unordered_map<std::string, std::size_t> row_of;
        for (std::size_t i = 0; i < peak_names.size(); ++i)
            if (!row_of.emplace(peak_names[i], i).second)
                throw std::runtime_error(archive.path() + ": the peak " + peak_names[i] +
                                         " is listed twice in peak-motif-peaks.tsv.gz");
        std::vector<std::size_t> rows;
        std::size_t missing = 0;
        // Walks the modality's peaks in its own order, so the taken rows line up with its
        // features; peak-motif rows for peaks the modality lacks are dropped.
        for (const std::string& peak : peaks->var.index) {
            const auto found = row_of.find(peak);
            if (found == row_of.end())
                ++missing;
            else
                rows.push_back(found->second);
        }
        // Each absent peak would leave one empty value per motif. Example: 2 absent peaks and 50
        // motifs report 100.
        const std::size_t nan_count = missing * motif_names.size();
        if (nan_count > 0)
            throw std::runtime_error("Found " + std::to_string(nan_count) +
                                     " NaN values after re-indexing the peak-by-motif matrix. This usually means that "
                                     "the peak names in the main ATAC matrix do not match the peak names in the "
                                     "peak-by-motif matrix.");
        peaks->set_varm("peak_by_motif", matrix.take_rows(rows));
        peaks->uns.set("motif_name", support::Value(motif_names));
        log::info("...done adding ATAC Peak x Motif datatable");
    }

    void start_motif_positions() {
        // Runs only with a positions file and a loaded motif modality; the peaks modality supplies
        // the peak index.
        if (!given(in.atac_motif_positions) || !atac("atac_motif")) return;
        log::info("Adding ATAC motif positions");
        const AnnData* peaks = atac("atac_peaks");
        if (!peaks) {
            log::error("Failed to import motif positions: no ATAC peaks modality to index the peaks against");
            return;
        }
        import_motif_positions(*atac("atac_motif"), *peaks, *in.atac_motif_positions);
    }

    // ---- cell annotations ----
    static support::table::TypedTable read_labelled(const std::string& path, bool comment,
                                                    bool missing_markers = true) {
        support::table::ReadOptions options;
        if (comment) options.comment = '#';
        // Turned off for the VDJ table, so its values are read without missing-value markers.
        options.missing_markers = missing_markers;
        return support::table::read_table(path, options);
    }

    void per_cell(const Path& file, const std::string& message, bool comment, bool peaks_copy,
                  const std::string& peaks_message = {}, bool vdj = false) {
        if (!given(file)) return;
        if (!message.empty()) log::info(message);
        auto table = read_labelled(*file, comment, !vdj);
        // Rows are labelled by the table's label column, which join_into matches against cell
        // names.
        Frame frame = frame_from_table(table, table.label_texts());
        // Throws std::invalid_argument if the VDJ table lacks this column.
        if (vdj) frame.remove_column("Cell_Type_Experimental");
        // Needs name_mendix to have set the cell names; a cell absent from or repeated in the file
        // throws.
        if (has_mrna_or_epitag) join_into(adata->obs, frame, *file, "cell");
        AnnData* peaks = active_peaks();
        // peaks_copy decides whether the annotation also goes to the cells of the active ATAC
        // peaks.
        if (peaks_copy && peaks) {
            if (!peaks_message.empty()) log::info(peaks_message);
            join_into(peaks->obs, frame, *file, "cell");
        }
    }

    void coordinates(const Path& file, const std::string& name, const std::string& key) {
        if (!given(file)) {
            log::info(name + " coordinates not available");
            return;
        }
        log::info("Importing " + name + " coordinates");
        const auto table = read_labelled(*file, false);
        const auto labels = table.label_texts();
        if (has_mrna_or_epitag) {
            log::info("Adding " + name + " coordinates for mRNA/prot");
            // Appended, not replaced; annotate_cells calls this once per key.
            adata->obsm.emplace_back(key, coordinates_for(table, labels, adata->obs.index, *file));
        }
        if (AnnData* peaks = active_peaks()) {
            log::info("Adding " + name + " coordinates for atac");
            peaks->obsm.emplace_back(key, coordinates_for(table, labels, peaks->obs.index, *file));
        }
    }

    void annotate_cells() {
        per_cell(in.cell_type_experimental_file, "Adding cell type to cell obs data", false, true,
                 "Adding cell type to cell obs data for atac");
        Path tsne, umap;
        // The last file with each suffix wins; files with other names are ignored.
        if (in.coordinates_file_list)
            for (const std::string& file : *in.coordinates_file_list) {
                if (ends_with(file, "_tSNE_coordinates.csv"))
                    tsne = file;
                else if (ends_with(file, "_UMAP_coordinates.csv"))
                    umap = file;
            }
        coordinates(tsne, "tSNE", "X_tsne");
        coordinates(umap, "UMAP", "X_umap");
        per_cell(in.sample_tag_calls_file, "Adding sample tag calls to cell obs data", true, true);
        if (given(in.sample_tag_CSV_files)) {
            log::info("Adding sample tag reads per cell to cell obs data");
            const auto reads = last_with_suffix(in.sample_tag_CSV_files, "Sample_Tag_ReadsPerCell.csv");
            if (reads)
                per_cell(reads, {}, true, true);
            else
                log::warning(
                    "No Sample_Tag_ReadsPerCell.csv among the sample tag files; sample tag reads per cell "
                    "are not added");
        }
        // Everything below concerns only the Mendix matrix.
        if (!has_mrna_or_epitag) return;
        if (given(in.bioproduct_stats_file)) {
            log::info("Adding bioproduct stats to bioproduct var data");
            auto table = read_labelled(*in.bioproduct_stats_file, true);
            // Only the first six data columns of the stats table are kept.
            if (table.columns.size() > 6) table.columns.resize(6);
            join_into(adata->var, frame_from_table(table, table.label_texts()), *in.bioproduct_stats_file, "feature");
        }
        // Putative origin, protein aggregates and VDJ data go only to the Mendix cells, since
        // peaks_copy is false.
        per_cell(in.putative_cells_origin_file, "Adding putative cell origin to cell obs data", true, false);
        per_cell(in.protein_aggregates_experimental_file, "Adding protein aggregate data to cell obs data", false,
                 false);
        per_cell(in.vdj_per_cell_file, "Adding VDJ per cell information to cell obs data", true, false, {}, true);
    }

    // ---- metrics ----
    void add_metrics() {
        if (has_mrna_or_epitag && given(in.metrics_summary_file)) {
            log::info("Adding metrics summary to unstructured information");
            auto metrics = std::make_shared<Uns>();
            // Each section becomes a table under its title in a nested map, stored as uns
            // Pipeline_Metrics.
            for (auto& [title, frame] :
                 metrics_sections(read_text_lines(*in.metrics_summary_file), *in.metrics_summary_file))
                metrics->set(title, std::move(frame));
            adata->uns.set("Pipeline_Metrics", metrics);
        }
        AnnData* peaks = active_peaks();
        if (!peaks || !in.atac_metrics) return;
        for (const std::string& file : *in.atac_metrics) {
            // Each JSON file replaces the previous one under the same key, so the last listed file
            // is the one stored.
            if (!ends_with(file, ".json")) continue;
            support::Value document = support::json_load_file(file);
            log::info("Adding ATAC metrics summary to unstructured information");
            peaks->uns.set("Pipeline_Metrics", std::move(document));
        }
    }

    static std::vector<std::string> read_text_lines(const std::string& path) {
        std::vector<std::string> lines = read_lines_keep_ends(path);
        for (std::string& line : lines)
            if (!line.empty() && line.back() == '\n') line.pop_back();
        return lines;
    }

    // ---- peaks ----
    void add_peak_data() {
        // Must run after annotate_cells and add_metrics, since they reach the peaks through
        // atac_mods, which this pass empties into the modality records.
        for (auto& [mod, matrix] : atac_mods) {
            // Inactive ATAC modalities, such as zero-cell ones, stay behind and never reach the
            // container.
            if (!record(mod).active) continue;
            if (mod == "atac_peaks") {
                if (given(in.peak_annotation)) {
                    log::info("Adding peak annotation to " + mod);
                    stages::add_peak_annotation(matrix, *in.peak_annotation);
                }
                if (given(in.atac_peak_seq)) {
                    log::info("Adding peak sequences to " + mod);
                    stages::add_peak_sequences(matrix, *in.atac_peak_seq);
                }
                if (given(in.atac_background_peaks)) {
                    log::info("Adding background peaks to " + mod);
                    stages::add_background_peaks(matrix, *in.atac_background_peaks);
                }
            }
            record(mod).object = std::move(matrix);  // atac_mods is not read after this pass
        }
    }

    // ---- assembly ----
    // The whole matrix moves to the one active modality; with both, each takes its features.
    void cut_mendix() {
        Modality& rna = record("rna");
        Modality& prot = record("prot");
        if (rna.active && prot.active) {
            // take_vars copies, so the shared matrix is released once both parts are cut; obs,
            // obsm and uns go to both.
            prot.object = adata->take_vars(epitag_var);
            rna.object = adata->take_vars(mrna_var);
            adata.reset();
        } else if (rna.active) {
            // The single active modality takes the matrix as it is.
            rna.object = std::move(adata);
        } else if (prot.active) {
            prot.object = std::move(adata);
        }
    }

    std::optional<MuData> assemble() {
        MuData mdata;
        for (auto& [key, modality] : assay_dict) {
            if (!modality.active) {
                log::info("Modality " + key + " is inactive");
                continue;
            }
            log::info("Adding " + key + " to muon object.");
            // Objects are moved out of the records, so assemble can run only once.
            mdata.mod.emplace_back(key, std::move(*modality.object));
        }
        if (mdata.mod.empty()) {
            log::warning("No active assay detected; will not generate h5mu.");
            return std::nullopt;
        }
        return mdata;
    }

    bool run() {
        load_mendix();
        load_atac();
        name_mendix();
        annotate_cells();
        add_metrics();
        add_peak_data();
        cut_mendix();
        std::optional<MuData> mdata = assemble();
        if (!mdata) return false;
        // Without a metadata option, the empty string is passed to parse_metadata.
        const std::string metadata_file = in.metadata_file.value_or("");
        support::Value run_metadata = support::utils::parse_metadata(metadata_file);
        std::string name;
        try {
            // add_run_inputs and base_name share the try, so a failure in either is rethrown
            // naming the metadata file.
            stages::add_run_inputs(*mdata, run_metadata);
            name = base_name(run_metadata);
        } catch (const std::exception& error) {
            throw std::runtime_error("the run metadata " + metadata_file + ": " + error.what());
        }
        // Gene annotations, contig lengths and motif PFMs are added only when ATAC peaks are in
        // the container.
        if (record("atac_peaks").active) add_atac_section(*mdata);
        log::info("Writing " + name + ".vistapack to disk");
        // Written into the working directory under the run's base name.
        write_h5mu(*mdata, name + ".vistapack");
        return true;
    }

    static std::string base_name(const support::Value& run_metadata) {
        const support::Value& value = run_metadata.as_dict().at("Run_Base_Name");
        // A non-text value is turned into text with py_str before check_outside_name sees it.
        const std::string name = value.is_text() ? value.as_text() : support::py_str(value);
        support::check_outside_name("Run_Base_Name", name);
        return name;
    }

    void add_atac_section(MuData& mdata) {
        if (given(in.gtf_file)) stages::add_gene_annotations(mdata, *in.gtf_file);
        if (given(in.genome_contig_lengths_file)) stages::add_contig_lengths(mdata, *in.genome_contig_lengths_file);
        if (given(in.pfm_file)) stages::add_motif_pfm(mdata, *in.pfm_file);
    }
};

}  // namespace

std::optional<std::string> last_with_suffix(const PathList& paths, const std::string& suffix) {
    std::optional<std::string> found;
    // Later matches replace earlier ones. Example: {a_X.zip, b_X.zip} with suffix X.zip give
    // b_X.zip; no list or no match gives nullopt.
    if (paths)
        for (const std::string& path : *paths)
            if (ends_with(path, suffix)) found = path;
    return found;
}

// Each call runs a fresh Builder, so no state carries over between calls.
bool generate_h5mu(const BuildInputs& inputs) { return Builder(inputs).run(); }

}  // namespace omnibundle

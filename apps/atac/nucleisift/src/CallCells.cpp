/*
 * Runs the whole cell calling of one ATAC library on a per-cell table and returns the labels
 * called as cells. Rows must pass a FRiP threshold and then a log-count cutoff. The threshold is
 * fixed, or chosen by the landmark vote when there are at least MIN_CELL_NUM rows. The survivors
 * go to the first mixture and, if it calls any, to the second mixture and the refit, whose cluster
 * column sets each row's cell type. Each stage adds its columns to the table, so later stages and
 * the statistics read what earlier ones wrote. Every return writes the statistics file, without
 * algorithm statistics when calling stops early.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <stdexcept>

#include "Internal.h"
#include "support/Files.h"
#include "support/Names.h"
#include "support/PackageLogger.h"
#include "support/PyText.h"

namespace nucleisift {

namespace {

// An existing folder is left as it is; an EEXIST from mkdir is not an error either, so a folder
// made by another process between the stat and the mkdir still passes.
void make_folder(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create the folder " + path + ": " + support::errno_text(errno));
}

// A row with zero sites in peaks gets -inf from log10, which lies below any finite cutoff and so
// is always filtered out later.
std::vector<double> log10_counts(const std::vector<std::int32_t>& counts) {
    std::vector<double> out(counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) out[i] = std::log10(static_cast<double>(counts[i]));
    return out;
}

// Gives every row the same type and replaces any earlier cellType column; the refit path uses it
// as a base and then marks its cells.
void label_all(CellTable& table, CellType type) { table.cellType = std::vector<CellType>(table.size(), type); }

// How many transposase sites in peaks the cutoff means: 10^cutoff, cut toward zero.
long sites_threshold(double logCount_cutoff) { return static_cast<long>(std::trunc(std::pow(10.0, logCount_cutoff))); }

}  // namespace

std::vector<std::string> call_cells(CellTable& atac_data_per_cell, bool use_dynamic_FRiP_threshold,
                                    const std::optional<std::string>& expected_cell_count,
                                    const std::string& run_base_name,
                                    const std::optional<std::vector<std::string>>& output_header,
                                    const std::string& outdir, const Seams& seams) {
    CellTable& table = atac_data_per_cell;
    // The run base name and the table are checked before the folder is made, so bad input leaves
    // no folder behind.
    support::check_outside_name("run base name", run_base_name);
    check_cell_table(table, "the per-cell table");
    make_folder(outdir);
    const std::string stats_file = detail::join_path(outdir, run_base_name + "_CellLabelAlgorithmStats.csv");
    // All statistics output goes through this, so a write_text seam receives the text that would
    // otherwise be written to stats_file.
    const auto write_stats = [&](const std::optional<std::vector<Statistic>>& algo_stats) {
        if (seams.write_text)
            seams.write_text(stats_file, cell_label_stats_text(output_header, algo_stats));
        else
            write_cell_label_stats(stats_file, output_header, algo_stats);
    };
    std::vector<std::string> atac_putative_cell_list;

    const std::size_t num_cell = table.size();
    // An empty table has no log counts to scan; the statistics file is still written, without
    // algorithm statistics.
    if (num_cell == 0) {
        write_stats(std::nullopt);
        return atac_putative_cell_list;
    }
    table.log_counts = log10_counts(table.transposase_sites_in_peaks);

    double FRiP_threshold_used = FRIP_THRESHOLD;
    std::string threshold_text = support::repr_real(FRIP_THRESHOLD);
    // The landmark vote needs at least MIN_CELL_NUM (50) rows; with 49 the fixed 0.1 is kept and
    // only a message says so.
    if (use_dynamic_FRiP_threshold && num_cell < MIN_CELL_NUM) {
        support::log::info(
            "     The threshold for fraction of transposase sites in peaks cannot be determined dynamically \n"
            "     because the number of cell is less than " +
            std::to_string(MIN_CELL_NUM) + " \n     " + threshold_text + " is  used instead");
    } else if (use_dynamic_FRiP_threshold) {
        const float threshold = choose_FRiP_threshold(table, seams);
        // The vote's landmark and cluster columns are dropped again, so the table leaves this step
        // with the same columns on either path.
        table.is_landmark.reset();
        table.cluster_FRiP.reset();
        FRiP_threshold_used = threshold;
        threshold_text = support::repr_float32(threshold);
    }
    support::log::info("     The threshold of fraction of transposase sites in peaks: " + threshold_text);
    // The FRiP column is single precision, and so is the comparison with the threshold.
    const auto frip_threshold = static_cast<float>(FRiP_threshold_used);

    const std::vector<double>& log_counts = *table.log_counts;
    // Interim clusters: a row is a cell here only if its FRiP reaches the threshold. Only these
    // rows' log counts feed the cutoff scan, while the cutoff below is applied to every row.
    std::vector<ClusterCode> cellCluster(num_cell, NONCELL_CLUST);
    std::vector<double> logCount_perCellATAC_highFRiP;
    for (std::size_t row = 0; row < num_cell; ++row)
        if (table.fraction_transposase_sites_in_peaks[row] >= frip_threshold) {
            cellCluster[row] = CELL_CLUST;
            logCount_perCellATAC_highFRiP.push_back(log_counts[row]);
        }
    table.cellCluster = cellCluster;

    // NaN means no valid cutoff, for instance fewer than 10 high-FRiP log counts above 1, and it
    // ends calling with no cells.
    const double logCount_cutoff = select_logCount_cutoff(logCount_perCellATAC_highFRiP, run_base_name, outdir, seams);
    if (std::isnan(logCount_cutoff)) {
        support::log::info("     No cell was found in atac because any count cutoff was not valid.");
        write_stats(std::nullopt);
        return atac_putative_cell_list;
    }
    // A cutoff of 2.5 reads as 316 here, from 10^2.5 ≈ 316.23 cut toward zero.
    support::log::info("     Cells with less than " + std::to_string(sites_threshold(logCount_cutoff)) +
                       " transposase sites in peaks are filtered out");
    // A row exactly at the cutoff is filtered out too; rows already dropped by FRiP stay
    // non-cells.
    for (std::size_t row = 0; row < num_cell; ++row)
        if (log_counts[row] <= logCount_cutoff) cellCluster[row] = NONCELL_CLUST;
    table.cellCluster = std::move(cellCluster);
    const long numPutativeCell_after_filtering = get_number_putative_cell(*table.cellCluster);
    // Counts the rows lost to either filter: with 1000 rows and 300 left, 700.
    const long numNoisyCell = static_cast<long>(num_cell) - numPutativeCell_after_filtering;
    support::log::info(
        "     The number of cells filtered out either by low fraction of transposase sites in peaks or low "
        "transposase sites in peaks: " +
        std::to_string(numNoisyCell));
    support::log::info(
        "     After filtering out cells with low fraction of transposase sites in peaks or low transposase sites in "
        "peaks: " +
        std::to_string(numPutativeCell_after_filtering) + " cells left");
    if (numPutativeCell_after_filtering == 0) {
        write_stats(std::nullopt);
        return atac_putative_cell_list;
    }

    // GMM1 reads the filtered cellCluster and writes cellCluster_gmm1. When it calls none, the
    // table becomes all non-cells and I_overlap stays empty for the statistics.
    perform_GMM1_cellCalling(table, run_base_name, outdir, seams);
    const long numPutativeCell_gmm1 = get_number_putative_cell(*table.cellCluster_gmm1);
    support::log::info("     After the first cell calling step: " + std::to_string(numPutativeCell_gmm1) +
                       " putative cells found");
    long num_cells_inferred_by_basic_algo = 0;
    std::optional<bool> I_overlap;
    if (numPutativeCell_gmm1 == 0) {
        label_all(table, CellType::NonCells);
    } else {
        // Only the overlap flag of GMM2 is used here. When its two ellipsoids do not overlap, its
        // own count is the basic result; when they do, GMM1's count stands.
        I_overlap = perform_GMM2_cellCalling(table, run_base_name, outdir, seams).second;
        if (!*I_overlap) {
            const long numPutativeCell_gmm2 = get_number_putative_cell(*table.cellCluster_gmm2);
            support::log::info("     After the second cell calling step: " + std::to_string(numPutativeCell_gmm2) +
                               " putative cells found");
            num_cells_inferred_by_basic_algo = numPutativeCell_gmm2;
        } else {
            num_cells_inferred_by_basic_algo = numPutativeCell_gmm1;
        }
        if (num_cells_inferred_by_basic_algo == 0) {
            label_all(table, CellType::NonCells);
        } else {
            // The refit takes its direction from the flag, as the message below shows: with
            // overlap it removes false positives, without it recovers false negatives.
            perform_refit_cellCalling(table, expected_cell_count, *I_overlap, run_base_name, outdir, seams);
            const long numPutativeCell_refit = get_number_putative_cell(*table.cellCluster_refit);
            support::log::info(std::string(*I_overlap ? "     After filtering out false positive cells: "
                                                      : "     After recovering false negative cells: ") +
                               std::to_string(numPutativeCell_refit) + " putative cells found");
            // Refit cells become Cells and every other row Non cells.
            label_all(table, CellType::NonCells);
            for (std::size_t row = 0; row < num_cell; ++row)
                if ((*table.cellCluster_refit)[row] == CELL_CLUST) (*table.cellType)[row] = CellType::Cells;
        }
    }

    // The called labels keep the table's row order.
    for (std::size_t row = 0; row < num_cell; ++row)
        if ((*table.cellType)[row] == CellType::Cells) atac_putative_cell_list.push_back(table.labels[row]);

    // The statistics follow a fixed order: mixture statistics, cell counts, then the means and
    // medians of sites in peaks, then those of FRiP.
    std::vector<Statistic> algo_stats = get_gmm_stats(table, FRiP_threshold_used, logCount_cutoff, numNoisyCell,
                                                      num_cells_inferred_by_basic_algo, I_overlap);
    for (auto&& part : {get_cell_num_stats(table)}) algo_stats.insert(algo_stats.end(), part.begin(), part.end());
    for (auto&& [means, medians] : {get_Tn5_cutsites_in_peaks_stats(table), get_FRiP_stats(table)}) {
        algo_stats.insert(algo_stats.end(), means.begin(), means.end());
        algo_stats.insert(algo_stats.end(), medians.begin(), medians.end());
    }
    write_stats(algo_stats);
    return atac_putative_cell_list;
}

}  // namespace nucleisift

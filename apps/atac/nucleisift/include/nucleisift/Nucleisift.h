#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "labelhaze/Labelhaze.h"
#include "plot/Figure.h"
#include "plot/Render.h"
#include "stats/GaussianMixture.h"
#include "support/Value.h"

// Cell calling of an ATAC library: a FRiP threshold, a cutoff on the log count of transposase
// sites in peaks, one- and two-dimensional Gaussian mixtures with an ellipsoid overlap test, and a
// refit by log-odds ratio whose cutoff labelhaze gives; statistics file and plots in one folder.
namespace nucleisift {

using ClusterCode = std::int64_t;
inline constexpr ClusterCode CELL_CLUST = 1;
inline constexpr ClusterCode NONCELL_CLUST = 0;
inline constexpr double CONFIDENCE_CONST = 1.645;
inline constexpr std::uint64_t RANDOM_SEED = 2023;
inline constexpr std::size_t MIN_CELL_NUM = 50;
inline constexpr double FRIP_THRESHOLD = 0.1;
inline constexpr const char* CELL_LABEL_FILTERING_DIR = "Cell_Label_Filtering";
// The command's list of called cell labels: "<run base name>" + this, in the folder above.
inline constexpr const char* CALLED_CELLS_SUFFIX = "_ATAC_Called_Cells.txt";
// Every file a run may write into that folder: "<run base name>" + each of these. Which of them a run
// writes depends on the path its cell calling takes.
inline constexpr const char* OUTPUT_SUFFIXES[] = {"_CellLabelAlgorithmStats.csv",
                                                  "_GMM1_fit.png",
                                                  "_GMM2_fit.png",
                                                  "_GMM2_result.png",
                                                  "_Refit.png",
                                                  "_hist_log_odds_ratio.png",
                                                  "_putative_cell_count.png",
                                                  "_stability_score_logCount_threshold.png",
                                                  "_weight_diff_logCount_threshold.png",
                                                  CALLED_CELLS_SUFFIX};

enum class CellType { Cells, NonCells };
const char* cell_type_text(CellType type);  // "Cells", "Non cells"

// The per-cell table: one row per cell label, addressed by position; the three input columns
// always, every stage column only once its stage has run.
struct CellTable {
    std::vector<std::string> labels;
    std::vector<std::int32_t> transposase_sites_in_peaks;
    std::vector<float> fraction_transposase_sites_in_peaks;  // NaN where the file left it empty
    std::vector<std::int32_t> fragments;

    std::optional<std::vector<double>> log_counts;
    std::optional<std::vector<bool>> is_landmark;
    std::optional<std::vector<int>> cluster_FRiP;
    std::optional<std::vector<ClusterCode>> cellCluster;
    std::optional<std::vector<ClusterCode>> cellCluster_gmm1;
    std::optional<std::vector<ClusterCode>> cellCluster_gmm2;
    std::optional<std::vector<bool>> I_include;
    std::optional<std::vector<ClusterCode>> cellCluster_refit;
    std::optional<std::vector<CellType>> cellType;

    std::size_t size() const { return labels.size(); }
    void add_row(std::string label, std::int32_t sites_in_peaks, float frip, std::int32_t fragment_count);
    // Names of the columns present, in the order in which they come into being.
    std::vector<std::string> column_names() const;
};

// Refuses (std::invalid_argument naming `what` and the rows) repeated labels, negative counts and
// infinite FRiP values; the columns must have one value per label.
void check_cell_table(const CellTable& table, const std::string& what);

// Reads the comma-separated file (label, sites in peaks, FRiP, fragments; no header line). Errors
// name the file and line: a wrong field count, a bad, negative or out-of-range count, an
// unreadable or infinite FRiP, a repeated or empty label, more sites in peaks than twice the
// fragments, a FRiP outside [0, 1] or other than sites in peaks over twice the fragments.
CellTable read_cell_table(const std::string& path);
// Stable sort by transposase sites in peaks, largest first.
void sort_by_sites_in_peaks(CellTable& table);

// What call_cells draws on, real by default; tests and benchmarks replace parts.
struct Seams {
    plot::FigureSink draw = {};  // empty: every figure is rendered to its PNG file
    // Where the statistics file's text goes; empty: written to its file at once.
    std::function<void(const std::string& path, const std::string& text)> write_text = {};
    std::function<long(const std::vector<double>& scores, const std::string& run_base_name, int mode,
                       const labelhaze::Options& options)>
        labelhaze = labelhaze::main;
    int vote_threads = 0;  // 0: the processor count - 5, at least 1
    stats::MixtureSettings mixture = {
        .n_components = 2, .reg_covar = 1e-6, .seed = RANDOM_SEED, .max_iter = 100, .tol = 1e-3};
};

// ---------------------------------------------------------------- stages

// Chooses the FRiP threshold by clustering landmark rows on cosine distance (adds is_landmark and
// cluster_FRiP to the table).
float choose_FRiP_threshold(CellTable& table, const Seams& seams = {});
// Majority label of each column of an 11 x n matrix of labels 0/1.
std::vector<int> decide_clust_FRiP_for_non_landmarks(const Eigen::MatrixXi& subtask_decide_clust_FRiP);
// Positions in `landmarks` (fragments, sites in peaks) of the k nearest landmarks by cosine
// distance of each query, nearest first, ties to the lower position; zero vectors at distance 1.
std::vector<std::vector<std::size_t>> nearest_landmarks(const std::vector<std::pair<double, double>>& landmarks,
                                                        const std::vector<std::pair<double, double>>& queries,
                                                        std::size_t k);
// Worker threads of the landmark vote: `requested` when positive, else the processor count - 5;
// at most the row count, at least 1.
std::size_t vote_thread_count(int requested, std::size_t num_cell);

// One row of the cutoff scan.
struct CutoffCandidate {
    double logCount_cutoff;
    bool I_consider;
    double weight_diff;
    double weight_diff_delta = 0;
    int stability_score = 0;
};
// Stability scores and the choice among scanned candidates (NaN when none is considered).
double choose_cutoff(std::vector<CutoffCandidate>& candidates);
std::vector<CutoffCandidate> scan_logCount_cutoffs(const std::vector<double>& log_counts, const Seams& seams);
// The scan's choice where it leaves the cells' mode above the floor (a log count of 1) whole, the
// floor where the log counts above it form one mode of their own or the choice would cut into the
// upper of two; NaN when no cutoff is valid (fewer than 10 values above the floor, or only the tail
// of a mode of noise there and no candidate of the scan).
double select_logCount_cutoff(const std::vector<double>& logCount_perCellATAC_highFRiP,
                              const std::string& run_base_name, const std::string& outdir, const Seams& seams = {});
plot::Figure cutoff_scan_figure(const std::vector<CutoffCandidate>& candidates, bool stability, double selected,
                                const std::string& run_base_name);

// Candidates at or below the largest log count of the mixture's non-cell component become non-cells;
// none do when the candidates form one whole mode.
CellTable& perform_GMM1_cellCalling(CellTable& table, const std::string& run_base_name, const std::string& outdir,
                                    const Seams& seams = {});
plot::Figure plot_GMM1_result(const stats::GaussianMixture& gmm1, const std::vector<double>& log_counts,
                              const std::string& run_base_name);

double K_function(double s, const Eigen::VectorXd& lambdas, const Eigen::VectorXd& v_squared, double tau);
bool ellipsoid_intersection_test(const Eigen::MatrixXd& means, const std::vector<Eigen::MatrixXd>& covariances,
                                 double tau = CONFIDENCE_CONST);
std::pair<CellTable*, bool> perform_GMM2_cellCalling(CellTable& table, const std::string& run_base_name,
                                                     const std::string& outdir, const Seams& seams = {});
void make_ellipses(const stats::GaussianMixture& gmm, plot::Axes& ax, double nstd = CONFIDENCE_CONST);
// Points coloured by `clusters` (named `cluster_column` in the legend), ellipses, means, title.
plot::Figure plot_GMM2(const stats::GaussianMixture& gmm2, const std::vector<double>& log_counts,
                       const std::vector<float>& frip, const std::vector<ClusterCode>& clusters,
                       const std::string& cluster_column, const std::string& title);

CellTable& perform_refit_cellCalling(CellTable& table, const std::optional<std::string>& expected_cell_count,
                                     bool I_overlap, const std::string& run_base_name, const std::string& outdir,
                                     const Seams& seams = {});
plot::Figure plot_Refit_result(const CellTable& table, const stats::GaussianMixture& refit_1,
                               const stats::GaussianMixture& refit_2, const std::string& run_base_name);
plot::Figure plot_hist_log_odds_ratio(const std::vector<double>& log_odds_ratio, double log_odds_ratio_cutoff,
                                      const std::string& run_base_name);

// ---------------------------------------------------------------- statistics

// A statistic: an integer, a double, a single-precision real or a text.
using Statistic = std::variant<std::int64_t, double, float, std::string>;
std::string statistic_text(const Statistic& value);

long get_number_putative_cell(const std::vector<ClusterCode>& cellClust_eachStep);
std::vector<Statistic> get_gmm_stats(const CellTable& table, double FRiP_threshold_used, double logCount_cutoff,
                                     long numNoisyCell, long num_cells_inferred_by_basic_algo,
                                     std::optional<bool> I_overlap);
std::vector<Statistic> get_cell_num_stats(const CellTable& table);
std::pair<std::vector<Statistic>, std::vector<Statistic>> get_Tn5_cutsites_in_peaks_stats(const CellTable& table);
std::pair<std::vector<Statistic>, std::vector<Statistic>> get_FRiP_stats(const CellTable& table);

// Header lines of the command's one header text: one line per "\n" piece, a trailing "\r"
// removed, an empty last piece dropped.
std::vector<std::string> header_lines(const std::string& text);
std::string cell_label_stats_text(const std::optional<std::vector<std::string>>& output_header,
                                  const std::optional<std::vector<Statistic>>& algo_stats);
void write_cell_label_stats(const std::string& stats_file, const std::optional<std::vector<std::string>>& output_header,
                            const std::optional<std::vector<Statistic>>& algo_stats);

// ---------------------------------------------------------------- driver and command

std::vector<std::string> call_cells(CellTable& atac_data_per_cell, bool use_dynamic_FRiP_threshold,
                                    const std::optional<std::string>& expected_cell_count,
                                    const std::string& run_base_name,
                                    const std::optional<std::vector<std::string>>& output_header,
                                    const std::string& outdir, const Seams& seams = {});

// The called cell labels, one a line (empty for none): the text of the command's list.
std::string called_cells_text(const std::vector<std::string>& called);

support::Dict cli(int argc, char** argv);
int main(int argc, char** argv);

}  // namespace nucleisift

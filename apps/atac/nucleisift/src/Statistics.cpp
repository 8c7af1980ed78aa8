/*
 * Builds the cell-label statistics file from 22 values. cell_label_stats_text reads them in the
 * order of six sections. Each section writes a tag row, a names row and a values row as CSV, after
 * any header lines. With no values, typed zeros stand in for them. get_gmm_stats returns the first
 * section's 7 values and get_cell_num_stats the 3 counts. The Tn5 and FRiP helpers each give a
 * triple of means and a triple of medians. Statistic holds an integer, double, float or string,
 * and each kind has its own text form.
 */
#include <algorithm>
#include <cmath>

#include "Internal.h"
#include "support/Csv.h"
#include "support/Files.h"
#include "support/PyText.h"
#include "support/Utils.h"

namespace nucleisift {

namespace {

// The number of names in a section is how many consecutive values it consumes.
struct Section {
    const char* tag;
    std::vector<std::string> names;
};

const std::vector<Section>& sections() {
    static const std::vector<Section> all = {
        {"#GMM_Algorithm_Stats#",
         {"FRiP_Threshold", "Tn5_Cutsites_in_Peaks_Threshold", "Num_Cells_Low_FRiP_or_Low_Tn5_Cutsites_in_Peaks",
          "Num_Cells_Inferred_by_Basic_Algo", "Num_Cells_Flagged_Noise_by_Refit",
          "Num_Additional_Cells_Detected_by_Refit", "Did_2nd_GMM_Used"}},
        {"#Counts#", {"Putative_Cells", "Noise_Cells", "Ratio_Noise:Putative_Cells"}},
        {"#Averages_of_Tn5_Cutsites_in_Peaks#",
         {"Tn5_Cutsites_in_Peaks_per_Putative_Cell", "Tn5_Cutsites_in_Peaks_per_Noise_Cell",
          "Ratio_Mean_Tn5_Cutsites_in_Peaks_per_Putative:Noise_Cell"}},
        {"#Medians_of_Tn5_Cutsites_in_Peaks#",
         {"Tn5_Cutsites_in_Peaks_per_Putative_Cell", "Tn5_Cutsites_in_Peaks_per_Noise_Cell",
          "Log10_Ratio_Median_Tn5_Cutsites_in_Peaks_per_Putative:Noise_Cell"}},
        {"#Averages_FRiP#",
         {"FRiP_per_Putative_Cell", "FRiP_per_Noise_Cell", "Ratio_Mean_FRiP_per_Putative:Noise_Cell"}},
        {"#Medians_FRiP#",
         {"FRiP_per_Putative_Cell", "FRiP_per_Noise_Cell", "Ratio_Median_FRiP_per_Putative:Noise_Cell"}},
    };
    return all;
}

// Exactly 22 zeros, typed per position, with "FALSE" in the seventh place for Did_2nd_GMM_Used.
std::vector<Statistic> default_stats() {
    const Statistic zero = std::int64_t{0}, real_zero = 0.0;
    return {real_zero, real_zero, zero,      zero,      zero,      zero,      std::string("FALSE"),
            zero,      zero,      real_zero, real_zero, real_zero, real_zero, zero,
            zero,      real_zero, real_zero, real_zero, real_zero, real_zero, real_zero,
            real_zero};
}

// Doubles pass through clean_up_decimal, and floats only when finite, cast back to float. Integers
// and strings pass through unchanged.
Statistic clean_up(const Statistic& value) {
    if (const double* d = std::get_if<double>(&value)) return support::utils::clean_up_decimal(*d);
    if (const float* f = std::get_if<float>(&value))
        return std::isfinite(*f) ? static_cast<float>(support::utils::clean_up_decimal(*f)) : *f;
    return value;
}

template <typename T>
T median_of(std::vector<T> values) {
    // An empty input or any NaN gives NaN, so T must be a floating type.
    if (values.empty()) return std::numeric_limits<T>::quiet_NaN();
    for (T v : values)
        if (std::isnan(v)) return std::numeric_limits<T>::quiet_NaN();
    const std::size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
    const T upper = values[mid];
    // For an even size, the lower middle is the largest value left of mid: {4, 1, 3, 2} gives
    // upper 3 and lower 2, so the median is 2.5. The copy taken by value keeps the caller's order.
    if (values.size() % 2 == 1) return upper;
    const T lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
    return (lower + upper) / T(2);
}

// Column values of the rows labelled "Cells" and "Non cells".
template <typename T, typename Column>
std::pair<std::vector<T>, std::vector<T>> split_by_cell_type(const CellTable& table, const Column& column) {
    // The first list takes rows typed Cells and the second takes every other row, each converted
    // to T.
    std::pair<std::vector<T>, std::vector<T>> out;
    const std::vector<CellType>& types = table.cellType.value();
    for (std::size_t row = 0; row < table.size(); ++row)
        (types[row] == CellType::Cells ? out.first : out.second).push_back(static_cast<T>(column[row]));
    return out;
}

}  // namespace

std::string statistic_text(const Statistic& value) {
    if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&value)) return support::repr_real(*d);
    if (const auto* f = std::get_if<float>(&value)) return support::repr_float32(*f);
    return std::get<std::string>(value);
}

long get_number_putative_cell(const std::vector<ClusterCode>& cellClust_eachStep) {
    return static_cast<long>(std::count(cellClust_eachStep.begin(), cellClust_eachStep.end(), CELL_CLUST));
}

std::vector<Statistic> get_gmm_stats(const CellTable& table, double FRiP_threshold_used, double logCount_cutoff,
                                     long numNoisyCell, long num_cells_inferred_by_basic_algo,
                                     std::optional<bool> I_overlap) {
    // The counts stay zero unless I_overlap is given and the refit has set I_include. They follow
    // the refit's rules: demoted first-mixture cells with overlap, promoted second-mixture
    // non-cells without it.
    std::int64_t flagged_noise = 0, additional = 0;
    if (I_overlap && table.I_include) {
        const std::vector<bool>& include = *table.I_include;
        const std::vector<ClusterCode>& call =
            *I_overlap ? table.cellCluster_gmm1.value() : table.cellCluster_gmm2.value();
        for (std::size_t row = 0; row < table.size(); ++row) {
            if (*I_overlap && call[row] == CELL_CLUST && !include[row]) ++flagged_noise;
            if (!*I_overlap && call[row] == NONCELL_CLUST && include[row]) ++additional;
        }
    }
    // Back from log10 and truncated: a cutoff of 2.5 gives 316.2… and reports 316.
    const double threshold = std::pow(10.0, logCount_cutoff);
    return {FRiP_threshold_used,
            static_cast<std::int64_t>(std::trunc(threshold)),
            static_cast<std::int64_t>(numNoisyCell),
            static_cast<std::int64_t>(num_cells_inferred_by_basic_algo),
            flagged_noise,
            additional,
            std::string(I_overlap && !*I_overlap ? "TRUE" : "FALSE")};
}

std::vector<Statistic> get_cell_num_stats(const CellTable& table) {
    const std::vector<CellType>& types = table.cellType.value();
    const auto cells = static_cast<std::int64_t>(std::count(types.begin(), types.end(), CellType::Cells));
    const auto non_cells = static_cast<std::int64_t>(types.size()) - cells;
    // With no cells the ratio is the integer 0, and with no non-cells the double 0.0. Otherwise 90
    // cells and 10 non-cells give 0.111….
    if (cells == 0) return {std::int64_t{0}, non_cells, std::int64_t{0}};
    if (non_cells == 0) return {cells, std::int64_t{0}, 0.0};
    return {cells, non_cells, static_cast<double>(non_cells) / static_cast<double>(cells)};
}

namespace {

// The overloads keep each column's precision: doubles skip NaN, and floats are averaged in single
// precision.
double mean_of(const std::vector<double>& values) { return detail::mean_skipping_nan(values); }
float mean_of(const std::vector<float>& values) { return detail::float32_mean(values); }

// Means and medians of a column over cells and non-cells, in the column's precision; the third
// median value is median_ratio(cells, non-cells).
template <typename T, typename Ratio>
std::pair<std::vector<Statistic>, std::vector<Statistic>> means_and_medians(
    const std::pair<std::vector<T>, std::vector<T>>& groups, Ratio median_ratio) {
    const auto& [cells, non_cells] = groups;
    const T mean_non = mean_of(non_cells), median_non = median_of(non_cells);
    // With no cells, the cell value and the ratio are integer zeros in both triples, while the
    // non-cell values are still reported.
    if (cells.empty())
        return {{std::int64_t{0}, mean_non, std::int64_t{0}}, {std::int64_t{0}, median_non, std::int64_t{0}}};
    const T mean_cells = mean_of(cells), median_cells = median_of(cells);
    // The mean ratio divides the means directly; only the median ratio goes through the callback.
    return {{mean_cells, mean_non, mean_cells / mean_non},
            {median_cells, median_non, median_ratio(median_cells, median_non)}};
}

}  // namespace

std::pair<std::vector<Statistic>, std::vector<Statistic>> get_Tn5_cutsites_in_peaks_stats(const CellTable& table) {
    return means_and_medians(split_by_cell_type<double>(table, table.transposase_sites_in_peaks),
                             [](double cells, double non_cells) { return std::log10(cells / non_cells); });
}

std::pair<std::vector<Statistic>, std::vector<Statistic>> get_FRiP_stats(const CellTable& table) {
    return means_and_medians(split_by_cell_type<float>(table, table.fraction_transposase_sites_in_peaks),
                             [](float cells, float non_cells) { return cells / non_cells; });
}

std::vector<std::string> header_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        // Each piece loses one trailing carriage return, so CRLF text splits like LF text.
        std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!piece.empty() && piece.back() == '\r') piece.pop_back();
        if (end == std::string::npos) {
            // Only a final empty piece is dropped: "a\r\nb\n" gives {"a", "b"}, while "a\n\nb"
            // keeps its empty middle line.
            if (!piece.empty()) lines.push_back(std::move(piece));
            return lines;
        }
        lines.push_back(std::move(piece));
        start = end + 1;
    }
}

std::string cell_label_stats_text(const std::optional<std::vector<std::string>>& output_header,
                                  const std::optional<std::vector<Statistic>>& algo_stats) {
    std::vector<Statistic> values;
    if (algo_stats)
        for (const Statistic& value : *algo_stats) values.push_back(clean_up(value));
    else
        values = default_stats();
    // Fewer than 22 values are refused; any beyond 22 are never read.
    if (values.size() < 22)
        throw std::invalid_argument("the cell-calling statistics hold " + std::to_string(values.size()) +
                                    " values, not 22");
    std::string text;
    // Each header line is written back with a newline, before the first section.
    if (output_header)
        for (const std::string& line : *output_header) text += line + "\n";
    std::size_t position = 0;
    for (const Section& section : sections()) {
        text += support::csv::format_row({section.tag});
        text += support::csv::format_row(section.names);
        std::vector<std::string> fields;
        // position carries across sections, so the values must come in section order.
        for (std::size_t i = 0; i < section.names.size(); ++i) fields.push_back(statistic_text(values[position++]));
        text += support::csv::format_row(fields);
    }
    return text;
}

void write_cell_label_stats(const std::string& stats_file, const std::optional<std::vector<std::string>>& output_header,
                            const std::optional<std::vector<Statistic>>& algo_stats) {
    // The whole text is built before anything is written.
    support::write_text_file(stats_file, cell_label_stats_text(output_header, algo_stats));
}

}  // namespace nucleisift

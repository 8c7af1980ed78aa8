/*
 * Builds and writes the SIEVEX depth plot of one gene and lists the plots already written for a
 * sample. depth_distribution_figure turns each molecule's read count and a fitted ModelAttributes
 * into a figure with two y scales. save_plot_counts_per_mol_distribution pairs that figure with
 * the checked path from depth_plot_path and hands both to emit_figure, through the caller's sink.
 * depth_plots_in finds plots by the same name pattern that depth_plot_path produces.
 */
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string_view>

#include "ReadCounts.h"
#include "noisefloor/Noisefloor.h"
#include "plot/Render.h"
#include "support/Names.h"
#include "support/PyText.h"

namespace noisefloor {

namespace {

constexpr int kDotsPerInch = 400;
constexpr std::string_view kPlotNameEnd = "_SIEVEX_cutoff.png";

// Rounds to two decimals before printing, so an AIC of 1234.5678 appears as 1234.57.
std::string rounded_text(double x) { return support::repr_real(support::py_round(x, 2)); }

std::vector<double> as_vector(const Eigen::VectorXd& v) { return std::vector<double>(v.data(), v.data() + v.size()); }

}  // namespace

std::string depth_plot_path(const std::string& outdir, const std::string& sample, const std::string& gene) {
    // Sample and gene come from the input: they must not lead the file out of the plot folder.
    const std::string file_name = sample + "_" + gene + std::string(kPlotNameEnd);
    // Throws before any path is returned, so a bad name never reaches the plot writer.
    support::check_outside_name("plot file name", file_name);
    return outdir + "/" + file_name;
}

std::vector<std::string> depth_plots_in(const std::string& outdir, const std::string& sample) {
    std::vector<std::string> plots;
    // A missing folder gives an empty list instead of the exception that directory_iterator would
    // throw.
    if (!std::filesystem::is_directory(outdir)) return plots;
    const std::string start = sample + "_";
    for (const auto& entry : std::filesystem::directory_iterator(outdir)) {
        const std::string name = entry.path().filename().string();
        // The strict length test requires at least one character between the sample prefix and the
        // fixed ending, so "S__SIEVEX_cutoff.png" is not counted for sample "S".
        if (name.size() > start.size() + kPlotNameEnd.size() && name.starts_with(start) && name.ends_with(kPlotNameEnd))
            plots.push_back(outdir + "/" + name);
    }
    // The directory iteration order is unspecified, and sorting makes the list repeatable.
    std::sort(plots.begin(), plots.end());
    return plots;
}

plot::Figure depth_distribution_figure(const std::vector<std::int64_t>& count_per_mol, const std::string& gene,
                                       const ModelAttributes& model_attributes, int bin_number) {
    plot::Figure figure;
    figure.dpi = kDotsPerInch;
    const std::size_t ax1_index = figure.add_axes();
    // The twin axes share the x axis (log depth) but have their own y scale, so molecule counts
    // and component densities can be drawn together.
    const std::size_t ax2_index = figure.twinx(ax1_index);
    plot::Axes& ax1 = figure.axes[ax1_index];
    plot::Axes& ax2 = figure.axes[ax2_index];

    std::vector<double> depths;
    depths.reserve(count_per_mol.size());
    for (std::int64_t c : count_per_mol) depths.push_back(log_depth(c));
    ax1.hist(std::move(depths), bin_number, "blue", 0.5);

    // The cut-off is on the log10(reads + 1) scale, and the title shows 10 to that power: a
    // cut-off of 0.5 appears as 3.16. A refused fit shows 0.1 for the cut-off and -1 for both AIC
    // and covariance.
    ax2.title = gene + " - cut " + rounded_text(std::pow(10.0, model_attributes.cutoff)) + " - aic " +
                rounded_text(model_attributes.aic) + " - cov " + rounded_text(model_attributes.covar);
    ax1.xlabel = {"Log10(No. of Read Counts per UMI)"};
    ax1.ylabel = {"Frequency: No. of Molecules", "blue", 0.5};
    ax2.ylabel = {"Fit Line", "green"};

    ax2.axvline(model_attributes.cutoff, "red", 6);
    ax2.axvline(model_attributes.noise_center_line, "yellow", 4);
    ax2.axvline(model_attributes.signal_center_line, "blue", 4);
    const std::vector<double> grid = as_vector(model_attributes.spaced_interval);
    // Each pair gives a column of pdf_individual and an index into spaced_interval. A refused fit
    // has no pairs, so only the three lines above are drawn.
    for (const auto& [component, peak] : model_attributes.peak_index_dict) {
        ax2.axvline(model_attributes.spaced_interval(peak), "green", 1);
        ax2.plot(grid, as_vector(model_attributes.pdf_individual.col(component)), "green", 1.5,
                 plot::LineStyle::Dashed);
    }
    // The left edge leaves room for the bins near zero, and the density scale starts at 0.
    ax1.xlim.low = -0.5;
    ax2.ylim.low = 0;
    return figure;
}

void save_plot_counts_per_mol_distribution(const std::vector<std::int64_t>& count_per_mol, const std::string& outdir,
                                           const std::string& sample, const std::string& gene,
                                           const ModelAttributes& model_attributes, int bin_number,
                                           const FigureSink& draw) {
    plot::Figure figure = depth_distribution_figure(count_per_mol, gene, model_attributes, bin_number);
    plot::emit_figure(draw, std::move(figure), depth_plot_path(outdir, sample, gene));
}

}  // namespace noisefloor

/*
 * Tests the noisefloor code, which models read counts per molecule on a log10 scale as two
 * populations and cuts between them. It checks the evaluation grid, and derives the cut-off and
 * the centre lines from hand-built component densities. It also checks when a fit is accepted, the
 * status and counts si_error_correction reports, with or without a drawn fit, and the layout of
 * the depth figure. Small helpers build count vectors and spread them over cells.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "../common/ScratchDirectory.h"
#include "../support/LogCapture.h"
#include "noisefloor/Noisefloor.h"
#include "plot/Render.h"

namespace noisefloor {
namespace {

// times copies of one count.
std::vector<std::int64_t> repeated(std::int64_t count, int times) { return std::vector<std::int64_t>(times, count); }

// Concatenates the parts in order.
std::vector<std::int64_t> joined(std::initializer_list<std::vector<std::int64_t>> parts) {
    std::vector<std::int64_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// 300 singletons and 300 molecules of 40 to 59 reads: two clear populations.
std::vector<std::int64_t> bimodal() {
    std::vector<std::int64_t> counts = repeated(1, 300);
    // Each count from 40 to 59 appears 15 times, totalling 15 x 990 = 14850 reads.
    for (int i = 0; i < 300; ++i) counts.push_back(40 + i % 20);
    return counts;
}

TEST(SpacedIntervals, RunsHalfALogUnitBeyondTheData) {
    // log10(2) - 0.5 = -0.19897 and log10(1001) + 0.5 = 3.50043, with 99 equal steps across the
    // widened range.
    const Eigen::VectorXd grid = spaced_intervals(std::log10(2.0), std::log10(1001.0), 100);
    ASSERT_EQ(grid.size(), 100);
    EXPECT_NEAR(grid(0), -0.19897, 5e-6);
    EXPECT_NEAR(grid(99), 3.50043, 5e-6);
    EXPECT_DOUBLE_EQ(grid(99), std::log10(1001.0) + 0.5);
    EXPECT_NEAR(grid(1) - grid(0), (std::log10(1001.0) - std::log10(2.0) + 1) / 99, 1e-12);
}

// A model given by the weighted density of each component on the grid.
struct HandBuiltModel {
    Eigen::MatrixXd pdf;  // grid points x 2
    // The log of the summed density at each point, after checking that the grid has one row per
    // point.
    Eigen::VectorXd score_samples(const Eigen::MatrixXd& points) const {
        EXPECT_EQ(points.rows(), pdf.rows());
        return pdf.rowwise().sum().array().log();
    }
    // Each row divided by its sum, so a point's two values add to 1.
    Eigen::MatrixXd predict_proba(const Eigen::MatrixXd&) const {
        return pdf.array().colwise() / pdf.rowwise().sum().array();
    }
};

// Both vectors must have the same length, since the second is read at the first's indices.
HandBuiltModel model_of(std::vector<double> component0, std::vector<double> component1) {
    HandBuiltModel m;
    m.pdf.resize(static_cast<Eigen::Index>(component0.size()), 2);
    for (std::size_t k = 0; k < component0.size(); ++k) {
        m.pdf(static_cast<Eigen::Index>(k), 0) = component0[k];
        m.pdf(static_cast<Eigen::Index>(k), 1) = component1[k];
    }
    return m;
}

Eigen::VectorXd grid_of(int n) {
    Eigen::VectorXd g(n);
    // Points 0, 0.1, 0.2, and so on, so an index k reads back as 0.1 k.
    for (int k = 0; k < n; ++k) g(k) = 0.1 * k;
    return g;
}

TEST(GetValuesFromModel, NoisePeakFirstWhateverTheComponentOrder) {
    const std::vector<double> low = {1, 4, 6, 3, 1, 0.5, 0.2, 0.1};
    const std::vector<double> high = {0.01, 0.1, 0.5, 1, 2.5, 5, 3, 1};
    for (bool reversed : {false, true}) {
        // Swapping the columns checks that the noise peak is chosen by position on the grid, not
        // by column.
        const auto model = reversed ? model_of(high, low) : model_of(low, high);
        const ModelAttributes a = get_values_from_model(model, grid_of(8));
        ASSERT_TRUE(a.valid);
        // Peaks at 2 (low) and 5 (high); the curves cross between 3 (|3-1|) and 4 (|1-2.5|): closest at 4.
        EXPECT_DOUBLE_EQ(a.cutoff, 0.4);
        EXPECT_DOUBLE_EQ(a.noise_center_line, 0.2);
        EXPECT_DOUBLE_EQ(a.signal_center_line, 0.5);
        using Peaks = std::vector<std::pair<int, Eigen::Index>>;
        EXPECT_EQ(a.peak_index_dict, reversed ? (Peaks{{0, 5}, {1, 2}}) : (Peaks{{0, 2}, {1, 5}}));
        // pdf_individual keeps the given density, not a share: the low component is 1 at index 4.
        EXPECT_NEAR(a.pdf_individual(4, reversed ? 1 : 0), 1, 1e-12);
        EXPECT_EQ(a.aic, -1);  // added only by the fit
    }
}

TEST(GetValuesFromModel, EqualPeaksGiveTheInvalidMap) {
    LogCapture log;
    // Both components peak at index 1, so no separation exists and the invalid map is returned
    // without a log line.
    const ModelAttributes a = get_values_from_model(model_of({1, 5, 2}, {0.5, 3, 1}), grid_of(3));
    EXPECT_FALSE(a.valid);
    EXPECT_EQ(a.cutoff, -1);
    EXPECT_EQ(a.noise_center_line, 0);
    EXPECT_EQ(a.signal_center_line, 0);
    EXPECT_TRUE(a.peak_index_dict.empty());
    EXPECT_EQ(a.spaced_interval.size(), 3);
    EXPECT_EQ(a.pdf_individual.rows(), 3);
    EXPECT_EQ(log.text(), "");
}

TEST(GetValuesFromModel, TiesAndAdjacentPeaks) {
    // Adjacent peaks: only the noise peak is a candidate.
    ModelAttributes a = get_values_from_model(model_of({1, 5, 1, 0}, {0, 1, 5, 1}), grid_of(4));
    // Peaks at 1 and 2 leave no point strictly between them, so the cut-off falls on the noise
    // peak, 0.1.
    EXPECT_DOUBLE_EQ(a.cutoff, 0.1);
    // A maximum reached twice: the lowest index is the peak (component 0 at 1, not 2).
    a = get_values_from_model(model_of({1, 5, 5, 1, 0, 0}, {0, 0, 1, 2, 2, 6}), grid_of(6));
    EXPECT_EQ(a.peak_index_dict.front().second, 1);
    // Equal closeness at 3 and 4 (|2-1| both): the point nearest the noise peak wins.
    EXPECT_DOUBLE_EQ(a.cutoff, 0.3);
    // Curves that come closest at the noise peak itself.
    a = get_values_from_model(model_of({4, 0.5, 0.1}, {3.9, 5, 6}), grid_of(3));
    EXPECT_DOUBLE_EQ(a.cutoff, 0.0);
    // A density that is not a number has no maximum.
    EXPECT_THROW(get_values_from_model(model_of({1, NAN}, {1, 2}), grid_of(2)), std::runtime_error);
}

TEST(SievexReadsPerMol, AcceptsASeparationAboveOneReadOnly) {
    LogCapture log;
    const ModelAttributes fit = sievex_reads_per_mol(bimodal(), 100);
    ASSERT_TRUE(fit.valid);
    // The cut-off must lie above the singletons and below the deep group, whose counts start at
    // 40.
    EXPECT_GT(fit.cutoff, std::log10(2.0));
    EXPECT_LT(fit.cutoff, std::log10(41.0));
    EXPECT_EQ(fit.covar, 0.01);
    EXPECT_TRUE(std::isfinite(fit.aic));
    EXPECT_EQ(fit.spaced_interval.size(), 100);
    EXPECT_EQ(log.text(), "");

    // Repeatable: the same input gives the same model, cut-off and criterion.
    const ModelAttributes again = sievex_reads_per_mol(bimodal(), 100);
    EXPECT_EQ(again.cutoff, fit.cutoff);
    EXPECT_EQ(again.aic, fit.aic);
    EXPECT_EQ(again.pdf_individual, fit.pdf_individual);

    // A cut-off exactly at log10(2) is refused and logged.
    ModelAttributes at_one_read = fit;
    at_one_read.cutoff = std::log10(2.0);
    // A cut-off at or below log10(2), a separation of one read, is refused: every field returns to
    // -1 or empty and an info line is logged.
    const ModelAttributes refused = accept_fit(at_one_read, 12.5);
    EXPECT_FALSE(refused.valid);
    EXPECT_EQ(refused.cutoff, -1);
    EXPECT_EQ(refused.aic, -1);
    EXPECT_EQ(refused.covar, -1);
    EXPECT_EQ(refused.spaced_interval.size(), 0);
    EXPECT_NE(log.text().find(" - INFO - only one component found -- assigning value -1 to sievex_cut_off ...\n"),
              std::string::npos);
    // The next double above log10(2) is accepted, and the given criterion replaces the aic.
    at_one_read.cutoff = std::nextafter(std::log10(2.0), 1.0);
    EXPECT_EQ(accept_fit(at_one_read, 12.5).aic, 12.5);
}

TEST(SievexReadsPerMol, OnePopulationIsRefused) {
    LogCapture log;
    // 200 molecules of two reads and one singleton form a single population.
    const ModelAttributes fit = sievex_reads_per_mol(joined({repeated(2, 200), repeated(1, 1)}), 100);
    EXPECT_FALSE(fit.valid);
    EXPECT_EQ(fit.cutoff, -1);
    EXPECT_NE(log.text().find("only one component found"), std::string::npos);
}

ValidCounters in_cells(const std::vector<std::int64_t>& counts) {
    // Spread over three cells to show that the cells do not matter.
    ValidCounters counters = {{"7", {}}, {"3", {}}, {"9", {}}};
    // Round robin over cells "7", "3" and "9".
    for (std::size_t i = 0; i < counts.size(); ++i) counters[i % 3].second.push_back(counts[i]);
    return counters;
}

struct Outcome {
    const char* what;
    std::vector<std::int64_t> counts;
    support::Value min_depth;
    const char* status;
    std::int64_t reads, molecules;
    double depth;
};

TEST(SiErrorCorrection, OutcomesWithoutAFit) {
    // Fewer than 20 non-singletons, or a mean under 4 (61 over 20 is 3.05), give low_depth. In the
    // invalid fit, minDepth 2 drops the singleton: 150 x 4 + 150 x 5 = 1350 reads over 300
    // molecules.
    const std::vector<Outcome> outcomes = {
        {"no molecule", {}, 0, "low_depth", 0, 0, NAN},
        {"only singletons", repeated(1, 50), 0, "low_depth", 50, 50, 1.0},
        {"19 deep non-singletons", joined({repeated(100, 19), repeated(1, 5)}), 0, "low_depth", 1905, 24, 1905 / 24.0},
        {"20 shallow non-singletons", joined({repeated(3, 19), repeated(4, 1), {1}}), 0, "low_depth", 62, 21,
         62 / 21.0},
        {"20 with a mean of exactly 4 and no singleton", joined({repeated(2, 10), repeated(6, 10)}), 0, "pass", 80, 20,
         4.0},
        {"invalid fit", joined({{1}, repeated(4, 150), repeated(5, 150)}), 2, "separation_failed", 1350, 300, 4.5},
    };
    ScratchDirectory dir;
    for (const auto& o : outcomes) {
        const support::Dict result = si_error_correction(in_cells(o.counts), "S1", "0", "CD3E");
        // Exactly these five keys, in this order.
        ASSERT_EQ(result.size(), 5u) << o.what;
        const std::vector<std::string> keys = {"minDepth", "status", "reads", "molecules", "depth"};
        std::size_t i = 0;
        for (const auto& [key, value] : result) EXPECT_EQ(key, keys[i++]) << o.what;
        EXPECT_EQ(result.at("minDepth"), o.min_depth) << o.what;
        EXPECT_EQ(result.at("status").as_text(), o.status) << o.what;
        EXPECT_EQ(result.at("reads").as_int(), o.reads) << o.what;
        EXPECT_EQ(result.at("molecules").as_int(), o.molecules) << o.what;
        if (std::isnan(o.depth))
            EXPECT_TRUE(std::isnan(result.at("depth").as_real())) << o.what;
        else
            EXPECT_DOUBLE_EQ(result.at("depth").as_real(), o.depth) << o.what;
    }
    // No case draws a fit, so the graph folder is never created.
    EXPECT_FALSE(std::filesystem::exists(dir.path / "SIEVEXgraphs"));
}

TEST(SiErrorCorrection, ValidFitKeepsTheDeepMoleculesAndDrawsThem) {
    // Runs once without and once with an existing SIEVEXgraphs folder. Both must draw the plot.
    for (bool folder_exists : {false, true}) {
        ScratchDirectory dir;
        if (folder_exists) std::filesystem::create_directory(dir.path / "SIEVEXgraphs");
        const support::Dict result = si_error_correction(in_cells(bimodal()), "run1", "3", "CD3E");
        const double min_depth = result.at("minDepth").as_real();
        EXPECT_TRUE(result.at("minDepth").is_real());
        // The minimum depth falls above 2 and at most 40, so exactly the 300 deep molecules
        // remain: 300 x 49 + 150 = 14850 reads.
        EXPECT_GT(min_depth, 2);
        EXPECT_LE(min_depth, 40);
        EXPECT_EQ(result.at("status").as_text(), "pass");
        EXPECT_EQ(result.at("molecules").as_int(), 300);
        EXPECT_EQ(result.at("reads").as_int(), 300 * 49 + 150);
        EXPECT_DOUBLE_EQ(result.at("depth").as_real(), (300 * 49 + 150) / 300.0);
        // The file name is run, sample and gene joined by underscores.
        const auto png = dir.path / "SIEVEXgraphs" / "run1_3_CD3E_SIEVEX_cutoff.png";
        ASSERT_TRUE(std::filesystem::exists(png));
        EXPECT_EQ(plot::png_size(png.string()), std::make_pair(2560, 1920));
    }
}

TEST(SiErrorCorrection, AFileInPlaceOfTheFolderIsAnError) {
    ScratchDirectory dir;
    // A plain file where the folder should be makes the call throw.
    writeWholeFile(dir.path / "SIEVEXgraphs", "not a folder");
    EXPECT_ANY_THROW(si_error_correction(in_cells(bimodal()), "run1", "3", "CD3E"));
}

TEST(DepthPlot, DescribesTheDistributionTheCurvesAndTheCutoff) {
    EXPECT_EQ(depth_plot_path("/w/SIEVEXgraphs", "S1_A", "CD3E"), "/w/SIEVEXgraphs/S1_A_CD3E_SIEVEX_cutoff.png");
    // Gene names that would leave the folder or hold a tab are rejected.
    EXPECT_THROW(depth_plot_path("/w/SIEVEXgraphs", "S1_A", "../../etc/x"), std::invalid_argument);
    EXPECT_THROW(depth_plot_path("/w/SIEVEXgraphs", "S1_A", "CD\t3"), std::invalid_argument);

    ModelAttributes a = sievex_reads_per_mol(bimodal(), 100);
    // Sets a known cut-off and aic so the title text can be checked exactly.
    a.cutoff = std::log10(3.98);
    a.aic = 96.5;
    const plot::Figure figure = depth_distribution_figure(bimodal(), "CD3E", a, 100);
    EXPECT_EQ(figure.width_px(), 2560);
    EXPECT_EQ(figure.height_px(), 1920);
    ASSERT_EQ(figure.axes.size(), 2u);
    const plot::Axes& ax1 = figure.axes[0];
    const plot::Axes& ax2 = figure.axes[1];
    EXPECT_EQ(ax2.twin_of, 0);
    EXPECT_EQ(ax2.title, "CD3E - cut 3.98 - aic 96.5 - cov 0.01");
    EXPECT_EQ(ax1.xlabel.text, "Log10(No. of Read Counts per UMI)");
    EXPECT_EQ(ax1.ylabel.text, "Frequency: No. of Molecules");
    EXPECT_EQ(ax1.ylabel.color, "blue");
    EXPECT_EQ(ax1.ylabel.alpha, 0.5);
    EXPECT_EQ(ax2.ylabel.text, "Fit Line");
    EXPECT_EQ(ax2.ylabel.color, "green");
    EXPECT_EQ(ax1.xlim.low, -0.5);
    EXPECT_FALSE(ax1.xlim.high);
    EXPECT_EQ(ax2.ylim.low, 0.0);

    const auto bars = ax1.all<plot::Histogram>();
    ASSERT_EQ(bars.size(), 1u);
    // One value per molecule on a log10(count + 1) scale, so a singleton sits at log10(2). 101
    // edges make 100 bins.
    EXPECT_EQ(bars[0]->values.size(), 600u);
    EXPECT_EQ(bars[0]->edges.size(), 101u);
    EXPECT_DOUBLE_EQ(bars[0]->values.front(), std::log10(2.0));
    EXPECT_EQ(bars[0]->color, "blue");
    EXPECT_EQ(bars[0]->alpha, 0.5);

    const auto vlines = ax2.all<plot::VLine>();
    ASSERT_EQ(vlines.size(), 5u);
    // Cut-off in red at width 6, the noise and signal centres at width 4, then two thin green
    // lines.
    const std::vector<std::pair<std::string, double>> looks = {
        {"red", 6}, {"yellow", 4}, {"blue", 4}, {"green", 1}, {"green", 1}};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(vlines[i]->color, looks[i].first);
        EXPECT_EQ(vlines[i]->width, looks[i].second);
    }
    EXPECT_DOUBLE_EQ(vlines[0]->x, std::log10(3.98));
    EXPECT_EQ(vlines[1]->x, a.noise_center_line);
    EXPECT_EQ(vlines[2]->x, a.signal_center_line);
    const auto curves = ax2.all<plot::Line>();
    ASSERT_EQ(curves.size(), 2u);
    for (const auto* curve : curves) {
        EXPECT_EQ(curve->style, plot::LineStyle::Dashed);
        EXPECT_EQ(curve->color, "green");
        EXPECT_EQ(curve->x.size(), 100u);
    }
    // All vertical lines sit on the twin axis, none on the histogram's.
    EXPECT_TRUE(ax1.all<plot::VLine>().empty());

    // A cut-off of 0.30103 is about log10(2), which the title shows as 2.0.
    a.cutoff = 0.30103;
    EXPECT_EQ(depth_distribution_figure(bimodal(), "CD3E", a, 100).axes[1].title,
              "CD3E - cut 2.0 - aic 96.5 - cov 0.01");
}

}  // namespace
}  // namespace noisefloor

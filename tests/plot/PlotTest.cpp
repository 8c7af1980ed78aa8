/*
 * Checks the plot library from the figure description down to the written PNG. A figure's axes
 * hold the drawn items (histograms, lines, vertical markers, scatters), and the tests read them
 * back by type with all<T>(). render_png turns a figure into an image whose pixel size is its inch
 * size times its dots per inch. Other tests pin the histogram bin rules, colour names, the
 * automatic data limits and emit_figure's choice between a caller's sink and a file. They also
 * check that a failed render leaves neither a file nor an open descriptor.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "../support/ScratchFolder.h"
#include "plot/Figure.h"
#include "plot/Render.h"

using namespace plot;
namespace fs = std::filesystem;

namespace {
std::string scratch(const std::string& name) { return scratch_path("plot_", name); }

// Counts the entries of /proc/self/fd; the iterator's own descriptor is counted in every call, so
// two counts compare like for like.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
    return n;
}

// A depth-distribution figure: histogram, twin axis with fitted curves and vertical markers.
Figure depth_figure() {
    // 6.4 by 4.8 inches at 400 dots per inch gives the 2560 by 1920 pixels the tests expect.
    Figure fig(6.4, 4.8, 400);
    const std::size_t ax1 = fig.add_axes();
    // twinx records ax1 as the new axes' twin_of, which the first test reads back as 0.
    const std::size_t ax2 = fig.twinx(ax1);
    std::vector<double> x;
    // 500 values that fall on only seven distinct points, spread over 100 bins.
    for (int i = 0; i < 500; ++i) x.push_back(0.30103 + (i % 7) * 0.1);
    fig.axes[ax1].hist(x, 100, "blue", 0.5);
    fig.axes[ax1].xlabel = {"Log10(No. of Read Counts per UMI)"};
    fig.axes[ax1].ylabel = {"Frequency: No. of Molecules", "blue", 0.5};
    fig.axes[ax1].xlim.low = -0.5;
    Axes& a2 = fig.axes[ax2];
    a2.ylabel = {"Fit Line", "green"};
    a2.title = "CD3E - cut 3.98 - aic 96.5 - cov 0.01";
    a2.axvline(0.6, "red", 6);
    a2.axvline(0.3, "yellow", 4);
    a2.axvline(1.0, "blue", 4);
    std::vector<double> grid, pdf0, pdf1;
    for (int i = 0; i < 100; ++i) {
        grid.push_back(-0.2 + i * 0.02);
        pdf0.push_back(std::exp(-std::pow((grid.back() - 0.3) / 0.1, 2)));
        pdf1.push_back(0.5 * std::exp(-std::pow((grid.back() - 1.0) / 0.2, 2)));
    }
    // Each pass adds one thin marker and one dashed curve, so the twin axes ends with five VLines
    // and two Lines.
    for (int c = 0; c < 2; ++c) {
        a2.axvline(c == 0 ? 0.3 : 1.0, "green", 1);
        a2.plot(grid, c == 0 ? pdf0 : pdf1, "green", 1.5, LineStyle::Dashed);
    }
    a2.ylim.low = 0;
    return fig;
}
}  // namespace

TEST(Figure, DescriptionHoldsWhatWasDrawn) {
    const Figure fig = depth_figure();
    ASSERT_EQ(fig.axes.size(), 2u);
    EXPECT_EQ(fig.axes[1].twin_of, 0);
    // Three markers added directly plus one per curve make five; the first one added, red, stays
    // first.
    EXPECT_EQ(fig.axes[1].all<VLine>().size(), 5u);
    const auto curves = fig.axes[1].all<Line>();
    ASSERT_EQ(curves.size(), 2u);
    for (const auto* c : curves) EXPECT_EQ(c->style, LineStyle::Dashed);
    EXPECT_EQ(fig.axes[1].all<VLine>()[0]->color, "red");
    // 100 bins need 101 edges.
    EXPECT_EQ(fig.axes[0].all<Histogram>()[0]->edges.size(), 101u);
    EXPECT_EQ(fig.width_px(), 2560);
    EXPECT_EQ(fig.height_px(), 1920);
}

TEST(Figure, HistogramCountsFollowTheBinRules) {
    const std::vector<double> edges = {2.0, 2.1, 2.2, 2.3};
    // Bins are half open except the last. 2.0 and 2.05 fall in the first bin, 2.1 in the second,
    // and 2.3 closes the last. 2.35, 1.9 and NaN are dropped, giving 2, 1, 1.
    EXPECT_EQ(histogram_counts({2.0, 2.05, 2.1, 2.3, 2.35, 1.9, std::nan("")}, edges), (std::vector<long>{2, 1, 1}));
    // With both values equal, the range is widened by 0.5 on each side, so two bins over 4.5..5.5
    // have edges 4.5, 5.0 and 5.5.
    EXPECT_EQ(equal_width_edges({5, 5}, 2), (std::vector<double>{4.5, 5.0, 5.5}));
    // An unknown colour name throws invalid_argument; steelblue's blue channel is 180 out of 255.
    EXPECT_THROW(parse_color("nocolour"), std::invalid_argument);
    EXPECT_NEAR(parse_color("steelblue").b, 180 / 255.0, 1e-12);
}

TEST(Render, WritesAPngOfTheFigureSize) {
    const std::string path = scratch("S1_A_CD3E_SIEVEX_cutoff.png");
    render_png(depth_figure(), path);
    EXPECT_EQ(png_size(path), std::make_pair(2560, 1920));

    Figure scatter(8, 6, 300);
    Axes& ax = scatter.axes[scatter.add_axes()];
    // scatter returns a reference to the new item, so its legend label can be set in place.
    ax.scatter({2.0, 2.5, 3.0, 3.5}, {0.2, 0.3, 0.5, 0.6}, "darkorange", 0.3, 10, Marker::Square).label = "1";
    ax.scatter({1.0, 1.5}, {0.05, 0.1}, "steelblue", 0.3, 10, Marker::Square).label = "0";
    ax.ellipse(2.5, 0.4, 0.5, 0.2, 30, "navy");
    // A single point with zero line width; the marker fields below give it a black-edged circle.
    Line& mean = ax.plot({2.5}, {0.4}, "red", 0);
    mean.marker = Marker::Circle;
    mean.marker_size = 10;
    mean.marker_edge = "black";
    ax.legend = LegendPlace::OutsideRight;
    ax.legend_title = "cellCluster_gmm2";
    ax.aspect = 1.0;
    ax.title = "run (2 putative cells)";
    const std::string second = scratch("run_GMM2_result.png");
    render_png(scatter, second);
    // 8 by 6 inches at 300 dpi gives 2400 by 1800 pixels.
    EXPECT_EQ(png_size(second), std::make_pair(2400, 1800));
    render_png(scatter, second);  // replaced
    EXPECT_EQ(png_size(second), std::make_pair(2400, 1800));

    // Names are taken as they stand, "%n" included, and nothing is left beside the figure.
    const std::string odd = scratch("gene%n 100%.png");
    render_png(scatter, odd);
    EXPECT_EQ(png_size(odd), std::make_pair(2400, 1800));
    for (const auto& entry : fs::directory_iterator(fs::path(odd).parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
}

TEST(Render, FailuresLeaveNoFile) {
    // A folder that does not exist fails as runtime_error; a figure with no axes fails as
    // invalid_argument before any file appears.
    EXPECT_THROW(render_png(depth_figure(), "/nonexistent-folder/x.png"), std::runtime_error);
    const std::string path = scratch("empty.png");
    EXPECT_THROW(render_png(Figure(), path), std::invalid_argument);
    EXPECT_FALSE(fs::exists(path));
    // Asking the size of an absent file throws as well.
    EXPECT_THROW(png_size(path), std::runtime_error);

    // An error while drawing ends the plot stream: no descriptor stays open, and the next figure draws.
    Figure bad_colour(2, 2, 50);
    bad_colour.axes[bad_colour.add_axes()].plot({0, 1}, {0, 1}, "no-such-colour");
    const std::size_t before = open_descriptors();
    // Three failures in a row show that descriptors do not pile up across calls.
    for (int i = 0; i < 3; ++i) EXPECT_THROW(render_png(bad_colour, path), std::invalid_argument);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_FALSE(fs::exists(path));
}

// Renders with files limited to 4 KiB, so that the device's write stops part way; exits 0 when
// that is reported as a failure and no file is left.
[[noreturn]] void render_with_small_file_limit(const std::string& path) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limits are both 4096 bytes. SIGXFSZ is ignored above, so a write past the
    // limit returns an error instead of killing the child.
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // 3 means the render did not throw, 4 that it threw but left the file, and 0 the expected
    // outcome.
    int status = 3;
    try {
        render_png(depth_figure(), path);
    } catch (const std::runtime_error&) {
        status = fs::exists(path) ? 4 : 0;
    }
    // _Exit leaves the death-test child without running destructors or exit handlers, so the
    // status is the only result the parent sees.
    std::_Exit(status);
}

TEST(Render, AWriteCutShortIsAFailure) {
    // EXPECT_EXIT runs the body in a child process, so the file size limit never reaches the other
    // tests.
    EXPECT_EXIT(render_with_small_file_limit(scratch("cut_short.png")), ::testing::ExitedWithCode(0), "");
}

TEST(Render, AutomaticLimitsAndTheFigureSink) {
    Figure figure(8, 6, 100);
    Axes& ax = figure.axes[figure.add_axes()];
    ax.scatter({1.0, 3.0}, {0.0, 0.5});
    // The data spans 1..3 and 0..0.5. A margin of 5% of each span, 0.1 and 0.025, is added on both
    // sides.
    const DataLimits limits = automatic_limits(ax);
    EXPECT_DOUBLE_EQ(limits.x0, 0.9);
    EXPECT_DOUBLE_EQ(limits.x1, 3.1);
    EXPECT_DOUBLE_EQ(limits.y0, -0.025);
    EXPECT_DOUBLE_EQ(limits.y1, 0.525);
    ax.xlim.low = 0;
    // A fixed low bound replaces the automatic one.
    EXPECT_EQ(automatic_limits(ax).x0, 0);

    std::string captured;
    // Given a sink, emit_figure hands it the figure and path and writes nothing.
    emit_figure([&](Figure, const std::string& path) { captured = path; }, figure, scratch("never_written.png"));
    EXPECT_EQ(captured, scratch("never_written.png"));
    EXPECT_FALSE(std::filesystem::exists(captured));
    // An empty sink makes emit_figure render the PNG itself: 8 by 6 inches at 100 dpi is 800 by
    // 600 pixels.
    emit_figure({}, figure, scratch("written.png"));
    EXPECT_EQ(png_size(scratch("written.png")), std::make_pair(800, 600));
}

TEST(Render, ManyPointsOnFewPixelsStillDrawEveryPixel) {
    Figure figure(2, 2, 50);
    Axes& ax = figure.axes[figure.add_axes()];
    std::vector<double> x, y;
    // 200000 points land on only 35 distinct positions of a 100 by 100 pixel image (2 inches at 50
    // dpi).
    for (int i = 0; i < 200000; ++i) x.push_back(i % 7), y.push_back(i % 5);
    ax.scatter(x, y, "steelblue", 0.3, 10);
    const std::string path = scratch("dense_scatter.png");
    render_png(figure, path);
    EXPECT_EQ(png_size(path), std::make_pair(100, 100));
}

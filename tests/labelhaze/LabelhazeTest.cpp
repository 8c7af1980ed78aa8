/*
 * Tests the labelhaze estimator of how many scores belong to cells, using synthetic lists of
 * scores sorted from high to low. log_normal_scores draws one or more log-normal populations.
 * count_of runs labelhaze::main with a fixed name and index. Each test compares the returned count
 * with the sizes of the populations it built. The cases cover refusal of scores that cannot be
 * ranked, parsing of the expected count, the density grid, knees between two populations, inputs
 * with one population or with outliers, the expected-count and reads-minimum options, and the
 * drawn figure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "labelhaze/Labelhaze.h"
#include "stats/Random.h"

namespace {

// Scores drawn from log-normal populations: `count` values of 10^N(mean, sd) each, descending.
std::vector<double> log_normal_scores(const std::vector<std::tuple<std::size_t, double, double>>& populations,
                                      std::uint64_t seed = 5) {
    // A fixed seed, 5 unless given, makes every list the same on each run, so the count tolerances
    // below stay stable.
    stats::Random random(seed);
    std::vector<double> scores;
    for (const auto& [count, mean, sd] : populations)
        for (std::size_t i = 0; i < count; ++i) {
            // This is the Box-Muller transform, which turns two uniform draws into one standard
            // normal z. Taking u as 1 - uniform() means a uniform draw of 0 gives u = 1, so log(u)
            // is never log(0). With mean 2, sd 0.3 and z = 1, the score is 10^2.3, about 200.
            const double u = 1 - random.uniform(), v = random.uniform();
            scores.push_back(std::pow(10.0, mean + sd * std::sqrt(-2 * std::log(u)) * std::cos(2 * M_PI * v)));
        }
    // Scores must be sorted from high to low, because main refuses a list that rises, as in the
    // {3, 2, 5} case below.
    std::sort(scores.begin(), scores.end(), std::greater<double>());
    return scores;
}

// The name "run" and index 0 are fixed. Only the scores and the options change between calls.
long count_of(const std::vector<double>& scores, labelhaze::Options options = {}) {
    return labelhaze::main(scores, "run", 0, options);
}

TEST(Labelhaze, RefusesScoresItCannotRank) {
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    // Every list falls from high to low except the first one, which rises at its end. The other
    // four bring in, one each, a zero, a negative value, an infinite top score and a NaN.
    for (const std::vector<double>& bad :
         std::vector<std::vector<double>>{{3, 2, 5}, {3, 2, 0}, {3, 2, -1}, {inf, 2, 1}, {3, nan, 1}})
        EXPECT_THROW(count_of(bad), std::invalid_argument);
}

TEST(Labelhaze, ExpectedCountMustBeAPositiveWholeNumber) {
    EXPECT_EQ(labelhaze::parse_expected_cell_count("2000"), 2000);
    EXPECT_EQ(labelhaze::parse_expected_cell_count(" 7 "), 7);
    // The bad inputs are zero, a negative number, letters, a fraction, the empty string, a bare
    // sign and a number with 23 digits, which is beyond the 64-bit range.
    for (const char* bad : {"0", "-3", "abc", "2.5", "", "+", "99999999999999999999999"}) {
        // A try/catch is used instead of EXPECT_THROW so that the message can be checked for the
        // option name, and so that a failure names the input that was wrongly accepted.
        try {
            labelhaze::parse_expected_cell_count(bad);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find("expected_cell_count"), std::string::npos);
        }
    }
}

TEST(Labelhaze, DensityIsTakenOnTheStatedGrid) {
    const auto scores = log_normal_scores({{2000, 2, 0.3}});
    std::vector<double> y;
    for (double s : scores) y.push_back(std::log10(s));
    // The density is estimated on log10 scores. Here they centre near 2 with a spread of 0.3.
    const labelhaze::Density dens = labelhaze::estimate_density(y);
    ASSERT_EQ(dens.grid.size(), 512u);
    // The grid must start exactly at the smallest value. The last point is compared only up to
    // rounding.
    EXPECT_EQ(dens.grid.front(), *std::min_element(y.begin(), y.end()));
    EXPECT_DOUBLE_EQ(dens.grid.back(), *std::max_element(y.begin(), y.end()));
    double area = 0;
    // The trapezoid rule is applied over the 511 intervals between the 512 grid points.
    for (std::size_t j = 1; j < dens.grid.size(); ++j)
        area += 0.5 * (dens.density[j] + dens.density[j - 1]) * (dens.grid[j] - dens.grid[j - 1]);
    EXPECT_NEAR(area, 1.0, 0.05);  // the tails beyond the range are cut off
    EXPECT_EQ(dens.modes.size(), 1u);
    // Two points, or values that are all equal, give no grid. This matches the zero counts in
    // NoKneeWithoutTwoPopulations.
    EXPECT_TRUE(labelhaze::estimate_density({1, 2}).grid.empty());
    EXPECT_TRUE(labelhaze::estimate_density({1, 1, 1, 1}).grid.empty());
}

TEST(Labelhaze, FindsTheUpperOfTwoPopulationsADecadeApart) {
    for (std::size_t upper : {100, 500, 3000}) {
        // The upper population sits at 10^3 and the lower at 10^2, both with sd 0.15, so they are
        // about 6.7 sd apart in log10 terms. Together they always hold 10000 scores.
        const auto scores = log_normal_scores({{upper, 3.0, 0.15}, {10000 - upper, 2.0, 0.15}});
        const long count = count_of(scores);
        // The tolerance is 10% of the upper size. For example, 500 accepts counts from 450 to 550.
        EXPECT_NEAR(static_cast<double>(count), static_cast<double>(upper), 0.1 * static_cast<double>(upper)) << upper;
    }
}

TEST(Labelhaze, NoKneeWithoutTwoPopulations) {
    stats::Random random(9);
    std::vector<double> power_law, flat;
    for (int i = 0; i < 5000; ++i) {
        // This list falls from 1e5 down to 20 over 5000 ranks.
        power_law.push_back(1e5 / (i + 1));  // the r-th score falls as 1 / r
        // Here the log10 values are uniform between 1 and 4, so the density has no valley.
        flat.push_back(std::pow(10.0, 1 + 3 * random.uniform()));
    }
    std::sort(power_law.begin(), power_law.end(), std::greater<double>());
    std::sort(flat.begin(), flat.end(), std::greater<double>());
    EXPECT_EQ(count_of(power_law), 0);
    EXPECT_EQ(count_of(flat), 0);
    EXPECT_EQ(count_of(log_normal_scores({{5000, 2, 0.3}})), 0);
    EXPECT_EQ(count_of({5, 4}), 0);
    EXPECT_EQ(count_of({4, 4, 4, 4}), 0);
}

TEST(Labelhaze, TopOutliersAreNeverTheKnee) {
    auto scores = log_normal_scores({{5000, 2, 0.2}});
    // These three values are far above anything sampled at 10^(2 ± a few × 0.2), so the list still
    // falls from high to low.
    scores.insert(scores.begin(), {1e7, 5e6, 2e6});
    EXPECT_EQ(count_of(scores), 0);
    auto two = log_normal_scores({{400, 3.0, 0.15}, {8000, 2.0, 0.15}});
    two.insert(two.begin(), {1e7, 5e6, 2e6});
    // The expected count is 403: the 400 upper scores plus the 3 outliers, which lie above the
    // knee.
    EXPECT_NEAR(static_cast<double>(count_of(two)), 403, 40);
}

TEST(Labelhaze, ExpectedCountPicksTheNearestValley) {
    // The populations sit at 10^4, 10^3 and 10^2, which leaves two valleys: one after 300 scores
    // and one after 300 + 1500 = 1800.
    const auto scores = log_normal_scores({{300, 4.0, 0.1}, {1500, 3.0, 0.1}, {8000, 2.0, 0.1}});
    labelhaze::Options options;
    options.expected_cell_count = "1700";
    // For 1700, the valley at 1800 is closer than the one at 300.
    EXPECT_NEAR(static_cast<double>(count_of(scores, options)), 1800, 60);
    options.expected_cell_count = "350";
    EXPECT_NEAR(static_cast<double>(count_of(scores, options)), 300, 30);
    // Without a valley the expected count itself, at most the number of scores.
    const auto one = log_normal_scores({{1000, 2, 0.3}});
    options.expected_cell_count = "250";
    // With one population there is no valley, so 250 is returned as it is. A value of 5000 is
    // capped at the 1000 scores in the list.
    EXPECT_EQ(count_of(one, options), 250);
    options.expected_cell_count = "5000";
    EXPECT_EQ(count_of(one, options), 1000);
}

TEST(Labelhaze, ReadsMinimumDropsScoresBeforeCounting) {
    auto scores = log_normal_scores({{300, 3.0, 0.1}, {3000, 2.0, 0.1}});
    labelhaze::Options options;
    // Dropping scores below 500 removes the population at 10^2 and keeps the one at 10^3, so only
    // one mode remains.
    options.reads_per_cell_minimum = 500;  // only the upper population is left: one mode
    EXPECT_EQ(count_of(scores, options), 0);
}

TEST(Labelhaze, DrawsTheDensityWithTheValley) {
    const auto scores = log_normal_scores({{500, 3.0, 0.15}, {5000, 2.0, 0.15}});
    std::string written;
    plot::Figure drawn;
    labelhaze::Options options;
    options.do_plot = true;
    options.outdir = "out";
    // The callback captures the figure and its path instead of writing a file. The path joins
    // outdir, the sample name and the fixed suffix.
    options.draw = [&](plot::Figure figure, const std::string& path) {
        drawn = std::move(figure);
        written = path;
    };
    labelhaze::main(scores, "sample", 0, options);
    EXPECT_EQ(written, "out/sample_putative_cell_count.png");
    ASSERT_EQ(drawn.axes.size(), 1u);
    const auto lines = drawn.axes[0].all<plot::VLine>();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]->color, "red");
    // The line is drawn on the log10 axis, so the valley between 10^2 and 10^3 must fall between
    // 2.2 and 2.8.
    EXPECT_GT(lines[0]->x, 2.2);
    EXPECT_LT(lines[0]->x, 2.8);
}

}  // namespace

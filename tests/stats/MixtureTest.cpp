/*
 * Fits GaussianMixture models to samples drawn from the seeded Random generator and checks the
 * recovered means, variances, weights, labels and information criteria against the known sources.
 * Helpers turn a std::vector into a one-column matrix, draw normal values, and order the two
 * fitted components by mean, since a fit may return them in either order. Weighted fits of
 * distinct values are compared with plain fits of the same values repeated by their counts.
 * Degenerate inputs, KMeans labelling and sampling without replacement are checked as well.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "stats/GaussianMixture.h"
#include "stats/KMeans.h"
#include "stats/Random.h"

using namespace stats;

namespace {

// Normal draws by Box-Muller from our own generator.
double normal(Random& random, double mean, double sd) {
    // Subtracting from 1 maps a draw in [0, 1) to (0, 1], which keeps the logarithm finite if
    // uniform() can return 0 but not 1.
    const double u1 = 1.0 - random.uniform(), u2 = random.uniform();
    return mean + sd * std::sqrt(-2.0 * std::log(u1)) * std::cos(2 * M_PI * u2);
}

Eigen::MatrixXd column(const std::vector<double>& values) {
    // Building the returned MatrixXd from the map copies the values into an n-by-1 matrix, so a
    // temporary vector such as column({0.3, 1.5}) may be passed.
    return Eigen::Map<const Eigen::VectorXd>(values.data(), static_cast<Eigen::Index>(values.size()));
}

// Component order of a two-component fit, lower first mean first.
std::pair<int, int> by_mean(const GaussianMixture& gm) {
    return gm.means()(0, 0) < gm.means()(1, 0) ? std::pair{0, 1} : std::pair{1, 0};
}

// Distinct log counts with their counts, and the same values repeated.
const std::vector<double> kValues = {0.30103, 0.47712, 0.60206, 1.0, 1.30103, 1.47712};
const std::vector<double> kCounts = {500, 120, 30, 40, 90, 60};

// With the counts above the result holds 840 values: 500 + 120 + 30 + 40 + 90 + 60.
std::vector<double> repeated_values() {
    std::vector<double> repeated;
    for (std::size_t i = 0; i < kValues.size(); ++i)
        repeated.insert(repeated.end(), static_cast<std::size_t>(kCounts[i]), kValues[i]);
    return repeated;
}

}  // namespace

TEST(GaussianMixture, RecoversTwoSeparatedComponentsIn1D) {
    Random random(7);
    std::vector<double> x;
    for (int i = 0; i < 3000; ++i) x.push_back(normal(random, 0.3, 0.1));
    for (int i = 0; i < 1000; ++i) x.push_back(normal(random, 1.5, 0.3));
    GaussianMixture gm({.n_components = 2, .reg_covar = 1e-6, .seed = 1});
    gm.fit(column(x));
    auto [lo, hi] = by_mean(gm);
    EXPECT_NEAR(gm.means()(lo, 0), 0.3, 0.02);
    EXPECT_NEAR(gm.means()(hi, 0), 1.5, 0.05);
    EXPECT_NEAR(std::sqrt(gm.covariances()[lo](0, 0)), 0.1, 0.01);
    EXPECT_NEAR(std::sqrt(gm.covariances()[hi](0, 0)), 0.3, 0.03);
    // Three of every four samples come from the first source, so its weight should be 3000 / 4000.
    EXPECT_NEAR(gm.weights()(lo), 0.75, 0.02);
    EXPECT_TRUE(gm.converged());
    EXPECT_LE(gm.n_iter(), 100);

    const Eigen::MatrixXd proba = gm.predict_proba(column({0.3, 1.5}));
    EXPECT_GT(proba(0, lo), 0.99);
    EXPECT_GT(proba(1, hi), 0.99);
    EXPECT_NEAR(proba.row(0).sum(), 1.0, 1e-12);
    const double aic = gm.aic(column(x));
    // A one-dimensional fit with two components has 5 free parameters: two means, two variances
    // and one independent weight.
    EXPECT_NEAR(aic, 2 * 5 - 2 * gm.score_samples(column(x)).sum(), 1e-6);

    // Same data, same seed: the same model to the last bit.
    GaussianMixture again({.n_components = 2, .reg_covar = 1e-6, .seed = 1});
    again.fit(column(x));
    EXPECT_EQ(again.means(), gm.means());
    EXPECT_EQ(again.weights(), gm.weights());
    EXPECT_EQ(again.aic(column(x)), aic);
}

TEST(GaussianMixture, RecoversTwoComponentsIn2DWithFullCovariance) {
    Random random(11);
    Eigen::MatrixXd X(1500, 2);
    for (int i = 0; i < 1000; ++i) {
        const double a = normal(random, 0, 1), b = normal(random, 0, 1);
        // Since 0.8 squared plus 0.6 squared is 1, the second coordinate correlates with a at 0.8,
        // which the fitted covariance of the lower component must show.
        X.row(i) << 2.0 + 0.3 * a, 0.2 + 0.05 * (0.8 * a + 0.6 * b);  // correlated
    }
    for (int i = 1000; i < 1500; ++i) X.row(i) << normal(random, 4.0, 0.2), normal(random, 0.6, 0.05);
    GaussianMixture gm({.n_components = 2, .reg_covar = 1e-6, .seed = 2023});
    const std::vector<int> labels = gm.fit_predict(X);
    auto [lo, hi] = by_mean(gm);
    EXPECT_NEAR(gm.means()(lo, 1), 0.2, 0.01);
    EXPECT_NEAR(gm.means()(hi, 0), 4.0, 0.03);
    const Eigen::MatrixXd& c = gm.covariances()[lo];
    EXPECT_NEAR(c(0, 1) / std::sqrt(c(0, 0) * c(1, 1)), 0.8, 0.05);
    // fit_predict must label the rows exactly as predict does after the same fit.
    EXPECT_EQ(labels, gm.predict(X));
    int wrong = 0;
    for (int i = 0; i < 1500; ++i) wrong += labels[i] != (i < 1000 ? lo : hi);
    EXPECT_EQ(wrong, 0);
}

TEST(GaussianMixture, WeightedDistinctValuesFitLikeTheRepeatedSamples) {
    const std::vector<double>&values = kValues, &counts = kCounts, repeated = repeated_values();
    GaussianMixture weighted({.n_components = 2, .reg_covar = 0.01, .seed = 1});
    // Each distinct value is weighted by its count, which should give the same fit as the 840
    // repeated samples.
    weighted.fit(column(values), counts);
    GaussianMixture plain({.n_components = 2, .reg_covar = 0.01, .seed = 1});
    plain.fit(column(repeated));
    auto [wl, wh] = by_mean(weighted);
    auto [pl, ph] = by_mean(plain);
    EXPECT_NEAR(weighted.means()(wl, 0), plain.means()(pl, 0), 1e-6);
    EXPECT_NEAR(weighted.means()(wh, 0), plain.means()(ph, 0), 1e-6);
    EXPECT_NEAR(weighted.weights()(wl), plain.weights()(pl), 1e-6);
    EXPECT_NEAR(weighted.aic(column(values), counts), plain.aic(column(repeated)), 1e-4);
}

// The Bayesian criterion charges ln(n) a parameter: it prefers one component for one Gaussian
// sample and two for two separated ones, and counts a weighted value as its repeats.
TEST(GaussianMixture, BicPrefersTheTrueNumberOfComponents) {
    Random random(5);
    std::vector<double> one_mode, two_modes;
    for (int i = 0; i < 2000; ++i) one_mode.push_back(normal(random, 2.5, 0.3));
    // Odd i draw around 1.0 and even i around 2.5, so each mode gets 500 samples.
    for (int i = 0; i < 1000; ++i) two_modes.push_back(normal(random, i % 2 ? 1.0 : 2.5, 0.2));
    const auto bic = [](const std::vector<double>& x, int components) {
        GaussianMixture gm({.n_components = components, .reg_covar = 1e-6, .seed = 2023});
        gm.fit(column(x));
        // The penalty is ln(n) per parameter rather than AIC's fixed 2; for the 2000 one-mode
        // samples ln(n) is about 7.6.
        EXPECT_NEAR(gm.bic(column(x)),
                    gm.n_parameters() * std::log(static_cast<double>(x.size())) - 2 * gm.score_samples(column(x)).sum(),
                    1e-6);
        return gm.bic(column(x));
    };
    EXPECT_LT(bic(one_mode, 1), bic(one_mode, 2));
    EXPECT_LT(bic(two_modes, 2), bic(two_modes, 1));

    GaussianMixture weighted({.n_components = 2, .reg_covar = 0.01, .seed = 1});
    weighted.fit(column(kValues), kCounts);
    EXPECT_NEAR(weighted.bic(column(kValues), kCounts), weighted.bic(column(repeated_values())), 1e-6);
}

TEST(GaussianMixture, SingleComponentIsTheSampleMeanAndCovariance) {
    Eigen::MatrixXd X(4, 2);
    X << 1, 2, 3, 2, 1, 4, 3, 4;
    GaussianMixture gm({.n_components = 1, .reg_covar = 1e-6, .seed = 2023});
    gm.fit(X);
    EXPECT_NEAR(gm.means()(0, 0), 2.0, 1e-12);
    EXPECT_NEAR(gm.means()(0, 1), 3.0, 1e-12);
    // The first column is 1 or 3 around its mean 2, so each squared deviation is 1 and their mean
    // is 1, plus reg_covar.
    EXPECT_NEAR(gm.covariances()[0](0, 0), 1.0 + 1e-6, 1e-9);  // row count as divisor
    // The four rows are the corners of a rectangle, so the deviations cancel in the cross term.
    EXPECT_NEAR(gm.covariances()[0](0, 1), 0.0, 1e-12);
    EXPECT_EQ(gm.weights()(0), 1.0);
}

TEST(GaussianMixture, DegenerateDataGiveTheRegularisedFitOrAClearError) {
    GaussianMixture equal({.n_components = 2, .reg_covar = 0.01, .seed = 1});
    equal.fit(column(std::vector<double>(50, 0.30103)));
    EXPECT_TRUE(equal.means().allFinite());
    EXPECT_TRUE(equal.weights().allFinite());
    // With all values equal, only reg_covar keeps each variance above zero.
    for (const auto& c : equal.covariances()) EXPECT_GE(c(0, 0), 0.01);
    EXPECT_TRUE(equal.score_samples(column({0.30103})).allFinite());

    // Distinct values fewer than components, but enough weight.
    GaussianMixture one_value({.n_components = 2, .reg_covar = 0.01, .seed = 1});
    // One row weighted 10 is accepted where a single unweighted row below is refused.
    EXPECT_NO_THROW(one_value.fit(column({0.5}), {10}));

    GaussianMixture too_few({.n_components = 2, .reg_covar = 1e-6, .seed = 1});
    try {
        too_few.fit(column({1.0}));
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Expected n_samples >= n_components but got n_components = 2, n_samples = 1");
    }
    GaussianMixture unregularised({.n_components = 2, .reg_covar = 0.0, .seed = 1});
    // Three equal values leave nothing but reg_covar to keep a variance above zero, and with it at
    // 0.0 the fit stops with a runtime_error.
    EXPECT_THROW(unregularised.fit(column({1.0, 1.0, 1.0})), std::runtime_error);
    // Two rows now meet the count of two components, so the invalid_argument here comes from the
    // NaN.
    EXPECT_THROW(too_few.fit(column({1.0, std::nan("")})), std::invalid_argument);
}

TEST(KMeans, SeparatesClustersAndIsRepeatable) {
    Eigen::MatrixXd X(6, 1);
    X << 1.0, 1.1, 0.9, 10.0, 10.2, 9.8;
    // The same arguments on the same data must give the same labels; 10.0 is the mean of 10.0,
    // 10.2 and 9.8.
    const KMeansResult a = kmeans(X, 2, 5);
    const KMeansResult b = kmeans(X, 2, 5);
    EXPECT_EQ(a.labels, b.labels);
    EXPECT_EQ(a.labels[0], a.labels[1]);
    EXPECT_EQ(a.labels[0], a.labels[2]);
    EXPECT_NE(a.labels[0], a.labels[3]);
    EXPECT_NEAR(a.centers(a.labels[3], 0), 10.0, 1e-12);
}

TEST(Random, RepeatableDrawsWithoutReplacement) {
    Random a(2023), b(2023);
    EXPECT_EQ(a.sample_without_replacement(500, 200), b.sample_without_replacement(500, 200));
    // Drawing 50 of 50 and sorting must give 0 to 49 each once, so no index repeats and none is
    // out of range.
    auto all = Random(1).sample_without_replacement(50, 50);
    std::sort(all.begin(), all.end());
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i);
}

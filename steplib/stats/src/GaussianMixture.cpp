/*
 * Fits a full-covariance Gaussian mixture by expectation-maximisation and scores data under it.
 * fit_predict validates the data and turns k-means labels on the weighted rows into one-hot
 * responsibilities. It then runs an M-step for the first parameters and alternates E-steps (log
 * densities normalised per row into responsibilities) with M-steps (weighted counts, means,
 * regularised covariances and their Cholesky factors) until the mean log-likelihood settles. The
 * Cholesky factors stored by m_step feed weighted_log_prob and through it every scoring method, so
 * scoring needs a prior fit. Sample weights multiply the responsibilities and the averaged log
 * densities.
 */
#include "stats/GaussianMixture.h"

#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include "SampleWeights.h"
#include "stats/KMeans.h"

namespace stats {

namespace {

double weighted_mean(const Eigen::VectorXd& values, const std::vector<double>& w) {
    double sum = 0, total = 0;
    for (Eigen::Index i = 0; i < values.size(); ++i) {
        // Zero-weight rows are skipped outright, so a -inf or NaN value in such a row cannot turn
        // the mean into NaN through a product with 0.
        if (w[i] == 0) continue;
        sum += w[i] * values(i);
        total += w[i];
    }
    return sum / total;
}

double log_sum_exp(const Eigen::RowVectorXd& row) {
    const double top = row.maxCoeff();
    // Shifting by the maximum keeps exp from overflowing. When the maximum is infinite (for
    // example every entry -inf), it is returned directly, since subtracting it would give NaN.
    if (!std::isfinite(top)) return top;
    return top + std::log((row.array() - top).exp().sum());
}

}  // namespace

GaussianMixture::GaussianMixture(MixtureSettings settings) : settings_(settings) {
    if (settings_.n_components < 1) throw std::invalid_argument("mixture: n_components must be at least 1");
    if (settings_.reg_covar < 0) throw std::invalid_argument("mixture: reg_covar must be >= 0");
}

void GaussianMixture::check_fitted() const {
    // The means stay empty until an M-step has run.
    if (means_.size() == 0) throw std::logic_error("mixture: the model has not been fitted");
}

GaussianMixture& GaussianMixture::fit(const Eigen::MatrixXd& X, const std::vector<double>& weights) {
    fit_predict(X, weights);
    return *this;
}

std::vector<int> GaussianMixture::fit_predict(const Eigen::MatrixXd& X, const std::vector<double>& weights) {
    const Eigen::Index n = X.rows();
    const int K = settings_.n_components;
    const std::vector<double> w = detail::sample_weights(weights, n, "mixture");
    const double total_weight = std::accumulate(w.begin(), w.end(), 0.0);
    if (X.cols() < 1) throw std::invalid_argument("mixture: the data have no feature");
    if (total_weight < K || n < 1)
        throw std::invalid_argument(
            "Expected n_samples >= n_components but got n_components = " + std::to_string(K) +
            ", n_samples = " + std::to_string(weights.empty() ? n : static_cast<Eigen::Index>(total_weight)));
    if (!X.allFinite()) throw std::invalid_argument("mixture: the data hold NaN or infinite values");

    // Initial responsibilities from k-means labels, rows without weight left out of the clustering.
    std::vector<Eigen::Index> kept;
    for (Eigen::Index i = 0; i < n; ++i)
        if (w[i] > 0) kept.push_back(i);
    Eigen::MatrixXd Xk(static_cast<Eigen::Index>(kept.size()), X.cols());
    std::vector<double> wk;
    for (std::size_t j = 0; j < kept.size(); ++j) {
        Xk.row(static_cast<Eigen::Index>(j)) = X.row(kept[j]);
        wk.push_back(w[kept[j]]);
    }
    // Fewer positive-weight rows than components (one row of weight 3 with K = 2) start k-means
    // with fewer clusters. The components left without responsibility get only the small count
    // that m_step adds.
    const int k_init = std::min<int>(K, static_cast<int>(kept.size()));
    const KMeansResult init = kmeans(Xk, k_init, settings_.seed, wk);
    Eigen::MatrixXd resp = Eigen::MatrixXd::Zero(n, K);
    for (std::size_t j = 0; j < kept.size(); ++j) resp(kept[j], init.labels[j]) = 1.0;
    // This M-step turns the one-hot responsibilities into starting parameters, which e_step needs
    // before it can run.
    m_step(X, w, resp);

    lower_bound_ = -std::numeric_limits<double>::infinity();
    converged_ = false;
    n_iter_ = 0;
    for (int iter = 1; iter <= settings_.max_iter; ++iter) {
        const double previous = lower_bound_;
        // The bound comes from the E-step before the following M-step, so it measures the
        // parameters of the previous pass.
        lower_bound_ = e_step(X, w, resp);
        m_step(X, w, resp);
        n_iter_ = iter;
        if (!std::isfinite(lower_bound_)) throw std::runtime_error("mixture: the log-likelihood is not finite");
        // On the first pass previous is -inf and the change is infinite, so convergence can only
        // be reached from the second iteration on.
        if (std::fabs(lower_bound_ - previous) < settings_.tol) {
            converged_ = true;
            break;
        }
    }
    e_step(X, w, resp);  // final E-step: labels agree with the parameters returned
    std::vector<int> labels(static_cast<std::size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i) resp.row(i).maxCoeff(&labels[static_cast<std::size_t>(i)]);
    return labels;
}

Eigen::MatrixXd GaussianMixture::weighted_log_prob(const Eigen::MatrixXd& X) const {
    const Eigen::Index n = X.rows(), d = X.cols();
    const int K = settings_.n_components;
    if (d != means_.cols())
        throw std::invalid_argument("mixture: data with " + std::to_string(d) + " features for a model of " +
                                    std::to_string(means_.cols()));
    Eigen::MatrixXd out(n, K);
    const double log_2pi = std::log(2.0 * M_PI);
    for (int k = 0; k < K; ++k) {
        const Eigen::MatrixXd& L = cholesky_[k];
        // With covariance L L^T, the log determinant is twice the sum of the logs of L's diagonal.
        const double log_det = 2.0 * L.diagonal().array().log().sum();
        Eigen::MatrixXd diff = (X.rowwise() - means_.row(k)).transpose();  // d x n
        // Solving L y = x - mean gives the Mahalanobis distance as |y|^2 without forming the
        // inverse covariance.
        const Eigen::MatrixXd solved = L.triangularView<Eigen::Lower>().solve(diff);
        const Eigen::RowVectorXd maha = solved.colwise().squaredNorm();
        // This is the log of weight times Gaussian density: -0.5 (d ln 2pi + log det +
        // Mahalanobis) + ln weight.
        out.col(k) =
            (-0.5 * (static_cast<double>(d) * log_2pi + log_det + maha.array())).transpose() + std::log(weights_(k));
    }
    return out;
}

double GaussianMixture::e_step(const Eigen::MatrixXd& X, const std::vector<double>& w, Eigen::MatrixXd& resp) const {
    const Eigen::MatrixXd logp = weighted_log_prob(X);
    Eigen::VectorXd norm(X.rows());
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
        norm(i) = log_sum_exp(logp.row(i));
        // Subtracting each row's log-sum-exp makes its responsibilities sum to 1.
        resp.row(i) = (logp.row(i).array() - norm(i)).exp();
    }
    return weighted_mean(norm, w);
}

void GaussianMixture::m_step(const Eigen::MatrixXd& X, const std::vector<double>& w, const Eigen::MatrixXd& resp) {
    const int K = settings_.n_components;
    const Eigen::VectorXd wv = Eigen::Map<const Eigen::VectorXd>(w.data(), static_cast<Eigen::Index>(w.size()));
    const Eigen::MatrixXd wresp = resp.array().colwise() * wv.array();  // n x K
    // These are the weighted responsibility totals per component. The tiny term keeps a component
    // with no responsibility from dividing by zero.
    Eigen::VectorXd nk = wresp.colwise().sum().transpose().array() + 10 * std::numeric_limits<double>::epsilon();
    means_ = (wresp.transpose() * X).array().colwise() / nk.array();
    covariances_.assign(static_cast<std::size_t>(K), Eigen::MatrixXd());
    cholesky_.assign(static_cast<std::size_t>(K), Eigen::MatrixXd());
    for (int k = 0; k < K; ++k) {
        const Eigen::MatrixXd diff = X.rowwise() - means_.row(k);
        // Weighted scatter of the rows around the new mean, divided by the component's count.
        Eigen::MatrixXd cov = (diff.array().colwise() * wresp.col(k).array()).matrix().transpose() * diff / nk(k);
        cov.diagonal().array() += settings_.reg_covar;
        Eigen::LLT<Eigen::MatrixXd> llt(cov);
        // A failed factorisation, non-finite entries or a non-positive pivot would make the log
        // determinant or the triangular solves in weighted_log_prob invalid.
        if (llt.info() != Eigen::Success || !cov.allFinite() ||
            !(llt.matrixL().toDenseMatrix().diagonal().minCoeff() > 0))
            throw std::runtime_error(
                "Fitting the mixture model failed because some components have ill-defined empirical covariance "
                "(for instance caused by singleton or collapsed samples). Try to decrease the number of "
                "components, or increase reg_covar.");
        covariances_[k] = cov;
        cholesky_[k] = llt.matrixL();
    }
    weights_ = nk / nk.sum();
}

std::vector<int> GaussianMixture::predict(const Eigen::MatrixXd& X) const {
    check_fitted();
    const Eigen::MatrixXd logp = weighted_log_prob(X);
    std::vector<int> labels(static_cast<std::size_t>(X.rows()));
    // Each row's normaliser is the same for every component, so the largest weighted log density
    // picks the same component as the largest posterior.
    for (Eigen::Index i = 0; i < X.rows(); ++i) logp.row(i).maxCoeff(&labels[static_cast<std::size_t>(i)]);
    return labels;
}

Eigen::MatrixXd GaussianMixture::predict_proba(const Eigen::MatrixXd& X) const {
    check_fitted();
    Eigen::MatrixXd resp(X.rows(), settings_.n_components);
    // The unit weights only fill e_step's parameter, and its returned mean is discarded.
    e_step(X, std::vector<double>(static_cast<std::size_t>(X.rows()), 1.0), resp);
    return resp;
}

Eigen::VectorXd GaussianMixture::score_samples(const Eigen::MatrixXd& X) const {
    check_fitted();
    const Eigen::MatrixXd logp = weighted_log_prob(X);
    Eigen::VectorXd out(X.rows());
    for (Eigen::Index i = 0; i < X.rows(); ++i) out(i) = log_sum_exp(logp.row(i));
    return out;
}

double GaussianMixture::score(const Eigen::MatrixXd& X, const std::vector<double>& weights) const {
    return weighted_mean(score_samples(X), detail::sample_weights(weights, X.rows(), "mixture"));
}

int GaussianMixture::n_parameters() const {
    const int K = settings_.n_components;
    const auto d = static_cast<int>(means_.cols());
    // Counts K covariances of d (d + 1) / 2 free entries, K means of d entries and K - 1 free
    // weights: K = 2, d = 2 gives 6 + 4 + 1 = 11.
    return K * d * (d + 1) / 2 + K * d + K - 1;
}

namespace {

// -2 * (total weighted log-likelihood) + (cost of one parameter, from the total weight) * p.
double penalised_deviance(const GaussianMixture& model, const Eigen::MatrixXd& X, const std::vector<double>& weights,
                          double (*cost_per_parameter)(double total)) {
    const std::vector<double> w = detail::sample_weights(weights, X.rows(), "mixture");
    const double total = std::accumulate(w.begin(), w.end(), 0.0);
    // score is a weighted mean, so multiplying by the total weight recovers the total
    // log-likelihood.
    return -2.0 * model.score(X, w) * total + cost_per_parameter(total) * model.n_parameters();
}

}  // namespace

double GaussianMixture::aic(const Eigen::MatrixXd& X, const std::vector<double>& weights) const {
    // AIC charges 2 per parameter, while BIC below charges ln of the total weight.
    return penalised_deviance(*this, X, weights, [](double) { return 2.0; });
}

double GaussianMixture::bic(const Eigen::MatrixXd& X, const std::vector<double>& weights) const {
    return penalised_deviance(*this, X, weights, [](double total) { return std::log(total); });
}

}  // namespace stats

#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

namespace stats {

struct MixtureSettings {
    int n_components = 1;
    double reg_covar = 1e-6;  // added to the diagonal of every covariance matrix
    std::uint64_t seed = 0;   // seed of the k-means initialisation
    int max_iter = 100;
    double tol = 1e-3;  // on the change of the mean log-likelihood per sample
};

// Gaussian mixture with full covariance matrices, fitted by expectation-maximisation from a
// k-means initialisation (responsibilities one-hot from the k-means labels). Rows of X are
// samples, columns features (1-D data: one column). Optional sample weights (counts of
// repeated values) make a weighted fit equal to the fit of the repeated rows.
class GaussianMixture {
public:
    explicit GaussianMixture(MixtureSettings settings);

    // Fits the model. Throws std::invalid_argument for fewer samples than components or data
    // with NaN/infinite values, and std::runtime_error for an ill-defined covariance matrix.
    GaussianMixture& fit(const Eigen::MatrixXd& X, const std::vector<double>& weights = {});
    // Fits and returns each row's most probable component (from a final E-step).
    std::vector<int> fit_predict(const Eigen::MatrixXd& X, const std::vector<double>& weights = {});

    std::vector<int> predict(const Eigen::MatrixXd& X) const;
    Eigen::MatrixXd predict_proba(const Eigen::MatrixXd& X) const;  // n x K posteriors
    Eigen::VectorXd score_samples(const Eigen::MatrixXd& X) const;  // log density per row
    // Weighted mean log density.
    double score(const Eigen::MatrixXd& X, const std::vector<double>& weights = {}) const;
    // Akaike information criterion: 2 p - 2 * (total log-likelihood), the total weighted.
    double aic(const Eigen::MatrixXd& X, const std::vector<double>& weights = {}) const;
    // Bayesian information criterion: p * ln(total weight) - 2 * (total log-likelihood).
    double bic(const Eigen::MatrixXd& X, const std::vector<double>& weights = {}) const;
    int n_parameters() const;

    const Eigen::VectorXd& weights() const { return weights_; }  // K
    const Eigen::MatrixXd& means() const { return means_; }      // K x d
    const std::vector<Eigen::MatrixXd>& covariances() const { return covariances_; }
    bool converged() const { return converged_; }
    int n_iter() const { return n_iter_; }
    double lower_bound() const { return lower_bound_; }
    const MixtureSettings& settings() const { return settings_; }

private:
    Eigen::MatrixXd weighted_log_prob(const Eigen::MatrixXd& X) const;  // n x K
    double e_step(const Eigen::MatrixXd& X, const std::vector<double>& w, Eigen::MatrixXd& resp) const;
    void m_step(const Eigen::MatrixXd& X, const std::vector<double>& w, const Eigen::MatrixXd& resp);
    void check_fitted() const;

    MixtureSettings settings_;
    Eigen::VectorXd weights_;
    Eigen::MatrixXd means_;
    std::vector<Eigen::MatrixXd> covariances_;
    std::vector<Eigen::MatrixXd> cholesky_;  // lower factors of the covariances
    bool converged_ = false;
    int n_iter_ = 0;
    double lower_bound_ = 0;
};

}  // namespace stats

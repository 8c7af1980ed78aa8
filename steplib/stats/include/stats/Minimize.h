#pragma once

#include <functional>

namespace stats {

struct MinimizeResult {
    double x = 0;
    double fun = 0;
    int iterations = 0;
    int evaluations = 0;
};

// Brent's method from a bracket xa < xb < xc (either order) with f(xb) below f(xa) and f(xc).
// Throws std::invalid_argument when the three points do not bracket a minimum.
MinimizeResult minimize_brent(const std::function<double(double)>& f, double xa, double xb, double xc,
                              double tol = 1.48e-8, int max_iter = 500);

}  // namespace stats

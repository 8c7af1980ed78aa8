/*
 * Minimises a function of one variable by Brent's method. It keeps a shrinking bracket [a, b] and
 * three points: x with the lowest value, w with the second lowest and v the previous w. Each
 * iteration takes either a parabolic step through these points or a golden-section step, evaluates
 * f once and narrows the bracket.
 */
#include "stats/Minimize.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace stats {

MinimizeResult minimize_brent(const std::function<double(double)>& f, double xa, double xb, double xc, double tol,
                              int max_iter) {
    if (xa > xc) std::swap(xa, xc);
    if (!(xa < xb && xb < xc))
        throw std::invalid_argument("Bracketing values (xa, xb, xc) do not fulfill (xa < xb) and (xb < xc)");
    const double fa = f(xa), fb = f(xb), fc = f(xc);
    if (!(fb < fa && fb < fc))
        throw std::invalid_argument(
            "Bracketing values (xa, xb, xc) do not fulfill (f(xb) < f(xa)) and (f(xb) < f(xc))");
    constexpr double kMinTol = 1.0e-11;
    // The golden-section fraction (3 - sqrt 5) / 2, which is 2 minus the golden ratio.
    constexpr double kGolden = 0.3819660;
    MinimizeResult r;
    r.evaluations = 3;
    double x = xb, w = xb, v = xb, fx = fb, fw = fb, fv = fb;
    double a = xa, b = xc, deltax = 0.0, rat = 0.0;
    int iter = 0;
    for (; iter < max_iter; ++iter) {
        // The tolerance is relative to |x| with an absolute floor, so a minimum at 0 still ends.
        const double tol1 = tol * std::fabs(x) + kMinTol, tol2 = 2.0 * tol1;
        const double xmid = 0.5 * (a + b);
        // Stops once both bracket ends lie within 2 tol1 of x, since |x - xmid| + (b - a) / 2 <
        // tol2.
        if (std::fabs(x - xmid) < (tol2 - 0.5 * (b - a))) break;
        // A parabola is tried only when the recorded step deltax exceeds tol1. Otherwise a
        // golden-section step goes into the larger part of the bracket from x.
        if (std::fabs(deltax) <= tol1) {
            deltax = x >= xmid ? a - x : b - x;  // golden section step
            rat = kGolden * deltax;
        } else {  // parabolic step
            const double tmp1 = (x - w) * (fx - fv);
            double tmp2 = (x - v) * (fx - fw);
            double p = (x - v) * tmp2 - (x - w) * tmp1;
            tmp2 = 2.0 * (tmp2 - tmp1);
            if (tmp2 > 0.0) p = -p;
            tmp2 = std::fabs(tmp2);
            const double dx_temp = deltax;
            deltax = rat;
            // The parabolic step is accepted only if it lands inside the bracket and is shorter
            // than half the step before last, which forces steps to shrink.
            if (p > tmp2 * (a - x) && p < tmp2 * (b - x) && std::fabs(p) < std::fabs(0.5 * tmp2 * dx_temp)) {
                rat = p / tmp2;
                const double u = x + rat;
                // A point too near a bracket end is replaced by a tol1 step toward the midpoint.
                if ((u - a) < tol2 || (b - u) < tol2) rat = xmid - x >= 0 ? tol1 : -tol1;
            } else {
                deltax = x >= xmid ? a - x : b - x;
                rat = kGolden * deltax;
            }
        }
        // Steps shorter than tol1 are stretched to tol1, so each new evaluation lies at least tol1
        // from x.
        const double u = std::fabs(rat) < tol1 ? (rat >= 0 ? x + tol1 : x - tol1) : x + rat;
        const double fu = f(u);
        ++r.evaluations;
        // A worse u tightens the bracket on its side and may replace w or v. A better u becomes x,
        // and the old x becomes the new bracket end.
        if (fu > fx) {
            if (u < x)
                a = u;
            else
                b = u;
            if (fu <= fw || w == x) {
                v = w;
                w = u;
                fv = fw;
                fw = fu;
            } else if (fu <= fv || v == x || v == w) {
                v = u;
                fv = fu;
            }
        } else {
            if (u >= x)
                a = x;
            else
                b = x;
            v = w;
            w = x;
            x = u;
            fv = fw;
            fw = fx;
            fx = fu;
        }
    }
    r.x = x;
    r.fun = fx;
    r.iterations = iter;
    return r;
}

}  // namespace stats

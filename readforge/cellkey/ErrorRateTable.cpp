/*
 * Turns the call counts into log-probability tables for the probabilistic cell-label call.
 * updateLogProbabilityTables first runs estimateFinalErrorRate, which adds one to each error count
 * and, per configured insert and linker combination, randomly searches a scale factor for those
 * counts and a valid-read count that fit the observed perfect, one-edit and two-edit counts.
 * _fillLogProbabilities then converts the scaled counts into base and per-position edit
 * log-probabilities. Region and part-1 tables are per insert and combination; part-2 and part-3
 * tables are per combination, keeping the largest value over inserts.
 */
#include "ErrorRateTable.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "Logger.h"
#include "Util.h"

Logger gErrorRateTableLogger("ErrrorRateTable:", "", Logger::INFO, Logger::CUSTOM, LOGGER_TIME_FORMAT);

namespace {

constexpr double MINUS_INFINITY = -std::numeric_limits<double>::infinity();
// Number of recent losses averaged for the convergence test.
constexpr int RING_SIZE = 20;
// Accepted steps after which the search restarts; this also sets how fast the step size shrinks.
constexpr int MAX_ACCEPTED = 300;

// |E - Ê| scaled by P / E; a zero denominator makes the term 0.
double scaledDifference(double observed, double expected, double perfect) {
    if (observed == 0.0) return 0.0;
    return std::abs(observed - expected) * (perfect / observed);
}

// True when the loss lies within 0.01% of the running average, or when the ratio is NaN. For
// example, average 5.0004 against loss 5.0 gives 0.00008.
bool converged(double average, double loss) {
    const double change = std::abs(1.0 - average / loss);
    return !(change > 0.0001);
}

// The larger of a stored value and a candidate, where 0.0 means unset and non-finite candidates are skipped.
void takeMaximum(double& slot, double value) {
    if (!std::isfinite(value)) return;
    if (slot == 0.0 || value > slot) slot = value;
}

}  // namespace

// Builds a double in [0, 1) from two 32-bit draws taken as one 64-bit fraction, so the sequence
// depends only on the seed. Rounding can give exactly 1.0 for the largest values, and that is
// pulled to the next double below.
double canonicalUniform(std::mt19937& generator) {
    const double low = static_cast<double>(generator());
    const double high = static_cast<double>(generator());
    double u = (low + high * 4294967296.0) / 18446744073709551616.0;
    if (u >= 1.0) u = std::nextafter(1.0, 0.0);
    return u;
}

// Marsaglia's polar method. Points inside the unit circle, excluding the origin, are kept, and
// only one of the two normals is returned, so each try uses four generator outputs.
double polarNormal(std::mt19937& generator) {
    double x, y, s;
    do {
        x = 2.0 * canonicalUniform(generator) - 1.0;
        y = 2.0 * canonicalUniform(generator) - 1.0;
        s = x * x + y * y;
    } while (s > 1.0 || s == 0.0);
    return y * std::sqrt(-2.0 * std::log(s) / s);
}

ErrorRateTable::ErrorRateTable(const BeadSettings& beadSettings, const CellKeyHashTables& cellKeyHashTables)
    : _bead_settings(beadSettings),
      _cell_key_hash_tables(cellKeyHashTables),
      _n_inserts(beadSettings._inserts.size()),
      _n_linker_combinations(beadSettings._linker_combinations.size()) {
    // Region tables have one slot per position of the whole cell-label region. Part-2 and part-3
    // edit tables take their length from insert 0's windows.
    const uint64_t positions = beadSettings.cellLabelRegionLength();
    const size_t length2 = cellKeyHashTables.getRangeCellKey(CellKeyHashTables::PERFECT, 2).at(0).end -
                           cellKeyHashTables.getRangeCellKey(CellKeyHashTables::PERFECT, 2).at(0).start;
    const size_t length3 = cellKeyHashTables.getRangeCellKey(CellKeyHashTables::PERFECT, 3).at(0).end -
                           cellKeyHashTables.getRangeCellKey(CellKeyHashTables::PERFECT, 3).at(0).start;
    const Table4 zeros4(_n_inserts, Table3(_n_linker_combinations, Table2(3, std::vector<double>(positions, 0.0))));
    const Table2 zeros2(_n_inserts, std::vector<double>(_n_linker_combinations, 0.0));
    _error_counts = zeros4;
    _error_read_estimates = zeros4;
    _region_base_log_probabilities = zeros2;
    _part1_base_log_probabilities = zeros2;
    _part2_base_log_probabilities.assign(_n_linker_combinations, 0.0);
    _part3_base_log_probabilities.assign(_n_linker_combinations, 0.0);
    _region_edit_log_probabilities = zeros4;
    _part2_edit_log_probabilities.assign(_n_linker_combinations, Table2(3, std::vector<double>(length2, 0.0)));
    _part3_edit_log_probabilities.assign(_n_linker_combinations, Table2(3, std::vector<double>(length3, 0.0)));
    _valid_read_estimates = zeros2;
    _invalid_combinations.assign(_n_inserts, std::vector<bool>(_n_linker_combinations, false));
}

// Positions from the read start through the part-3 end for insert i. For example, a part-3 end of
// 50 and a 2-base insert give 52.
uint64_t ErrorRateTable::regionLength(uint64_t i) const {
    return _bead_settings._cell_label_ranges.at(2).end + _bead_settings._inserts.at(i).size();
}

// Expected reads with exactly one error, when position p errs in w[p] of N reads independently. It
// is the sum over p of w[p] times the product of N - w[q] over the other positions, divided by
// N^(n-1). Working in logs keeps N^(n-1) from overflowing. With n 2, N 10 and w {1, 2}, it gives
// 0.8 + 1.8 = 2.6.
double ErrorRateTable::_get1ErrorReadCount(const std::vector<double>& w, double N, uint64_t n) const {
    double A = 0.0;
    for (uint64_t pos = 0; pos < n; ++pos) A += std::log(N - w[pos]);
    const double c = static_cast<double>(n - 1) * std::log(N);
    double sum = 0.0;
    for (uint64_t p = n; p-- > 0;) sum += std::exp(((A + std::log(w[p])) - std::log(N - w[p])) - c);
    return sum;
}

// The same model for exactly two errors, summed over two sets of pairs. The first pairs a position
// before the part-1 end with any position from the part-2 start on. The second pairs a part-2
// position with a part-3 position, each stepping by its window's step.
double ErrorRateTable::_get2ErrorReadCount(const std::vector<double>& w, double N, uint64_t n, uint64_t i) const {
    const Range& r1 = _cell_key_hash_tables.getRangeCellKey(CellKeyHashTables::PERFECT, 1).at(i);
    const Range& r2 = _cell_key_hash_tables.getRangeCellKey(CellKeyHashTables::PERFECT, 2).at(i);
    const Range& r3 = _cell_key_hash_tables.getRangeCellKey(CellKeyHashTables::PERFECT, 3).at(i);
    double A = 0.0;
    for (uint64_t pos = 0; pos < n; ++pos) A += std::log(N - w[pos]);
    const double c = static_cast<double>(n - 1) * std::log(N);
    // single(p) is the log term of one error at p. Adding log w minus log(N - w) at a second
    // position swaps that position's no-error factor for its error factor.
    auto single = [&](uint64_t p) { return ((A + std::log(w[p])) - std::log(N - w[p])) - c; };
    double sum = 0.0;
    for (uint64_t p = 0; p < r1.end && p < n; ++p) {
        const double tp = single(p);
        for (uint64_t q = r2.start; q < n; ++q) sum += std::exp((tp + std::log(w[q])) - std::log(N - w[q]));
    }
    for (uint64_t q = r2.start; q < r2.end && q < n; q += r2.step) {
        const double tq = single(q);
        for (uint64_t r = r3.start; r < r3.end && r < n; r += r3.step) {
            sum += std::exp((tq + std::log(w[r])) - std::log(N - w[r]));
        }
    }
    return sum;
}

// Measures the mismatch between the model, with error counts f·v and N reads, and the observed
// counts. Expected no-error reads, exp(A) / N^(n-1), are compared with P directly. The one- and
// two-error expectations are compared through scaledDifference: P 1000, E1 100 and an expectation
// of 120 give 20 × 10 = 200.
double ErrorRateTable::_loss(const std::vector<double>& v, double f, double N, double P, double E1, double E2,
                             uint64_t n, uint64_t i) const {
    std::vector<double> w(v.size());
    for (size_t pos = 0; pos < v.size(); ++pos) w[pos] = f * v[pos];
    double A = 0.0;
    for (uint64_t pos = 0; pos < n; ++pos) A += std::log(N - w[pos]);
    const double perfect = std::exp(A - static_cast<double>(n - 1) * std::log(N));
    const double one = _get1ErrorReadCount(w, N, n);
    const double two = _get2ErrorReadCount(w, N, n, i);
    return (scaledDifference(E1, one, P) + std::abs(P - perfect)) + scaledDifference(E2, two, P);
}

// Returns {factor, valid reads}. N is searched between S, the reads already counted, and R, the
// combination's estimated share of reads. u0 is drawn before the S > R return, so every call
// advances the shared generator.
std::pair<double, double> ErrorRateTable::_estimateNumberValidReadsAndErrorRate(const std::vector<double>& v, double R,
                                                                                double P, double E1, double E2,
                                                                                uint64_t n, uint64_t i,
                                                                                std::mt19937& generator) const {
    const double S = P + E1 + E2;
    const double u0 = canonicalUniform(generator);
    const double D = R - S;
    const double scale = std::max(D / 1000.0, 1.0);
    const double N0 = u0 * D + S;
    const double m = v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
    if (S > R) return {1.5, N0};

    double N = N0, f = 1.5;
    double L = _loss(v, f, N, P, E1, E2, n, i);
    // 0.0 / L is 0 for any other L, so this returns the start values only when the first loss is 0
    // or NaN.
    if (!(std::abs(1.0 - 0.0 / L) > 0.0001)) return {1.5, N0};

    int k = 0, restarts = 0;
    double bestLoss = L, bestF = f, bestN = N;
    double ring[RING_SIZE] = {};
    int ringIndex = 0;
    double average = 0.0;
    // The f probe divides by the largest per-position count, so the probe moves the largest w by
    // about 0.0005 reads times tau.
    const double fStep = 0.0005 / m;
    while (true) {
        // tau falls from 1 toward 0 as the accepted steps k approach MAX_ACCEPTED, shrinking both
        // probes. At k 150 it is 0.5^0.75 ≈ 0.59.
        const double tau = std::pow(1.0 - static_cast<double>(k) / MAX_ACCEPTED, 0.75);
        const double dN = scale * tau;
        const double df = tau * fStep;
        const double Lf = _loss(v, f + df, N, P, E1, E2, n, i);
        const double LN = _loss(v, f, N + dN, P, E1, E2, n, i);
        // Multiplying back by the probe leaves just the loss change, and that change serves as the
        // step.
        const double gF = ((Lf - L) / df) * df;
        const double gN = ((LN - L) / dN) * dN;
        // All four random values are drawn on every iteration, whether or not a restart uses them.
        const double zN = polarNormal(generator);
        const double zF = polarNormal(generator);
        const double uA = canonicalUniform(generator);
        const double uB = canonicalUniform(generator);
        const double Nr = uA * D + S;
        const double fr = 1.2 + 1.8 * uB;

        bool restart = false;
        // Steps against the loss change, with Gaussian noise scaled by its size. N leaving [S, R],
        // f falling below 0.8, or k reaching MAX_ACCEPTED triggers a restart from N uniform in [S,
        // R) and f in [1.2, 3.0).
        const double Nc = N - (gN + zN * std::abs(gN));
        if (Nc < S || Nc > R) {
            restart = true;
        } else {
            const double fc = f - (gF + zF * std::abs(gF));
            if (fc < 0.8) {
                restart = true;
            } else if (++k == MAX_ACCEPTED) {
                restart = true;
            } else {
                N = Nc;
                f = fc;
            }
        }
        if (restart) {
            ++restarts;
            k = 0;
            N = Nr;
            f = fr;
        }
        L = _loss(v, f, N, P, E1, E2, n, i);
        const double old = ring[ringIndex];
        ring[ringIndex] = L;
        ringIndex = (ringIndex + 1) % RING_SIZE;
        // Running mean of the last RING_SIZE losses. The slots start at 0, so early averages
        // include those zeros.
        average = (average - old / RING_SIZE) + L / RING_SIZE;
        if (L < bestLoss) {
            bestLoss = L;
            bestF = f;
            bestN = N;
        }
        // Returns the best point seen, not the last one, once the loss settles or after the tenth
        // restart.
        if (converged(average, L) || restarts > 9) return {bestF, bestN};
    }
}

void ErrorRateTable::estimateFinalErrorRate(CellKeyStatistics& statistics, unsigned int seed) {
    // Adding one to every count keeps later logs finite at positions with no observed error.
    _error_read_estimates = _error_counts;
    for (auto& byCombination : _error_read_estimates)
        for (auto& byType : byCombination)
            for (auto& byPosition : byType)
                for (double& value : byPosition) value += 1.0;

    // A seed of 0 means unset. A nondeterministic seed is then drawn and logged, so the run can be
    // repeated with it.
    if (seed == 0) {
        gErrorRateTableLogger.info("    User has not set a random seed, generating one.");
        seed = std::random_device()();
    }
    gErrorRateTableLogger.info("    Seed: %u", seed);
    std::mt19937 generator(seed);

    uint64_t total = 0;
    for (const auto& row : statistics._calls)
        for (uint64_t count : row) total += count;
    // The pairs without a combination never exceed the valid pairs in a consistent count; clamp anyway.
    const uint64_t withCombination = statistics._n_valid_read_pairs > statistics._n_no_combination
                                         ? statistics._n_valid_read_pairs - statistics._n_no_combination
                                         : 0;
    const double M = static_cast<double>(withCombination);

    // Combinations share one generator and are visited in the order of
    // _insert_linker_combinations, so each estimate depends on the seed and on the estimates
    // before it.
    for (const auto& [i, combinations] : _bead_settings._insert_linker_combinations) {
        for (uint64_t j : combinations) {
            const uint64_t n = regionLength(i);
            const double calls = static_cast<double>(statistics._calls.at(i).at(j));
            const double frac = calls / static_cast<double>(total);
            // R scales the combination's share of called pairs to all pairs with a combination.
            // For example, 200 of 800 calls and M 900 give 225.
            const double R = (calls / static_cast<double>(statistics._n_called)) * M;
            const double P = static_cast<double>(statistics._perfect_calls[i][j]);
            // Pass-2 misses carry no combination, so they are shared out by call share: 50 misses
            // at frac 0.2 add 10 to the combination's own one-edit calls.
            const double E1 = static_cast<double>(statistics._n_pass2_one_edit_misses) * frac +
                              static_cast<double>(statistics._one_edit_calls[i][j]);
            const double E2 = static_cast<double>(statistics._n_pass2_multi_edit_misses) * frac +
                              static_cast<double>(statistics._two_edit_calls[i][j]);
            const Table2& estimates = _error_read_estimates[i][j];
            std::vector<double> v(n);
            for (uint64_t pos = 0; pos < n; ++pos)
                v[pos] = ((0.0 + estimates[0][pos]) + estimates[1][pos]) + estimates[2][pos];
            const auto [factor, validReads] = _estimateNumberValidReadsAndErrorRate(v, R, P, E1, E2, n, i, generator);
            _valid_read_estimates[i][j] = validReads;
            for (auto& byType : _error_read_estimates[i][j])
                for (double& value : byType) value *= factor;
            // A combination with no calls or an unusable read estimate is marked invalid, and
            // _fillLogProbabilities then sets its tables to minus infinity.
            _invalid_combinations[i][j] = calls == 0.0 || !(validReads > 0.0) || !std::isfinite(validReads);
        }
    }
}

// Part-2 and part-3 tables are left alone, since other inserts share them.
void ErrorRateTable::_markInvalid(uint64_t i, uint64_t j) {
    _region_base_log_probabilities[i][j] = MINUS_INFINITY;
    _part1_base_log_probabilities[i][j] = MINUS_INFINITY;
    for (auto& byPosition : _region_edit_log_probabilities[i][j])
        std::fill(byPosition.begin(), byPosition.end(), MINUS_INFINITY);
}

void ErrorRateTable::_fillLogProbabilities(uint64_t i, uint64_t j) {
    if (_invalid_combinations[i][j]) {
        _markInvalid(i, j);
        return;
    }
    const double N = _valid_read_estimates[i][j];
    const double logN = std::log(N);
    const uint64_t n = regionLength(i);
    const Table2& est = _error_read_estimates[i][j];
    std::vector<double> a(n);
    // a[pos] is the log of the reads expected to have no error at pos.
    for (uint64_t pos = 0; pos < n; ++pos) a[pos] = std::log(N - (((est[2][pos] + 0.0) + est[1][pos]) + est[0][pos]));

    const Range& r1 = _cell_key_hash_tables.getRangeCellKey(CellKeyHashTables::PERFECT, 1).at(i);
    const Range& r2 = _cell_key_hash_tables.getRangeCellKey(CellKeyHashTables::PERFECT, 2).at(i);
    const Range& r3 = _cell_key_hash_tables.getRangeCellKey(CellKeyHashTables::PERFECT, 3).at(i);
    const Range& first2 = _cell_key_hash_tables.getRangeCellKey(CellKeyHashTables::PERFECT, 2).at(0);
    const Range& first3 = _cell_key_hash_tables.getRangeCellKey(CellKeyHashTables::PERFECT, 3).at(0);
    auto sumOver = [&](const Range& range) {
        double sum = 0.0;
        for (uint64_t pos = range.start; pos < range.end && pos < n; ++pos) sum += a[pos];
        return sum;
    };
    // The base is the sum of a minus n·log N, which is the log of the chance that no position
    // errs. The part bases use the same form over their own windows.
    double region = -static_cast<double>(n) * logN;
    for (uint64_t pos = 0; pos < n; ++pos) region += a[pos];
    _region_base_log_probabilities[i][j] = region;
    _part1_base_log_probabilities[i][j] = -static_cast<double>(r1.end - r1.start) * logN + sumOver(r1);
    // Part-2 and part-3 bases subtract log N once per position of insert 0's window, the length
    // those tables were sized to. takeMaximum keeps the largest finite value over inserts.
    takeMaximum(_part2_base_log_probabilities[j], sumOver(r2) + -static_cast<double>(first2.end - first2.start) * logN);
    takeMaximum(_part3_base_log_probabilities[j], sumOver(r3) + -static_cast<double>(first3.end - first3.start) * logN);

    for (size_t t = 0; t < 3; ++t) {
        std::vector<double>& regionEdits = _region_edit_log_probabilities[i][j][t];
        for (uint64_t pos = 0; pos < n; ++pos) {
            // log(est) - a swaps a position's no-error factor for its edit factor, so base plus
            // edit terms is the log-probability of that exact edit pattern. NaN is mapped to minus
            // infinity.
            const double value = std::log(est[t][pos]) - a[pos];
            regionEdits[pos] = std::isnan(value) ? MINUS_INFINITY : value;
        }
        for (uint64_t pos = r2.start; pos < r2.end && pos < n; ++pos) {
            std::vector<double>& slots = _part2_edit_log_probabilities[j][t];
            // Slots are indexed from the window start and keep the largest value over inserts;
            // positions past the slot length are dropped.
            if (pos - r2.start < slots.size()) takeMaximum(slots[pos - r2.start], regionEdits[pos]);
        }
        for (uint64_t pos = r3.start; pos < r3.end && pos < n; ++pos) {
            std::vector<double>& slots = _part3_edit_log_probabilities[j][t];
            if (pos - r3.start < slots.size()) takeMaximum(slots[pos - r3.start], regionEdits[pos]);
        }
    }
    // A NaN base, as from N below a position's error total, becomes minus infinity.
    if (std::isnan(_region_base_log_probabilities[i][j])) _region_base_log_probabilities[i][j] = MINUS_INFINITY;
    if (std::isnan(_part1_base_log_probabilities[i][j])) _part1_base_log_probabilities[i][j] = MINUS_INFINITY;
}

void ErrorRateTable::updateLogProbabilityTables(CellKeyStatistics& statistics, unsigned int seed) {
    estimateFinalErrorRate(statistics, seed);
    for (const auto& [i, combinations] : _bead_settings._insert_linker_combinations) {
        for (uint64_t j : combinations) _fillLogProbabilities(i, j);
    }
    // A part-2 or part-3 slot that no valid combination set stays unusable.
    for (auto* bases : {&_part2_base_log_probabilities, &_part3_base_log_probabilities}) {
        for (double& value : *bases)
            if (value == 0.0) value = MINUS_INFINITY;
    }
}

// Scores one part's edit operations against combination j. Part 1 uses its own base with the
// region edit table, so its positions are region positions. Parts 2 and 3 use per-combination
// tables indexed from the window start and ignore i. An operation past its table gives minus
// infinity, and a part outside 1 to 3 throws.
double ErrorRateTable::getPartProbability(unsigned long part, const std::vector<Levenshtein::EditOperation>& ops,
                                          unsigned long j, unsigned long i) const {
    const Table2* edits = nullptr;
    double score = 0.0;
    switch (part) {
        case 1:
            if (i >= _n_inserts || j >= _n_linker_combinations) return MINUS_INFINITY;
            score = _part1_base_log_probabilities[i][j];
            edits = &_region_edit_log_probabilities[i][j];
            break;
        case 2:
            if (j >= _n_linker_combinations) return MINUS_INFINITY;
            score = _part2_base_log_probabilities[j];
            edits = &_part2_edit_log_probabilities[j];
            break;
        case 3:
            if (j >= _n_linker_combinations) return MINUS_INFINITY;
            score = _part3_base_log_probabilities[j];
            edits = &_part3_edit_log_probabilities[j];
            break;
        default:
            throw std::invalid_argument("Invalid part index");
    }
    for (const auto& op : ops) {
        const uint64_t row = edit_type_to_index(op.type);
        if (op.sourcePosition >= (*edits)[row].size()) return MINUS_INFINITY;
        score += (*edits)[row][op.sourcePosition];
    }
    return score;
}

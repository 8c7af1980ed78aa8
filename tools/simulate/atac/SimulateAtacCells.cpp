/*
 * Draws every cell row, then every background row, then every debris row from one seeded
 * generator, shuffles them and names each by its final position, so the same settings give the
 * same table. Reordering the kinds or adding a draw shifts every later value. write_atac_cells_csv
 * then writes the rows in that shuffled order.
 */
#include "SimulateAtacCells.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "SimRandom.h"

namespace simulate {

namespace {

// All draws of one run pass through this single generator, so the order of calls fixes the output.
class Draws {
public:
    explicit Draws(std::uint64_t seed) : random_(seed) {}

    double normal(double mean, double sd) { return random_.normal(mean, sd); }
    double exponential(double mean) { return -mean * std::log(1 - random_.unit()); }

    // Exact by inversion for small means, normal approximation (rounded, clamped) for large ones.
    std::int64_t binomial(std::int64_t n, double p) {
        const double mean = static_cast<double>(n) * p, var = mean * (1 - p);
        // Switches to the normal approximation once the variance passes 30. For example, 5012
        // fragments give n = 10024, and with p = 0.45 the variance is about 2481. Below 30 it
        // instead sums n uniform comparisons, costing n draws.
        if (var > 30) {
            const double x = std::round(normal(mean, std::sqrt(var)));
            // Rounding can fall outside 0..n, so the clamp keeps the count a possible binomial
            // value.
            return static_cast<std::int64_t>(std::clamp(x, 0.0, static_cast<double>(n)));
        }
        std::int64_t hits = 0;
        for (std::int64_t i = 0; i < n; ++i) hits += random_.unit() < p ? 1 : 0;
        return hits;
    }
    // Callers must pass n of at least 1, since n - 1 wraps for zero.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(random_.between(0, n - 1)); }

private:
    SimRandom random_;
};

AtacCellRow draw_row(Draws& draws, AtacLabelKind kind, const AtacCellsSettings& settings) {
    double log_fragments = 0, p = 0;
    switch (kind) {
        case AtacLabelKind::Cell:
            log_fragments = draws.normal(settings.cell_log10_fragments, settings.cell_log10_sd);
            p = draws.normal(settings.cell_peak_fraction, 0.08);
            break;
        case AtacLabelKind::Background:
            log_fragments = settings.background_log10_fragments > 0
                                ? draws.normal(settings.background_log10_fragments, 0.3)
                                : draws.exponential(0.45);
            p = draws.normal(settings.background_peak_fraction, settings.background_peak_fraction_sd);
            break;
        case AtacLabelKind::Debris:
            log_fragments = draws.normal(settings.cell_log10_fragments - 0.3, 0.2), p = draws.normal(0.15, 0.02);
            break;
    }
    // Keeps the drawn normal probability a valid binomial p for all three kinds.
    p = std::clamp(p, 0.001, 0.999);
    AtacCellRow row;
    row.kind = kind;
    // At least one fragment. For example, log10 3.7 gives round(5011.9) = 5012.
    row.fragments = static_cast<std::int32_t>(std::max(1.0, std::round(std::pow(10.0, log_fragments))));
    // Each fragment counts as two transposase sites, so FRiP divides by 2 × fragments.
    row.sites_in_peaks = static_cast<std::int32_t>(draws.binomial(2 * static_cast<std::int64_t>(row.fragments), p));
    row.frip = static_cast<float>(static_cast<double>(row.sites_in_peaks) / (2.0 * row.fragments));
    return row;
}

}  // namespace

std::vector<AtacCellRow> simulate_atac_cells(const AtacCellsSettings& settings) {
    Draws draws(settings.seed);
    std::vector<AtacCellRow> rows;
    rows.reserve(settings.cells + settings.background + settings.debris);
    for (std::size_t i = 0; i < settings.cells; ++i) rows.push_back(draw_row(draws, AtacLabelKind::Cell, settings));
    for (std::size_t i = 0; i < settings.background; ++i)
        rows.push_back(draw_row(draws, AtacLabelKind::Background, settings));
    for (std::size_t i = 0; i < settings.debris; ++i) rows.push_back(draw_row(draws, AtacLabelKind::Debris, settings));
    // Fisher–Yates shuffle from the end, swapping each slot with a uniform earlier-or-same slot.
    for (std::size_t i = rows.size(); i > 1; --i) std::swap(rows[i - 1], rows[draws.below(i)]);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        char label[32];
        // Labels come after the shuffle, so their order reveals no kind, e.g. L00000000 first.
        std::snprintf(label, sizeof(label), "L%08zu", i);
        rows[i].label = label;
    }
    return rows;
}

void write_atac_cells_csv(const std::vector<AtacCellRow>& rows, const std::string& path) {
    std::ofstream out(path);
    if (!out) throw std::runtime_error("cannot write " + path);
    std::string line;
    for (const auto& row : rows) {
        char frip[32];
        const auto end = std::to_chars(frip, frip + sizeof(frip), row.frip).ptr;
        line = row.label + "," + std::to_string(row.sites_in_peaks) + "," + std::string(frip, end) + "," +
               std::to_string(row.fragments) + "\n";
        out << line;
    }
    // Closing flushes the buffer, so the state check afterwards also catches late write failures.
    out.close();
    if (!out) throw std::runtime_error("error while writing " + path);
}

}  // namespace simulate

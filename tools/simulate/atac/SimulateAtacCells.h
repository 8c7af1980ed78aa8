#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Per-cell tables of an ATAC library with known truth: cells, background labels and debris, each
// with its fragments, transposase sites in peaks and their fraction, rows shuffled.
namespace simulate {

enum class AtacLabelKind { Cell, Background, Debris };

struct AtacCellRow {
    std::string label;
    std::int32_t sites_in_peaks = 0;
    float frip = 0;
    std::int32_t fragments = 0;
    AtacLabelKind kind = AtacLabelKind::Background;
};

// Cells: log10 fragments ~ N(cell_log10_fragments, cell_log10_sd), in-peak probability
// ~ N(cell_peak_fraction, 0.08). Background: log10 fragments ~ Exp(mean 0.45), or
// N(background_log10_fragments, 0.3) when that is set (a mode of its own), at least 1 fragment,
// p ~ N(background_peak_fraction, background_peak_fraction_sd); no background at all leaves only
// cells (and debris). Debris: log10 fragments ~ N(cell_log10_fragments - 0.3, 0.2),
// p ~ N(0.15, 0.02). Sites in peaks ~ Binomial(2 fragments, p) and FRiP their fraction of
// 2 fragments in single precision.
struct AtacCellsSettings {
    std::size_t cells = 2000;
    std::size_t background = 60000;
    std::size_t debris = 0;
    std::uint64_t seed = 1;
    double cell_log10_fragments = 3.7;
    double cell_log10_sd = 0.3;
    double cell_peak_fraction = 0.45;
    double background_log10_fragments = 0;  // 0: the exponential tail
    double background_peak_fraction = 0.12;
    double background_peak_fraction_sd = 0.05;
};

std::vector<AtacCellRow> simulate_atac_cells(const AtacCellsSettings& settings);

// "label,sites,frip,fragments" lines without a header, FRiP in its shortest single-precision text.
void write_atac_cells_csv(const std::vector<AtacCellRow>& rows, const std::string& path);

}  // namespace simulate

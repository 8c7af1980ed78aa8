#pragma once

#include <array>
#include <string_view>

// Constants shared by the steps of the package.
namespace support::constants {

// Which UMI a bioproduct's molecules are counted by.
enum class UmiOptions : int { bead_umi = 0, ab_umi = 1, combined_ab_bead_umi = 2 };

inline constexpr std::string_view WTA = "WTA";

inline constexpr std::array<std::string_view, 4> VALID_READ_ANNOTATION_COLS = {"Cell_Label", "Molecular_Label", "Gene",
                                                                               "AbUMI"};

// The data a run's putative cell calling works on. The numbers are those of the help text of the
// reference step's --putative-cell-call option.
namespace PutativeCellCall {
inline constexpr int mrna_only = 0;
inline constexpr int protein_only = 1;
inline constexpr int mrna_and_protein = 2;
inline constexpr int mrna_and_atac = 3;
inline constexpr int protein_and_atac = 4;
inline constexpr int atac_only = 5;
inline constexpr int vdj_only = 6;
// The members in declaration order.
inline constexpr std::array<int, 7> members = {mrna_only,     protein_only,     mrna_and_protein, atac_only,
                                               mrna_and_atac, protein_and_atac, vdj_only};
}  // namespace PutativeCellCall

}  // namespace support::constants

/*
 * Maps a bead edition to one of two cell-label versions and serves that version's three segment
 * lists, built once as vectors from the arrays in CellLabelLists.inc. Segments and label numbers
 * are 1-based at every entry point, and out-of-range values throw std::out_of_range.
 */
#include "CellLabelLists.h"

#include <array>
#include <iterator>
#include <stdexcept>

#include "Constants.h"

namespace {

#include "CellLabelLists.inc"

// N is deduced from the array, so each entry of it is copied.
template <std::size_t N>
std::vector<std::string> toList(const char* const (&labels)[N]) {
    return std::vector<std::string>(std::begin(labels), std::end(labels));
}

const std::array<std::vector<std::string>, 3>& listsOf(CellLabelVersion version) {
    // Both tables are built on the first call and reused afterwards.
    static const std::array<std::vector<std::string>, 3> VERSION_A = {
        toList(CELL_LABELS_1_VERSION_A), toList(CELL_LABELS_2_VERSION_A), toList(CELL_LABELS_3_VERSION_A)};
    static const std::array<std::vector<std::string>, 3> VERSION_B = {
        toList(CELL_LABELS_1_VERSION_B), toList(CELL_LABELS_2_VERSION_B), toList(CELL_LABELS_3_VERSION_B)};
    // Any version other than A gets the B lists.
    return version == CellLabelVersion::A ? VERSION_A : VERSION_B;
}

}  // namespace

const std::vector<std::string>& cellLabelList(CellLabelVersion version, unsigned segment) {
    if (segment < 1 || segment > 3)
        throw std::out_of_range("Cell-label segment must be 1, 2 or 3, not " + std::to_string(segment));
    // Segment 1 is index 0.
    return listsOf(version)[segment - 1];
}

CellLabelVersion cellLabelVersionOf(const std::string& beadEdition) {
    // Two editions share version A, and any unlisted edition throws.
    if (beadEdition == STRING_BEAD_VERSION_V1 || beadEdition == STRING_BEAD_VERSION_NOVA) return CellLabelVersion::A;
    if (beadEdition == STRING_BEAD_VERSION_NOVA_V2) return CellLabelVersion::B;
    throw std::invalid_argument("Unknown bead edition: " + beadEdition);
}

const std::string& cellLabel(const std::string& beadEdition, unsigned segment, std::size_t labelNumber) {
    const std::vector<std::string>& list = cellLabelList(cellLabelVersionOf(beadEdition), segment);
    // Label 1 is element 0, while 0 or one past the list size throws.
    if (labelNumber < 1 || labelNumber > list.size())
        throw std::out_of_range("Cell-label number " + std::to_string(labelNumber) + " is outside 1 to " +
                                std::to_string(list.size()));
    return list[labelNumber - 1];
}

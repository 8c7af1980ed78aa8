#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The cell-label lists of the beads: for each of the three cell-label segments a list of
// nine-base labels whose 1-based positions are the label numbers of cells. Version A (96
// labels per segment) serves the V1 and Nova beads, version B (384 per segment) NovaV2.
// The lists are generated data (tools/celllabels), built on first use and never changed.
enum class CellLabelVersion { A, B };

// The list of one segment (1, 2 or 3) of a version; std::out_of_range for another segment.
const std::vector<std::string>& cellLabelList(CellLabelVersion version, unsigned segment);

// The list version of a bead edition ("V1", "Nova", "NovaV2"); std::invalid_argument otherwise.
CellLabelVersion cellLabelVersionOf(const std::string& beadEdition);

// The label with the 1-based label number in a segment's list of a bead edition;
// std::out_of_range for a segment or label number outside the list.
const std::string& cellLabel(const std::string& beadEdition, unsigned segment, std::size_t labelNumber);

#pragma once

#include <cstdint>

#include "CorrectedMolsTable.h"
#include "JsonValue.h"

// Putative cell label -> slot of its per-cell counters.
using PutativeCells = TextMap<uint32_t>;

// The labels of the member "Filtered" of the loaded document: an array of labels, or an object
// whose member values are the labels (in member-name order). Each label is the text form of its
// value. A repeated label keeps the slot of its first occurrence, so the slots are 0 to size()-1.
// Raises the JsonValue error when the document or "Filtered" has the wrong shape.
PutativeCells buildPutativeCells(JsonValue& document);

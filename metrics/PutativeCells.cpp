/*
 * Numbers each label of "Filtered" by first appearance; try_emplace skips repeats, so slots stay
 * dense.
 */
#include "PutativeCells.h"

#include <string>

PutativeCells buildPutativeCells(JsonValue& document) {
    const JsonValue& filtered = document["Filtered"];
    PutativeCells cells;
    for (const JsonValue& label : filtered)
        cells.try_emplace(static_cast<std::string>(label), static_cast<uint32_t>(cells.size()));
    return cells;
}

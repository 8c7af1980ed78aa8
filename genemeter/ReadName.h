#pragma once

#include <htslib/sam.h>

#include <string>
#include <string_view>

// The read-labelling step appends ";" cell index ";" UMI to every read name (any text before
// them may hold semicolons too). These functions take the two fields back.

// Both outputs are emptied first; they hold the fields only when the name has two semicolons.
// A name without them is reported through the termination state.
void getCellIndexAndUMIFromQName(std::string& cellIndex, std::string& umi, const bam1_t* record);

// The read name without its last two ';'-separated fields; a name with fewer than two
// semicolons (already reported by the parser) is kept as it is.
std::string_view writtenReadName(std::string_view name);

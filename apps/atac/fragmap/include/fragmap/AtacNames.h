#pragma once

#include <string>
#include <string_view>

namespace fragmap {

// Checks a run or library name that becomes part of file names, shell lines and awk strings: the
// name must pass support::check_outside_name and stand in a shell line without quoting.
// Throws std::invalid_argument naming `what`.
void check_atac_name(std::string_view what, const std::string& name);

}  // namespace fragmap

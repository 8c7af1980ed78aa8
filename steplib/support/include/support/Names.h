#pragma once

#include <string>
#include <string_view>

namespace support {

// Checks a name that comes from outside and becomes part of file names or command lines (a run,
// library or sample name). Refuses, with std::invalid_argument naming `what` and the name, an
// empty name and one holding '/', NUL or a control character, or starting with '-' or '.'.
void check_outside_name(std::string_view what, const std::string& name);

}  // namespace support

/*
 * Rejects a name from outside before it is used as a path component: one that is empty, starts
 * with '-' or '.', holds '/', or holds ASCII control characters. The message quotes the name.
 */
#include "support/Names.h"

#include <stdexcept>

#include "support/PyText.h"

namespace support {

void check_outside_name(std::string_view what, const std::string& name) {
    auto refuse = [&](const char* why) {
        throw std::invalid_argument(std::string(what) + " " + py_repr_text(name) + " " + why);
    };
    if (name.empty()) refuse("is empty");
    if (name[0] == '-' || name[0] == '.') refuse("must not start with '-' or '.'");
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/') refuse("must not hold '/'");
        if (u < 0x20 || u == 0x7f) refuse("must not hold control characters");
    }
}

}  // namespace support

/*
 * Checks names that become file names and shell lines: first the shared outside-name rule, then
 * the rule that shell quoting must leave the name unchanged.
 */
#include "fragmap/AtacNames.h"

#include <stdexcept>

#include "support/Names.h"
#include "support/Shell.h"

namespace fragmap {

void check_atac_name(std::string_view what, const std::string& name) {
    support::check_outside_name(what, name);
    // A name that quoting alters is refused, and the message shows its quoted form.
    if (support::shell::shell_quote(name) != name)
        throw std::invalid_argument(std::string(what) + " " + support::shell::shell_quote(name) +
                                    " holds characters that need quoting; use letters, digits and @%+=:,._-");
}

}  // namespace fragmap

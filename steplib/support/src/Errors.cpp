/*
 * Runs a step's entry point under log_death. A SystemExit becomes its status, with any nonempty
 * message printed to stderr; any other exception becomes status 1.
 */
#include "support/Errors.h"

#include <cstdio>

#include "support/PackageLogger.h"

namespace support {

int run_step_main(const std::string& name, const std::function<int(int argc, char** argv)>& entry, int argc,
                  char** argv) {
    try {
        return log::log_death(name, entry)(argc, argv);
    } catch (const SystemExit& e) {
        if (*e.what()) std::fprintf(stderr, "%s\n", e.what());
        return e.status();
    } catch (...) {
        return 1;
    }
}

}  // namespace support

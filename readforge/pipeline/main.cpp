#include <exception>

#include "ProcessFlags.h"
#include "Readforge.h"

int main(int argc, char** argv) {
    try {
        return runReadforge(argc, argv);
    } catch (const std::exception& e) {
        gLogger.critical("Readforge stopped: %s", e.what());
    } catch (...) {
        gLogger.critical("Readforge stopped on an unknown error");
    }
    return 1;
}

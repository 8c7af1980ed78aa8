#include <malloc.h>

#include <exception>

#include "ProcessFlags.h"
#include "Readforge.h"

int main(int argc, char** argv) {
    // The passes allocate and free small records at a high rate in many threads. With glibc's defaults each
    // arena hands its free top back to the system as soon as it passes 128 KiB and grows again page by page, so
    // the threads spend their time in madvise and page faults; a high trim threshold and some top padding keep
    // the freed memory for the next records. Memory still goes back at the end of each library (malloc_trim).
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_TOP_PAD, 16 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    try {
        return runReadforge(argc, argv);
    } catch (const std::exception& e) {
        gLogger.critical("Readforge stopped: %s", e.what());
    } catch (...) {
        gLogger.critical("Readforge stopped on an unknown error");
    }
    return 1;
}

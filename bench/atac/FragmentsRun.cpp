// atac_fragments_run <bam> <table> <nproc>: the fragment routine with the settings of the
// fragments step, in a process of its own so that its peak memory can be measured.

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "fragments/Fragments.h"
#include "support/PackageLogger.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: atac_fragments_run <bam> <table> <nproc>\n");
        return 2;
    }
    support::log::set_level(support::log::Level::WARNING);
    fragments::Options options;
    options.chromosomes = "(?i)^(?!(?:chrM|MT)$)";
    options.nproc = std::atoi(argv[3]);
    try {
        fragments::write_fragments(argv[1], argv[2], options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}

// depthgauge: sequencing saturation per library type by subsampling the valid reads.

#include <cstdio>
#include <cstdlib>

#include "CommandHelp.h"
#include "Depthgauge.h"
#include "JsonValue.h"
#include "LineReader.h"
#include "Util.h"

namespace {

constexpr int EXIT_BAD_ARGUMENTS = 255;
// A putative-cells failure exits with the same code as a usage error.
constexpr int EXIT_BAD_PUTATIVE_CELLS = 255;
constexpr int EXIT_FAILED = 1;

const char* USAGE =
    "Error. Run as: depthgauge <valid_reads_files> <corrected_mols_files> <putative_cells_json> <library_types> "
    "<output_tsv> <num_threads>\n";

}  // namespace

int main(int argc, char** argv) {
    if (isHelpRequest(argc, argv))
        return printHelp(
            "Usage: depthgauge <valid_reads_files> <corrected_mols_files> <putative_cells_json> <library_types> "
            "<output_tsv> <num_threads>\n");
    // Exactly six arguments after the program name.
    if (argc != 7) {
        fputs(USAGE, stderr);
        return EXIT_BAD_ARGUMENTS;
    }
    // Comma lists are split as given; an empty item, as from ",,", is refused later by the input
    // checks.
    const std::vector<std::string> validReadsFiles = strSplit(argv[1], ',');
    const std::vector<std::string> correctedMolsFiles = strSplit(argv[2], ',');
    const std::string putativeCellsJson = argv[3];
    const std::vector<std::string> libraryTypes = strSplit(argv[4], ',');
    const std::string outputTsv = argv[5];
    // Base 0 accepts decimal, 0x hexadecimal or leading-0 octal; text that does not parse gives 0.
    const uint64_t threads = std::strtoull(argv[6], nullptr, 0);

    JsonValue document;
    if (!loadJsonFile(document, putativeCellsJson.c_str())) {
        gLoggerDepthgauge.critical("Failed to load the putative cells json file: %s", putativeCellsJson.c_str());
        return EXIT_BAD_PUTATIVE_CELLS;
    }
    PutativeCells putativeCells;
    try {
        // Throws when the document or its "Filtered" member has the wrong shape; that is reported
        // separately from a file that failed to load.
        putativeCells = buildPutativeCells(document);
    } catch (const std::exception& error) {
        gLoggerDepthgauge.error("Failed to parse putative cells json: %s", error.what());
        return EXIT_BAD_PUTATIVE_CELLS;
    }
    gLoggerDepthgauge.info("%lu putative cells found", putativeCells.size());

    try {
        requireRereadable(validReadsFiles);  // read once for each sampled fraction and library type
        // Both checks run before the table is filled, so a missing or unreadable input fails
        // before any reading starts.
        requireOpenable(correctedMolsFiles);
        CorrectedMolsTable table;
        table.fill(correctedMolsFiles);
        gLoggerDepthgauge.info("Built corrected mols table with %lu entries", table.molecules.size());
        const std::vector<DepthgaugeResult> results = computeAllDepthgauge(
            validReadsFiles, table, putativeCells, libraryTypes, DEPTHGAUGE_SEED, threads, DEPTHGAUGE_FRACTIONS);
        // A failed write ends the run with the general failure code.
        return writeResultTsv(outputTsv, results) ? EXIT_SUCCESS : EXIT_FAILED;
    } catch (const InputReadError&) {
        return EXIT_FAILED;  // the reader has logged which input and why
    } catch (const std::exception& error) {
        gLoggerDepthgauge.critical("Sequencing saturation failed: %s", error.what());
    } catch (...) {
        gLoggerDepthgauge.critical("Sequencing saturation failed: unknown error");
    }
    // Reached only after one of the two generic handlers has logged the failure.
    return EXIT_FAILED;
}

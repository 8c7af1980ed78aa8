// simulate-atac-cells <out.csv> <cells> <background> <debris> <seed>: a per-cell ATAC table with
// known truth, and "<out.csv>.truth" listing the labels of the cells.
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>

#include "CommandHelp.h"
#include "SimulateAtacCells.h"

int main(int argc, char** argv) {
    static const char* USAGE = "usage: simulate-atac-cells <out.csv> <cells> <background> <debris> <seed>\n";
    if (isHelpRequest(argc, argv)) return printHelp(USAGE);
    // Any argument count other than five prints the usage and exits 2; errors raised inside the
    // try exit 1.
    if (argc != 6) {
        std::cerr << USAGE;
        return 2;
    }
    try {
        refuseOptionLikeOutput(argv[1]);
        simulate::AtacCellsSettings settings;
        // strtoull without an end pointer reads text that does not start with digits as 0, and no
        // error is raised here.
        settings.cells = std::strtoull(argv[2], nullptr, 10);
        settings.background = std::strtoull(argv[3], nullptr, 10);
        settings.debris = std::strtoull(argv[4], nullptr, 10);
        settings.seed = std::strtoull(argv[5], nullptr, 10);
        const auto rows = simulate::simulate_atac_cells(settings);
        simulate::write_atac_cells_csv(rows, argv[1]);
        // Sits beside the CSV as "<out.csv>.truth" and lists, one per line in row order, only the
        // labels of rows whose kind is Cell.
        std::ofstream truth(std::string(argv[1]) + ".truth");
        for (const auto& row : rows)
            if (row.kind == simulate::AtacLabelKind::Cell) truth << row.label << "\n";
        // The flush checks the stream state, so a truth file that could not be opened or written
        // ends with status 1.
        if (!truth.flush()) throw std::runtime_error("cannot write the truth file");
    } catch (const std::exception& error) {
        std::cerr << "simulate-atac-cells: " << error.what() << "\n";
        return 1;
    }
    return 0;
}

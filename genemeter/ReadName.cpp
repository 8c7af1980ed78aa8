/*
 * Takes the cell index and UMI back from a BAM read name, where they are the last two
 * semicolon-separated fields, and also strips them off for writing. Both functions find the last
 * and second-last semicolons the same way. Parse failures go to the termination state instead of
 * being thrown, leaving both outputs empty.
 */
#include "ReadName.h"

#include <algorithm>

#include "GenemeterState.h"

namespace {
const char* const CANNOT_PARSE = ". Cannot parse Cell Label and UMI information !";
}

void getCellIndexAndUMIFromQName(std::string& cellIndex, std::string& umi, const bam1_t* record) {
    cellIndex.clear();
    umi.clear();
    if (record == nullptr) {
        gLogger.error("BAM record is a null pointer, ignore.");
        return;
    }
    if (record->core.l_qname == 0 || bam_get_qname(record)[0] == '\0') {
        TERMINATE_STATE.report("There is no QName in a BAM alignment record.");
        return;
    }
    const std::string_view name(bam_get_qname(record));
    const size_t last = name.rfind(';');
    if (last == std::string_view::npos) {
        TERMINATE_STATE.report("No semicolons present in QName: " + std::string(name) + CANNOT_PARSE);
        return;
    }
    // With last at 0, last - 1 would wrap round to npos, and rfind would find this same semicolon
    // again.
    if (last == 0) {
        TERMINATE_STATE.report("Only 1 semicolon present in QName: " + std::string(name) + CANNOT_PARSE);
        return;
    }
    // For "r;5;ACGT", last is 3 and secondLast is 1, giving cell "5" and UMI "ACGT".
    const size_t secondLast = name.rfind(';', last - 1);
    if (secondLast == std::string_view::npos) {
        TERMINATE_STATE.report("Only 1 semicolon present in QName: " + std::string(name) + CANNOT_PARSE);
        return;
    }
    // The labelling step writes the cell index as a decimal number (0 for a read of no cell); any
    // other text would give rows of a cell that does not exist.
    const std::string_view cell = name.substr(secondLast + 1, last - secondLast - 1);
    if (!std::all_of(cell.begin(), cell.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        TERMINATE_STATE.report("The cell index \"" + std::string(cell) + "\" in QName: " + std::string(name) +
                               " is not a number" + CANNOT_PARSE);
        return;
    }
    cellIndex.assign(cell);
    umi.assign(name.substr(last + 1));
}

std::string_view writtenReadName(std::string_view name) {
    const size_t last = name.rfind(';');
    if (last == std::string_view::npos || last == 0) return name;
    const size_t secondLast = name.rfind(';', last - 1);
    if (secondLast == std::string_view::npos) return name;
    // For "q;1;x;5;AC", earlier semicolons stay and "q;1;x" is returned.
    return name.substr(0, secondLast);
}

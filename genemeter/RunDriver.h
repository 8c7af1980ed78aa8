#pragma once

#include <string>

// Genemeter's main: 0 on success, 1 on any failure (logged at CRITICAL).
int runGenemeter(int argc, const char* const* argv);

// Library name from the file name of a BAM path "<base>_<library>_Aligned.out.bam".
std::string libraryNameFromBamPath(const std::string& bamPath, const std::string& runBaseName);

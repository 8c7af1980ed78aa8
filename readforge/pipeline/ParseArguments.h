#pragma once

#include <string>
#include <vector>

#include "ReadforgeConfiguration.h"

// Fills the configuration from the command line, with the options of Readforge's option table. Ends the process
// for --help (the help on standard output, status 0) and for a missing --r1-fastqs, --r2-fastqs or (with alignment
// on) --index (status 1); a value that does not convert raises its exception.
void parseReadforgeArguments(ReadforgeConfiguration& config, int argc, char** argv);

// Cuts a list value at every ',' the way line reading would: empty inner items are kept, nothing
// follows a trailing comma, an empty value gives no item.
std::vector<std::string> splitListValue(const std::string& value);

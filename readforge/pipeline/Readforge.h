#pragma once

#include "Logger.h"

// The whole Readforge run; returns the process exit status.
int runReadforge(int argc, char** argv);

// Level of "Readforge:", "Run Aligner:" and "Util:".
void setMessageLevel(Logger::Level level);

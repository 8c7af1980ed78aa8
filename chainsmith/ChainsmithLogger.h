#pragma once

#include "Logger.h"

// The program-wide logger "Chainsmith:" (INFO and above, local time stamps, standard error).
Logger& chainsmithLogger();

#pragma once

#include "Logger.h"

// The shared logger "Util:" of the utility functions; its level is set by set_util_log_level.
extern Logger gUtilLogger;

#pragma once

#include "Interruption.h"

namespace forgedriver {

// Holds off SIGTERM, SIGINT and SIGHUP in this thread while the storage that their handler reads is changed.
using BlockedSignals = interruption::StopSignalsHeld;

}  // namespace forgedriver

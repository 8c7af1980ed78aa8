#pragma once

#include "JsonValue.h"

// Reads and parses a whole JSON file; false (with a warning) when it cannot be opened or parsed.
// Stands in for the shared loader until the common library provides it.
bool loadJsonFile(JsonValue& value, const char* path);

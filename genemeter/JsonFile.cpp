/*
 * Reads the whole file as bytes into memory and parses it into the caller's JsonValue; an open
 * failure logs the errno text, and any exception from parse becomes a warning and false.
 */
#include "JsonFile.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "GenemeterState.h"

bool loadJsonFile(JsonValue& value, const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        gLogger.warning("Failed to open file \"%s\": %s", path, std::strerror(errno));
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    try {
        value.parse(text.str());
    } catch (...) {
        gLogger.warning("Failed to parse the JSON string");
        return false;
    }
    return true;
}

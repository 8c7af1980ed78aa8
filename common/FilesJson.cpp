#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "JsonValue.h"
#include "Util.h"
#include "UtilLogger.h"

namespace {

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

}  // namespace

bool loadJsonFile(JsonValue& value, const char* path) {
    gUtilLogger.debug("Calling fopen on the given path to a JSON file: %s", path);
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "re"));
    if (!file) {
        gUtilLogger.warning("Failed to open file \"%s\": %s", path, std::strerror(errno));
        return false;
    }
    // The size of the opened file; a file without one (a pipe, a stream) reads as empty text.
    struct stat info {};
    const uint64_t size = ::fstat(fileno(file.get()), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
    gUtilLogger.debug("Resizing the string object to %lu bytes", size);
    std::string text(size, '\0');
    gUtilLogger.debug("Reading %lu bytes from the JSON file", size);
    if (size > 0) {
        if (const size_t items = std::fread(text.data(), size, 1, file.get()); items != 1) {
            gUtilLogger.critical("%s: fread failed on jsonString.data(). return code = %i", "loadJsonFile",
                                 static_cast<int>(items));
            return false;
        }
    }
    gUtilLogger.debug("Closing the JSON file");
    if (std::fclose(file.release()) != 0) gUtilLogger.warning("fclose on %s failed.", path);

    gUtilLogger.debug("Calling parse() on the JSON string");
    try {
        value.parse(text);
    } catch (...) {
        gUtilLogger.warning("Failed to parse the JSON string");
        return false;
    }
    gUtilLogger.debug("parsing of the JSON string was successful");
    return true;
}

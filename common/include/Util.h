#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Command.h"
#include "LevenshteinTypes.h"
#include "Logger.h"
#include "Range.h"

class JsonValue;

// ---------------------------------------------------------------------------------------------
// Strings, sequences and numbers
// ---------------------------------------------------------------------------------------------

// The assay of a run.
enum AssayType : int32_t { NONE = 0, WTA = 1, TARGETED = 2, ATAC = 3 };

// Sets the level of the shared utility logger "Util:".
void set_util_log_level(Logger::Level level);

// The current local time as "[%Y-%m-%d %H:%M:%S]".
std::string get_timestamp();

// The part of a read that a range selects. A range reaching past the end of the read is cut at
// the end; a range starting at or after the end, or an empty range, gives an empty result.
// The view overloads allocate nothing and point into the caller's read.
std::string_view substring(std::string_view read, const Range& range);
std::string_view substring(std::string_view read, Range&& range);
std::string substring(const std::string& read, const Range& range);
std::string substring(const std::string& read, Range&& range);

// Cell index n*n*(i1-1) + n*(i2-1) + i3 of three 1-based segment indices; not validated.
uint64_t cellIndexFromLabel(const std::array<unsigned long, 3>& labelIndices, uint64_t perSegmentCount);

bool strStartsWith(const std::string& text, const std::string& prefix);
bool strEndsWith(const std::string& text, const std::string& suffix);

// Replaces non-overlapping occurrences of target, left to right; a negative count replaces all.
// Throws std::invalid_argument for an empty target when there is something to replace in.
std::string substrReplace(const std::string& text, const std::string& target, const std::string& replacement,
                          int32_t count);

// Row of an edit type in tables indexed by edit type (substitution 0, deletion 1, insertion 2).
uint64_t edit_type_to_index(Levenshtein::EditType type);

AssayType strToAssayType(const std::string& text);
std::string assayTypeToStr(AssayType assayType);

// Fixed-point text with exactly `precision` digits after the point.
std::string doubleToStringWithPrecision(double value, uint64_t precision);

// Fields between delimiters; empty inner fields stay, a trailing delimiter adds no field.
std::vector<std::string> strSplit(const std::string& text, char delimiter);

// The elements in container order with the separator between neighbours; numbers are written
// in decimal.
template <typename Container>
std::string join(const Container& elements, const std::string& separator) {
    std::string result;
    bool first = true;
    for (const auto& element : elements) {
        if (!first) result += separator;
        first = false;
        if constexpr (std::is_arithmetic_v<std::decay_t<decltype(element)>>) {
            result += std::to_string(element);
        } else {
            result += element;
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Files, pipes, directories, sorting and log archives
// ---------------------------------------------------------------------------------------------

// Creates a FIFO (mode 0666 before the file-creation mask). Returns true when that FAILED
// (an existing path included) and false on success.
bool create_named_pipe(const std::string& path);

// Starts the command and its whole piped chain and waits for every process. The result is 0
// when all succeeded, else the status of the last failing process (128 + signal for a death by
// signal), a negative error number when a start failed, or -2 without program; it is stored as
// the command's exit code. A failure logs the summary at ERROR on `logger` (with the
// standard-error log lines when asked) and, when asked, throws std::runtime_error.
int runCommandAndLogError(Command& command, Logger& logger, bool withStderrContents, bool throwOnError);

// Logs at ERROR on `logger` the summary of a command that failed and of every failing command piped
// after it (with the standard-error log lines when asked), as runCommandAndLogError does.
void logCommandFailure(const Command& command, Logger& logger, bool withStderrContents);
// The exception runCommandAndLogError throws for a failed command.
std::runtime_error commandFailure();

// Replaces the value by the JSON document of a file. Returns false, after a warning on the
// "Util:" logger, when the file cannot be opened or read or its text does not parse; the value
// is untouched when the file cannot be opened.
bool loadJsonFile(JsonValue& value, const char* path);
// Loads the JSON file `path` into `value`, logging nothing. Gives "" on success, else the cause:
// the system's reason when the file cannot be read, "not JSON: " and the parser's reason (with the
// position) when its text does not parse.
std::string loadJsonFileNamingCause(JsonValue& value, const std::string& path);

// Paths of all entries of a directory (not recursive), in listing order. Throws
// std::filesystem::filesystem_error for a missing or unreadable directory.
std::vector<std::filesystem::path> getDirectoryContents(const std::string& directory);

// Creates a new directory from a template ending in "XXXXXX" and returns its path; throws
// std::runtime_error after 101 failed attempts.
std::string createtmpDir(const std::string& pathTemplate);

// The external sort of a text file under LC_ALL=C (byte order), logging its output and errors.
Command sortTxtFileCommand(const std::string& inputPath, const std::string& outputPath, uint64_t parallelThreads,
                           const std::string& fieldSeparator, const std::string& bufferSize,
                           const std::vector<std::string>& keyArguments);

// Sorts a text file with the external sort under LC_ALL=C (byte order); output may equal input.
// Throws std::runtime_error when sort fails.
void sortTxtFile(const std::string& inputPath, std::string outputPath, uint64_t parallelThreads,
                 const std::string& fieldSeparator, const std::string& bufferSize,
                 std::vector<std::string> keyArguments);

// Packs the files of `directory` whose names contain a match of `pattern` into
// "<archiveBaseName>.tar.gz" inside that directory and removes them unless `keepFiles`.
// Returns the archive name, or the empty text when nothing matched. tar leads a process group of
// its own (Command::startInOwnProcessGroup).
std::string compressLogFiles(const std::string& directory, const std::string& archiveBaseName,
                             const std::regex& pattern, bool keepFiles);

// ---------------------------------------------------------------------------------------------
// Library names
// ---------------------------------------------------------------------------------------------

// The library (sample) name cut from a FASTQ file name such as Sample1_S1_L001_R1_001.fastq.gz;
// "DefaultName" when no usable name can be derived. Never fails.
std::string getLibraryName(const std::string& fileName);

// A name from outside that becomes part of file names (run, library): not empty, no '/', NUL or
// control character, no leading '-' or '.'.
bool isSafeOutsideName(const std::string& name);

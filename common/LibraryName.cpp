/*
 * Turns a file path into a library name: the text after the last '/' loses its leading dots, then
 * matchLibraryName keeps what comes before any _S, _L and _R1/_R2 suffixes and the last two
 * dot-separated parts. A result that is empty, has no letter or digit, or is a bare extension
 * becomes "DefaultName". Each step is logged at debug level, and falling back to the default is
 * logged at info level. isSafeOutsideName separately accepts or rejects a single name by its first
 * character and its bytes.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <regex>

#include "Util.h"
#include "UtilLogger.h"

namespace {

// "{", then per group a line break, a tab, "[ i ] = " and the group text in double quotes, then " }".
std::string describeGroups(const std::smatch& groups) {
    std::string text = "{";
    for (size_t i = 0; i < groups.size(); ++i) {
        text += "\n\t[ " + std::to_string(i) + " ] = \"" + groups[i].str() + "\"";
    }
    return text + " }";
}

std::string toLower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The name cut out by the file-name expression, or the default.
std::string matchLibraryName(const std::string& name, const std::string& defaultName) {
    // Built once, on the first call. At least two dots must follow the name, so "reads.fq" does
    // not match. For "Sample_S1_L001_R1_001.fastq.gz" the lazy group 1 stops at "Sample", group 4
    // takes "_R1_001", and groups 6 and 7 are "fastq" and "gz".
    static const std::regex REGEX_LIBRARY_NAME(R"(^(.*?)(_S[0-9]*)?(_L[0-9]*)?(_R(1|2).*)?\.(.*?)\.(.*)$)");
    std::smatch groups;
    if (!std::regex_match(name, groups, REGEX_LIBRARY_NAME)) {
        gUtilLogger.debug("Library name regex did not match, assigning libraryName: %s", defaultName.c_str());
        return defaultName;
    }
    gUtilLogger.debug("The library name regex matches, there are %lu groups", groups.size());
    gUtilLogger.debug("The matched groups are: %s", describeGroups(groups).c_str());
    if (groups.size() < 2) {
        gUtilLogger.debug("Not enough groups matched, assigning libraryName: %s", defaultName.c_str());
        return defaultName;
    }
    // Group 1 is empty when the name starts with a suffix, as in "_S1.fastq.gz".
    if (groups[1].length() == 0) {
        gUtilLogger.debug("The 2nd match group is empty, assigning libraryName: %s", defaultName.c_str());
        return defaultName;
    }
    const std::string libraryName = groups[1].str();
    gUtilLogger.debug("The 2nd match group is not empty, assigning libraryName: %s", libraryName.c_str());
    return libraryName;
}

}  // namespace

std::string getLibraryName(const std::string& fileName) {
    static const std::string DEFAULT_LIBRARY_NAME = "DefaultName";
    static const std::regex REGEX_ALPHA_NUMERIC("[a-zA-Z0-9]+");
    static const std::array<std::string, 4> FILE_EXTENSIONS = {"", "fastq", "fq", "gz"};

    std::string libraryName = fileName;
    gUtilLogger.debug("libraryName has been assigned: %s", libraryName.c_str());
    // A path ending in '/' leaves an empty name, which the expression then rejects.
    if (const size_t slash = libraryName.rfind('/'); slash != std::string::npos) {
        libraryName = libraryName.substr(slash + 1);
        gUtilLogger.debug("libraryName has been updated to: %s", libraryName.c_str());
    }
    gUtilLogger.debug("Removing any leading '.'s if present");
    // For a name made only of dots, find_first_not_of gives npos and the whole name is erased.
    libraryName.erase(0, libraryName.find_first_not_of('.'));
    gUtilLogger.debug("libraryName is now: %s", libraryName.c_str());

    libraryName = matchLibraryName(libraryName, DEFAULT_LIBRARY_NAME);
    gUtilLogger.debug("libraryName is now: %s", libraryName.c_str());

    // A name such as "___.fastq.gz" yields "___", which has no letter or digit.
    if (!std::regex_search(libraryName, REGEX_ALPHA_NUMERIC)) {
        gUtilLogger.debug("There are no alphanumeric characters present in libraryName,assigning libraryName: %s",
                          DEFAULT_LIBRARY_NAME.c_str());
        libraryName = DEFAULT_LIBRARY_NAME;
    }
    const std::string lowerName = toLower(libraryName);
    // Compared in lower case, so "FQ.x.gz" gives "FQ" and falls back to the default.
    if (std::find(FILE_EXTENSIONS.begin(), FILE_EXTENSIONS.end(), lowerName) != FILE_EXTENSIONS.end()) {
        gUtilLogger.debug("The libraryName appears to be part of the file extension,assigning libraryName: %s",
                          DEFAULT_LIBRARY_NAME.c_str());
        libraryName = DEFAULT_LIBRARY_NAME;
    }
    if (libraryName == DEFAULT_LIBRARY_NAME) {
        gUtilLogger.info("Could not determine a sample name for the file \"%s\". Using the default: %s",
                         fileName.c_str(), DEFAULT_LIBRARY_NAME.c_str());
    }
    return libraryName;
}

// False for an empty name, a name starting with '-' or '.', and a name holding any '/', control
// byte below 0x20 or 0x7f; bytes from 0x80 up are accepted.
bool isSafeOutsideName(const std::string& name) {
    if (name.empty() || name.front() == '-' || name.front() == '.') return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        return c == '/' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f;
    });
}

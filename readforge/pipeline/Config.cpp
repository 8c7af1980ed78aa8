/*
 * Builds the configuration from built-in YAML defaults, overlaid with a fixed set of keys from the
 * "Readforge" mapping of a file. It then reads values as scalar text parsed into numbers. Errors
 * name the file or the key at fault.
 */
#include "Config.h"

#include <stdexcept>

#include "NumberText.h"
#include "TextFile.h"

namespace {

// "Read 2 Minimum Length ATAC" is not among the overridable keys, so no file can change it.
const char* BUILT_IN_CONFIGURATION =
    "{Readforge: {Read 2 Minimum Length: 40,Read 2 Minimum Length ATAC: 30,Read 1 Trimming Length: 65,Read Minimum "
    "Quality Score: 20,Read 1 Max Single Nucleotide Frequency: 0.55,Read 2 Max Single Nucleotide Frequency: "
    "0.80,Minimum Read Overlap: 25,Maximum Percent Mismatch: 0.09}}";

const char* OVERRIDABLE_KEYS[] = {"Read 2 Minimum Length",
                                  "Read 1 Trimming Length",
                                  "Read Minimum Quality Score",
                                  "Read 1 Max Single Nucleotide Frequency",
                                  "Read 2 Max Single Nucleotide Frequency",
                                  "Minimum Read Overlap",
                                  "Maximum Percent Mismatch"};

// A key that is missing, or whose value is a mapping or sequence, throws with the key named.
std::string scalarText(const YAML::Node& section, const std::string& key) {
    const YAML::Node node = section[key];
    if (!node.IsDefined() || !node.IsScalar()) {
        throw std::invalid_argument("Configuration value of \"" + key + "\" is missing or not a number");
    }
    return node.Scalar();
}

// The document of a configuration file named on the command line; throws std::runtime_error naming
// the file and the cause when it cannot be read, is not YAML, or is not a configuration.
YAML::Node namedConfigurationFile(const std::string& path) {
    const std::string refusal = "Cannot use the configuration file " + path + ": ";
    std::string text;
    // A non-empty cause means the file could not be read.
    if (const std::string cause = readTextFileNamingCause(path, text); !cause.empty()) {
        throw std::runtime_error(refusal + cause);
    }
    YAML::Node file;
    try {
        file = YAML::Load(text);
    } catch (const YAML::Exception& error) {
        throw std::runtime_error(refusal + "not YAML: " + error.what());
    }
    // An empty file loads as a null node; it is accepted and overrides nothing.
    if (!file.IsNull() && !file.IsMap()) {
        throw std::runtime_error(refusal + "its YAML is not a mapping of settings");
    }
    if (file.IsMap() && file["Readforge"].IsDefined() && !file["Readforge"].IsMap()) {
        throw std::runtime_error(refusal + "\"Readforge\" is not a mapping of settings");
    }
    return file;
}

// The document at the default path, or nothing when it cannot be read or is no configuration.
YAML::Node defaultConfigurationFile() {
    try {
        // Any failure here, such as a missing file or bad YAML, falls back to the defaults without
        // error. A file named on the command line throws instead.
        return YAML::LoadFile(DEFAULT_CONFIGURATION_PATH);
    } catch (const std::exception&) {
        return YAML::Node();
    }
}

}  // namespace

YAML::Node loadConfigurationFile(const std::string& path) {
    YAML::Node result = YAML::Load(BUILT_IN_CONFIGURATION);
    const YAML::Node file = path.empty() ? defaultConfigurationFile() : namedConfigurationFile(path);
    // Only a mapping with a "Readforge" mapping can override anything.
    if (!file.IsMap() || !file["Readforge"].IsDefined() || !file["Readforge"].IsMap()) {
        return result;
    }
    const YAML::Node overrides = file["Readforge"];
    YAML::Node section = result["Readforge"];
    for (const char* key : OVERRIDABLE_KEYS) {
        if (overrides[key].IsDefined()) {
            // The value is copied as it stands and checked only when configUnsigned or
            // configDouble reads it. For example, "abc" is accepted here and fails later with the
            // key named.
            section[key] = overrides[key];
        }
    }
    return result;
}

unsigned long configUnsigned(const YAML::Node& section, const std::string& key) {
    const std::string text = scalarText(section, key);
    try {
        // Any exception from the parser becomes invalid_argument naming both the key and the text.
        return parseUnsignedText(text);
    } catch (const std::exception&) {
        throw std::invalid_argument("Configuration value of \"" + key + "\" is not a whole number: " + text);
    }
}

double configDouble(const YAML::Node& section, const std::string& key) {
    const std::string text = scalarText(section, key);
    try {
        return parseRealText(text);
    } catch (const std::exception&) {
        throw std::invalid_argument("Configuration value of \"" + key + "\" is not a number: " + text);
    }
}

#include "Config.h"

#include <stdexcept>

#include "NumberText.h"

namespace {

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

std::string scalarText(const YAML::Node& section, const std::string& key) {
    const YAML::Node node = section[key];
    if (!node.IsDefined() || !node.IsScalar()) {
        throw std::invalid_argument("Configuration value of \"" + key + "\" is missing or not a number");
    }
    return node.Scalar();
}

}  // namespace

YAML::Node loadConfigurationFile(const std::string& path) {
    YAML::Node result = YAML::Load(BUILT_IN_CONFIGURATION);
    YAML::Node file;
    try {
        file = YAML::LoadFile(path.empty() ? DEFAULT_CONFIGURATION_PATH : path);
    } catch (const std::exception&) {
        return result;
    }
    // Only a mapping with a "Readforge" mapping can override anything; anything else is ignored
    // like an unreadable file.
    if (!file.IsMap() || !file["Readforge"].IsDefined() || !file["Readforge"].IsMap()) {
        return result;
    }
    const YAML::Node overrides = file["Readforge"];
    YAML::Node section = result["Readforge"];
    for (const char* key : OVERRIDABLE_KEYS) {
        if (overrides[key].IsDefined()) {
            section[key] = overrides[key];
        }
    }
    return result;
}

unsigned long configUnsigned(const YAML::Node& section, const std::string& key) {
    const std::string text = scalarText(section, key);
    try {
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

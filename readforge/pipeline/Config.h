#pragma once

#include <yaml-cpp/yaml.h>

#include <string>

inline constexpr const char* DEFAULT_CONFIGURATION_PATH = "/var/lib/loamfield/configuration.yml";

// The built-in read-filter thresholds under "Readforge", with the overridable keys replaced by
// those of the file at `path`. A file named this way must be readable YAML whose document is
// empty or a mapping (with a mapping under "Readforge" when it has that key): otherwise
// std::runtime_error names the file and the cause. With an empty `path` the file at the default
// path is used when it is such a configuration, and silently ignored otherwise.
YAML::Node loadConfigurationFile(const std::string& path);

// Numeric value of a configuration node, read independently of the process locale; throws
// std::invalid_argument naming the key when the text is not a number of that kind.
unsigned long configUnsigned(const YAML::Node& section, const std::string& key);
double configDouble(const YAML::Node& section, const std::string& key);

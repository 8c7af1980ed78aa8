#pragma once

#include <yaml-cpp/yaml.h>

#include <string>

inline constexpr const char* DEFAULT_CONFIGURATION_PATH = "/var/lib/loamfield/configuration.yml";

// The built-in read-filter thresholds under "Readforge", with the overridable keys replaced by
// those of the file at `path` (or the default path when empty). An unreadable or unsuitable file
// changes nothing.
YAML::Node loadConfigurationFile(const std::string& path);

// Numeric value of a configuration node, read independently of the process locale; throws
// std::invalid_argument naming the key when the text is not a number of that kind.
unsigned long configUnsigned(const YAML::Node& section, const std::string& key);
double configDouble(const YAML::Node& section, const std::string& key);

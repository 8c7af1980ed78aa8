#pragma once

#include <string>

// Reads the whole text of the file `path` into `text`, logging nothing. Gives "" on success, else
// the system's reason why the file cannot be opened or read (a folder included).
std::string readTextFileNamingCause(const std::string& path, std::string& text);

#pragma once

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

// "-h" and "--help" as a program's first argument ask for its usage, which goes to standard output
// with status 0 and nothing written anywhere else.
inline bool isHelpRequest(int argc, char** argv) {
    return argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0);
}

inline int printHelp(const char* usage) {
    std::fputs(usage, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// An output path that starts with '-' is a mistyped option far more often than a file name.
inline void refuseOptionLikeOutput(const std::string& path) {
    if (!path.empty() && path[0] == '-')
        throw std::invalid_argument("the output path '" + path + "' starts with '-'; write ./" + path +
                                    " for a file of that name");
}

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "ChainsmithLogger.h"
#include "ChainsmithRun.h"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        return runChainsmith(arguments, std::cout, std::cerr);
    } catch (const std::exception& e) {
        chainsmithLogger().critical("%s", e.what());
    }
    return 1;
}

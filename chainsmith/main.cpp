/*
 * Prints usage on a help request. Otherwise it hands the arguments after the program name to
 * runChainsmith, and any escaping exception becomes a critical log line and exit status 1.
 */
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "ChainsmithLogger.h"
#include "ChainsmithRun.h"
#include "CommandHelp.h"

int main(int argc, char** argv) {
    if (isHelpRequest(argc, argv))
        return printHelp(
            "Usage: Chainsmith <inchworm_assembly.fa> <aligned_sam> <numReadsFastq> <dsLimit> <true/false for "
            "whether to extend contigs or not>\n");
    std::ios::sync_with_stdio(false);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        return runChainsmith(arguments, std::cout, std::cerr);
    } catch (const std::exception& e) {
        chainsmithLogger().critical("%s", e.what());
    }
    return 1;
}

/*
 * Process entry point that hands the command line to summitscan::main and returns its status.
 */
#include "summitscan/Summitscan.h"

int main(int argc, char** argv) { return summitscan::main(argc, argv); }

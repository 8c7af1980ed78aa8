/*
 * Program entry point that passes its arguments unchanged to peaktally::main.
 */
#include "peaktally/PeakTally.h"

int main(int argc, char** argv) { return peaktally::main(argc, argv); }

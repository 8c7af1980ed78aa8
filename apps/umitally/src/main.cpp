/*
 * Process entry that hands its arguments to umitally::main.
 */
#include "umitally/Umitally.h"

int main(int argc, char** argv) { return umitally::main(argc, argv); }

/*
 * Program entry point: hands the command line to runGenemeter and returns its result.
 */
#include "RunDriver.h"

int main(int argc, char** argv) { return runGenemeter(argc, argv); }

/*
 * Process entry point: hands argc and argv to runreport::main.
 */
#include "runreport/Runreport.h"

int main(int argc, char** argv) { return runreport::main(argc, argv); }

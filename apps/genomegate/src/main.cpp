/*
 * The program's entry point: it passes the arguments to genomegate::main and exits with its
 * status.
 */
#include "genomegate/Genomegate.h"

int main(int argc, char** argv) { return genomegate::main(argc, argv); }

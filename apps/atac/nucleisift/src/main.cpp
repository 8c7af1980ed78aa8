/*
 * Hands the command line to nucleisift::main and returns its exit status.
 */
#include "nucleisift/Nucleisift.h"

int main(int argc, char** argv) { return nucleisift::main(argc, argv); }

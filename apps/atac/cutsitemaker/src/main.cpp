/*
 * Program entry: hands the arguments to cutsitemaker::main and returns its status.
 */
#include "cutsitemaker/Cutsitemaker.h"

int main(int argc, char** argv) { return cutsitemaker::main(argc, argv); }

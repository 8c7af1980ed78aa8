/*
 * Passes the arguments to clonefold::main and returns its result.
 */
#include "clonefold/Clonefold.h"

int main(int argc, char** argv) { return clonefold::main(argc, argv); }

/*
 * Hands the command line to omnibundle::main and returns its exit status.
 */
#include "omnibundle/Omnibundle.h"

int main(int argc, char** argv) { return omnibundle::main(argc, argv); }

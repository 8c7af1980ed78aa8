/*
 * Program entry; all work and the exit status come from forgedriver::main.
 */
#include "forgedriver/Forgedriver.h"

int main(int argc, char** argv) { return forgedriver::main(argc, argv); }

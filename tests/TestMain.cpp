// Test entry shared by every suite: exports the source and build folders so that tests
// and the programs they start can find fixtures and freshly built binaries.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    setenv("PROJECT_SOURCE_DIR", PROJECT_SOURCE_DIR_PATH, 0);
    setenv("PROJECT_BINARY_DIR", PROJECT_BINARY_DIR_PATH, 0);
    setenv("PROJECT_BIN_DIR", PROJECT_BIN_DIR_PATH, 0);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

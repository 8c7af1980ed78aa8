#include <gtest/gtest.h>

#include "JsonValue.h"
#include "ScratchDirectory.h"
#include "Util.h"

TEST(FilesJson, LoadJsonFile) {
    ScratchDirectory scratch;
    JsonValue value;
    value["kept"] = std::string("yes");

    testing::internal::CaptureStderr();
    EXPECT_FALSE(loadJsonFile(value, "missing.json"));
    EXPECT_EQ(value.stringify(), R"({"kept":"yes"})");  // untouched
    writeWholeFile("empty.json", "");
    EXPECT_FALSE(loadJsonFile(value, "empty.json"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Util: WARNING  Failed to open file \"missing.json\": No such file or directory\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Util: WARNING  Failed to parse the JSON string\n"), std::string::npos) << log;

    writeWholeFile("run.json", R"({"libraries": [1, 2], "name": "r"} trailing text)");
    ASSERT_TRUE(loadJsonFile(value, "run.json"));
    EXPECT_EQ(value.stringify(), R"({"libraries":[1,2],"name":"r"})");
}

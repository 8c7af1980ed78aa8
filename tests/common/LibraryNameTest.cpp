/*
 * Tests getLibraryName, which derives a library name from a FASTQ path and falls back to
 * DefaultName, along with what it logs. The cases show the folder, the _S, _L, _R1 or _R2 and _001
 * parts, and everything from the first dot of a .fastq.gz or .fq.gz name being dropped. The second
 * test checks the fallback message at INFO level and the dump of regex groups at DEBUG level.
 */
#include <gtest/gtest.h>

#include "Util.h"

TEST(LibraryName, DerivedFromFastqFileNames) {
    struct Case {
        std::string fileName, expected;
    };
    // R3 is not stripped, so the WTA name is kept whole. Each of these falls back to DefaultName:
    // an uncompressed .fastq, a name left empty after stripping, and a name of fastq, FQ or
    // DefaultName itself.
    const Case cases[] = {
        {"Sample1_S1_L001_R1_001.fastq.gz", "Sample1"},
        {"/data/run/Sample1_S1_L001_R2_001.fastq.gz", "Sample1"},
        {"Sample1_R1.fastq.gz", "Sample1"},
        {"Sample1.fastq.gz", "Sample1"},
        {"My_Lib_S3_R1.fastq.gz", "My_Lib"},
        {"ABC_S12_L003_R2_001.fq.gz", "ABC"},
        {"lib.tar.fastq.gz", "lib"},
        {".hidden.R2.fastq.gz", "hidden"},
        {"WTA_S1_L001_R3_001.fastq.gz", "WTA_S1_L001_R3_001"},
        {"Sample1.fastq", "DefaultName"},
        {"_R1.fastq.gz", "DefaultName"},
        {"---.x.y", "DefaultName"},
        {"fastq.fastq.gz", "DefaultName"},
        {"FQ.fq.gz", "DefaultName"},
        {"DefaultName.fastq.gz", "DefaultName"},
        // further edges
        {"/data/run/", "DefaultName"},
        {"..", "DefaultName"},
        {"", "DefaultName"},
        {"GZ.x.y", "DefaultName"},
    };
    for (const auto& c : cases) EXPECT_EQ(getLibraryName(c.fileName), c.expected) << c.fileName;
}

TEST(LibraryName, LogsTheDefaultWithTheArgumentAsPassed) {
    // INFO is needed for the fallback message to appear.
    set_util_log_level(Logger::INFO);
    testing::internal::CaptureStderr();
    getLibraryName("/data/run/Sample1.fastq");
    getLibraryName("DefaultName.fastq.gz");
    getLibraryName("Sample1.fastq.gz");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("] Util: INFO     Could not determine a sample name for the file \"/data/run/Sample1.fastq\". "
                       "Using the default: DefaultName\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("the file \"DefaultName.fastq.gz\". Using the default: DefaultName\n"), std::string::npos);
    // A name found normally logs nothing at INFO.
    EXPECT_EQ(log.find("Sample1.fastq.gz"), std::string::npos);

    set_util_log_level(Logger::DEBUG);
    testing::internal::CaptureStderr();
    getLibraryName("Sample1.fastq.gz");
    const std::string debug = testing::internal::GetCapturedStderr();
    set_util_log_level(Logger::WARNING);
    // At DEBUG the regex's eight groups are dumped, group 0 being the whole name. The level is set
    // back to WARNING before these checks, so a failure does not leave DEBUG on.
    EXPECT_NE(debug.find("The library name regex matches, there are 8 groups\n"), std::string::npos) << debug;
    EXPECT_NE(debug.find("The matched groups are: {\n\t[ 0 ] = \"Sample1.fastq.gz\"\n\t[ 1 ] = \"Sample1\"\n"
                         "\t[ 2 ] = \"\"\n\t[ 3 ] = \"\"\n\t[ 4 ] = \"\"\n\t[ 5 ] = \"\"\n"
                         "\t[ 6 ] = \"fastq\"\n\t[ 7 ] = \"gz\" }\n"),
              std::string::npos)
        << debug;
}

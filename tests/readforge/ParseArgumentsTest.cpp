/*
 * Builds argument vectors and passes them to parseReadforgeArguments, then checks the
 * configuration that comes back. The tests cover required-flag exits, defaults, comma-separated
 * lists, "a+b" thread pairs, number parsing and wrap-around, and error exceptions. The last test
 * reads a pipeline JSON file of read pairs. Most cases start from REQUIRED through with(), so only
 * the flag under test varies.
 */
#include <gtest/gtest.h>

#include "ParseArguments.h"
#include "TestFiles.h"

namespace {

ReadforgeConfiguration parse(std::vector<std::string> words) {
    // argv[0] is the program name, as in main.
    words.insert(words.begin(), "Readforge");
    std::vector<char*> argv;
    // The pointers point into `words`, which lives until parse returns, and the list is
    // null-terminated like main's argv.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ReadforgeConfiguration config;
    parseReadforgeArguments(config, static_cast<int>(words.size()), argv.data());
    return config;
}

using Words = std::vector<std::string>;
const Words REQUIRED = {"--r1-fastqs", "a", "--r2-fastqs", "b", "--index", "idx"};

Words with(Words extra) {
    Words words = REQUIRED;
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
}

TEST(ParseArguments, MissingRequiredFlags) {
    // All three missing flags are reported before the exit with code 1.
    EXPECT_EXIT(parse({}), testing::ExitedWithCode(1),
                "Critical: Required CLI flag not present: --r1-fastqs\nCritical: Required CLI flag not present: "
                "--r2-fastqs\nCritical: Required CLI flag not present: --index\n");
    // The pattern must match at the end of the output, so --disable-alignment removes --index from
    // the required flags.
    EXPECT_EXIT(parse({"--disable-alignment"}), testing::ExitedWithCode(1), "--r2-fastqs\n$");
}

TEST(ParseArguments, Defaults) {
    const ReadforgeConfiguration config = parse(REQUIRED);
    EXPECT_EQ(config.runName, "null");
    EXPECT_EQ(config.assay, AssayType::WTA);
    EXPECT_DOUBLE_EQ(config.acceptablePercentMismatch, 0.03);
    EXPECT_TRUE(config.performAlignment);
    EXPECT_TRUE(config.compressAlignment);
    EXPECT_EQ(config.seed, 0u);
    EXPECT_EQ(config.index, "idx");
}

TEST(ParseArguments, Lists) {
    struct Row {
        Words words;
        Words r1;
    };
    // An empty middle item is kept and a trailing one dropped, repeated flags append, and an empty
    // value gives an empty list.
    const std::vector<Row> rows = {
        {{"--r1-fastqs", "a,,b"}, {"a", "", "b"}},
        {{"--r1-fastqs", "a,"}, {"a"}},
        {{"--r1-fastqs", "a", "--r1-fastqs", "b,c"}, {"a", "b", "c"}},
        {{"--r1-fastqs", ""}, {}},
    };
    for (const Row& row : rows) {
        Words words = row.words;
        // --disable-alignment spares these rows the --index flag.
        words.insert(words.end(), {"--r2-fastqs", "x", "--disable-alignment"});
        EXPECT_EQ(parse(words).r1Fastqs, row.r1);
    }
    // The surrounding single quotes are stripped before splitting, so "'" gives no items and "'a"
    // gives "a".
    EXPECT_EQ(parse(with({"--star-params", "'a,b'"})).starParams, (Words{"a", "b"}));
    EXPECT_EQ(parse(with({"--star-params", "'"})).starParams, Words{});
    EXPECT_EQ(parse(with({"--star-params", "'a"})).starParams, Words{"a"});
}

TEST(ParseArguments, ThreadPairsAndNumbers) {
    struct Row {
        std::string value;
        uint64_t single, first, second;
    };
    for (const Row& row :
         std::vector<Row>{{"4+6", 0, 4, 6}, {"8", 8, 0, 0}, {"x", 0, 0, 0}, {"x+3", 0, 0, 3}, {"+3", 0, 3, 3}}) {
        const ReadforgeConfiguration config = parse(with({"--reader-annotation-threads", row.value}));
        EXPECT_EQ(config.readerAnnotationThreads, row.single) << row.value;
        EXPECT_EQ(config.readerThreads, row.first) << row.value;
        EXPECT_EQ(config.annotationThreads, row.second) << row.value;
    }
    const ReadforgeConfiguration split = parse(with({"--alignment-compression-threads", "12+4"}));
    EXPECT_EQ(split.alignmentThreads, 12u);
    EXPECT_EQ(split.alignedCompressionThreads, 4u);
    // The seed keeps only 32 bits: 4294967297 = 2^32 + 1 becomes 1, and -1 becomes 4294967295.
    EXPECT_EQ(parse(with({"--seed", "4294967297"})).seed, 1u);
    EXPECT_EQ(parse(with({"--seed", "-1"})).seed, 4294967295u);
    EXPECT_EQ(parse(with({"--assay", "targeted"})).assay, AssayType::TARGETED);
    // "targeted" is accepted in lower case, while an unknown assay throws.
    EXPECT_THROW(parse(with({"--assay", "RNA"})), std::runtime_error);
    EXPECT_THROW(parse(with({"--threads", "abc"})), std::invalid_argument);
    try {
        // A value past 64 bits must throw std::invalid_argument with the exact message checked
        // below.
        parse(with({"--threads", "99999999999999999999999"}));
        ADD_FAILURE() << "a number beyond 64 bits was taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "The value '99999999999999999999999' of --threads is not a whole number");
    }
    // The last --run-name wins.
    EXPECT_EQ(parse(with({"--run-name", "a", "--run-name", "b"})).runName, "b");
    EXPECT_DOUBLE_EQ(parse(with({"--r1-snf-max", "0.6"})).r1SNFMax, 0.6);
}

TEST(ParseArguments, ReadPairListFile) {
    ScratchFolder folder("readforge_pipeline");
    const std::string list = folder.file("pairs.json",
                                         R"({"fastq_read_pairs": [
            {"readPairId": "2", "readFlag": "R1", "filename": "two_R1", "library": "L2", "beadVersion": "V1"},
            {"readPairId": "2", "readFlag": "R2", "filename": "two_R2", "library": "ignored", "beadVersion": "x"},
            {"readPairId": "10", "readFlag": "R2", "filename": "ten_R2", "library": "L10", "beadVersion": "Nova"},
            {"readPairId": "10", "readFlag": "R1", "filename": "ten_R1", "library": "L10", "beadVersion": "Nova"},
            {"readPairId": "1", "readFlag": "R1", "filename": "one_R1", "library": "L1", "beadVersion": "V1"},
            {"readPairId": "3", "readFlag": "R1", "filename": "lonely", "library": "L3", "beadVersion": "V1"}
        ]})");
    // The read pairs in the list replace the --r1-fastqs given both before and after --pipeline.
    // Of the two orientations, only the one given before --pipeline survives.
    const ReadforgeConfiguration config =
        parse({"--r1-fastqs", "before", "--index-read-orientations", "Forward", "--pipeline", list, "--r1-fastqs",
               "after", "--index-read-orientations", "Reverse", "--disable-alignment"});
    // Pair "1" has no R2 and pair "3" only one entry, so both are dropped. The "10" pair precedes
    // "2", which is neither file order nor numeric order.
    EXPECT_EQ(config.r1Fastqs, (Words{"ten_R1", "two_R1"}));
    EXPECT_EQ(config.r2Fastqs, (Words{"ten_R2", "two_R2"}));
    // Pair 2's library and bead version match its R1 entry, not its conflicting R2 entry.
    EXPECT_EQ(config.libraries, (Words{"L10", "L2"}));
    EXPECT_EQ(config.beadVersions, (Words{"Nova", "V1"}));
    EXPECT_EQ(config.indexReadOrientations, Words{"Forward"});

    // A missing file and a file without "fastq_read_pairs" both throw std::runtime_error.
    EXPECT_THROW(parse({"--pipeline", folder / "missing.json"}), std::runtime_error);
    const std::string noPairs = folder.file("none.json", R"({"other": 1})");
    EXPECT_THROW(parse({"--pipeline", noPairs}), std::runtime_error);
}

}  // namespace

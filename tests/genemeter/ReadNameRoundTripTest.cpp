/*
 * Checks that the annotation appended to a read name by appendReadNameAnnotation is read back the
 * same way by getCellIndexAndUMIFromQName, from a parsed record's name, and by
 * parseReadNameAnnotation. writtenReadName must give the bare name, plus ;cellKey when a key is
 * set.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ReadName.h"
#include "ReadNameAnnotation.h"
#include "TestSupport.h"

namespace {

// The read-labelling step writes the annotation, Genemeter reads it back: both sides agree.
TEST(ReadNameRoundTrip, GenemeterReadsWhatCellLabelCallingWrites) {
    struct Case {
        std::string name, cellKey;
        uint64_t cellIndex;
        std::string umi;
    };
    // Cases include a colon-separated name, a cell key, a name already holding ';', and a zero
    // index with an empty UMI.
    const std::vector<Case> table = {{"A00123:8:H5:1:1101:1000:2000", "", 1, "ACGTACGT"},
                                     {"read7", "12-300-45", 56623104, "TTTTGGGG"},
                                     {"x;y", "", 42, "AAAAAAAA"},
                                     {"r", "", 0, ""}};
    testsupport::SamRecords records("@SQ\tSN:chr1\tLN:100\n");
    for (const Case& c : table) {
        std::string annotated = c.name;
        appendReadNameAnnotation(annotated, c.cellKey, c.cellIndex, c.umi, false);
        // Flag 4 makes this an unmapped record that carries only the annotated name.
        bam1_t* record = records.parse(annotated + "\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII");
        std::string cellIndex;
        std::string umi;
        getCellIndexAndUMIFromQName(cellIndex, umi, record);
        EXPECT_EQ(cellIndex, std::to_string(c.cellIndex)) << annotated;
        EXPECT_EQ(umi, c.umi) << annotated;
        EXPECT_EQ(std::string(writtenReadName(annotated)), c.cellKey.empty() ? c.name : c.name + ";" + c.cellKey);
        const auto parsed = parseReadNameAnnotation(annotated);
        ASSERT_TRUE(parsed.has_value()) << annotated;
        EXPECT_EQ(std::to_string(parsed->cellIndex), cellIndex);
        EXPECT_EQ(parsed->umi, umi);
    }
}

}  // namespace

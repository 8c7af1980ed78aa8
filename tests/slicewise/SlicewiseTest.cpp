/*
 * Tests slicewise::split_csv and combine_cell_annot_csvs_and_drop_undesired_cells. split_csv
 * writes chunks named prefix.csv.0, .1 and so on, rewriting each record as CSV ended by CRLF. It
 * starts a new chunk only where the key field changes and only once the current chunk has grown
 * past the target size. It refuses to write over an earlier chunk, and it reports short rows and
 * unclosed quotes by line, removing the chunks of the failed call. The combine tests redirect
 * TMPDIR to a per-test folder so the output table lands there and any leftovers can be counted.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "../support/ScratchFolder.h"
#include "SimulateTables.h"
#include "slicewise/Slicewise.h"
#include "support/Files.h"

namespace fs = std::filesystem;
using slicewise::split_csv;

namespace {

std::string scratch(const std::string& name) { return scratch_path("slicewise_", name); }

// A fresh folder per case, so chunk paths never meet an earlier case's files.
std::string fresh_folder(const std::string& name) {
    // Removing the folder first leaves it empty, so directory counts in the tests are exactly the
    // input file plus what the call wrote.
    const std::string folder = scratch(name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

std::string write(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // its path is used.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::vector<std::string> contents(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& path : paths) out.push_back(support::read_text_file(path));
    return out;
}

}  // namespace

// Traced cases. In "a_a_b" (target 0) the two a rows stay together, and the chunk is cut only
// where b begins. In "neighbours_only" only adjacent equal keys join, so the second a gets its own
// chunk. "a,1\r\n" is 5 bytes: with target 5 it does not exceed, so b joins and the cut comes
// before c; with target 4 it exceeds, so every row starts a chunk. A header is keyed like any row,
// and empty input writes no files.
TEST(SplitCsv, CutsBetweenGroupsOnceAChunkExceedsTheTarget) {
    const struct {
        const char* name;
        std::string input;
        long on_field;
        std::uintmax_t target;
        std::vector<std::string> chunks;
    } cases[] = {
        {"a_a_b", "a,1\na,2\nb,3\n", 0, 0, {"a,1\r\na,2\r\n", "b,3\r\n"}},
        {"neighbours_only", "1,a\n2,b\n3,a\n", 1, 0, {"1,a\r\n", "2,b\r\n", "3,a\r\n"}},
        {"size_equal_keeps", "a,1\nb,2\nc,3\n", 0, 5, {"a,1\r\nb,2\r\n", "c,3\r\n"}},
        {"one_byte_more_starts", "a,1\nb,2\nc,3\n", 0, 4, {"a,1\r\n", "b,2\r\n", "c,3\r\n"}},
        {"all_fit", "a,1\nb,2\n", 0, 1000, {"a,1\r\nb,2\r\n"}},
        {"header_is_a_row", "cell,gene\n1,a\n1,b\n", 0, 0, {"cell,gene\r\n", "1,a\r\n1,b\r\n"}},
        {"empty", "", 0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = fresh_folder(c.name);
        const auto paths = split_csv(write(folder + "/in.csv", c.input), c.on_field, c.target, folder + "/part");
        EXPECT_EQ(contents(paths), c.chunks);
        // Chunks are numbered from 0, and each index is appended after ".csv.".
        for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(paths[i], folder + "/part.csv." + std::to_string(i));
        // The +1 is in.csv, so nothing besides the reported chunks may be left in the folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()),
                  static_cast<long>(paths.size()) + 1);
    }
}

TEST(SplitCsv, RewritesRecordsAsQuotedCsvWithCrLf) {
    const std::string folder = fresh_folder("rewrite");
    const std::string input = "a,\"b\",c,k1\r\nx,\"y,z\",\"q\"\"r\",k1\rsolo\n\"multi\nline\",k2\n";
    // Field -1 keys on the last field, which gives keys k1, k1, solo and k2 and so three chunks.
    // With the final argument true, the key is left out of the written rows, so "solo" becomes an
    // empty row. A lone \r ends a record. Output fields are quoted only when they hold a comma,
    // quote or newline, so "b" loses its quotes and q"r keeps its doubled quote.
    const auto paths = split_csv(write(folder + "/in.csv", input), -1, 0, folder + "/part", true);
    EXPECT_EQ(contents(paths),
              (std::vector<std::string>{"a,b,c\r\nx,\"y,z\",\"q\"\"r\"\r\n", "\r\n", "\"multi\nline\"\r\n"}));
}

TEST(SplitCsv, AChunkOfAnEarlierSplitIsRefusedNamedAndLeftAsItWas) {
    // Chunk .1 must also be caught: this two-group input would write .0 first, yet the folder ends
    // with only in.csv and the earlier file, so no new chunk is left behind.
    for (const char* earlier : {"part.csv.0", "part.csv.1"}) {
        SCOPED_TRACE(earlier);
        const std::string folder = fresh_folder("append");
        write(folder + "/" + earlier, "old,content\r\n");
        try {
            split_csv(write(folder + "/in.csv", "a,1\nb,2\n"), 0, 0, folder + "/part");
            FAIL() << "appended to an earlier chunk";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(folder + "/" + earlier + " already exists"), std::string::npos)
                << e.what();
        }
        EXPECT_EQ(support::read_text_file(folder + "/" + earlier), "old,content\r\n");
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
    }
}

TEST(SplitCsv, AShortRowFailsNamingTheLineAndRemovesTheChunksOfTheCall) {
    const std::string folder = fresh_folder("short");
    const std::string input = write(folder + "/in.csv", "a,1\nb,2\n\nc,3\n");
    try {
        split_csv(input, 1, 0, folder + "/part");
        FAIL() << "no error";
    } catch (const std::out_of_range& e) {
        EXPECT_EQ(std::string(e.what()), input + ", line 3: no field 1 in a row of 0 fields");
    }
    for (const char* chunk : {"part.csv.0", "part.csv.1", "part.csv.2"}) EXPECT_FALSE(fs::exists(folder + "/" + chunk));
    // A missing input file is reported as runtime_error.
    EXPECT_THROW(split_csv(folder + "/missing.csv", 0, 0, folder + "/part"), std::runtime_error);
}

TEST(SplitCsv, AQuoteNeverClosedIsNamedAtTheLineWhereItOpened) {
    // 200 good rows, then the quote: it opens at line 201, on a later line of a record, or after a record that
    // ended with a lone carriage return; the table goes on for many lines after it.
    std::string rows;
    for (int i = 1; i <= 200; ++i) rows += "k" + std::to_string(i) + ",v\n";
    std::string tail;
    for (int i = 0; i < 50; ++i) tail += "x" + std::to_string(i) + ",y\n";
    const struct {
        const char* what;
        std::string text;
        int line;
    } cases[] = {
        {"quote at the start of a row", rows + "\"open,v\n" + tail, 201},
        {"quote in a later field", rows + "k,\"open\n" + tail, 201},
        {"after a closed quoted field spanning lines", rows + "\"a\nb\",c\nk,\"open\n" + tail, 203},
        {"after a record ended by a lone carriage return", rows + "k,v\rk,\"open\n" + tail, 201},
        {"on the last line", rows + "k,\"open", 201},
    };
    for (const auto& c : cases) {
        const std::string folder = fresh_folder("quote");
        const std::string input = write(folder + "/in.csv", c.text);
        try {
            split_csv(input, 0, 0, folder + "/part");
            ADD_FAILURE() << c.what << ": no error";
        } catch (const std::runtime_error& e) {
            // Lines are physical lines. The quoted field spanning rows 201–202 moves the later
            // open quote to 203, while a lone carriage return ends a record without ending a line,
            // which keeps both records on 201.
            EXPECT_EQ(std::string(e.what()), input + ": unterminated quoted field: its quote opens at line " +
                                                 std::to_string(c.line) + " and is never closed")
                << c.what;
        }
        EXPECT_FALSE(fs::exists(folder + "/part.csv.0")) << c.what;
    }
}

TEST(SplitCsv, ChunksOfASimulatedValidReadTableRejoinToTheInput) {
    simulate::TableSpec spec;
    spec.cells = 60;
    spec.genes = 25;
    const auto truth = simulate::simulateTables(spec);
    const std::string folder = fresh_folder("simulated");
    // Sorted by gene, as the steps that split on the gene give it.
    std::string input, expected;
    for (const auto& read : truth.reads) {
        // Each formatted line ends in '\n', which the expected text replaces with CRLF.
        const std::string line = simulate::formatValidReadLine(read);
        input += line;
        expected += line.substr(0, line.size() - 1) + "\r\n";
    }
    // Field 2 is the gene, so no gene may be split over two chunks. A gene is found in a chunk by
    // searching for ",gene,".
    const auto paths = split_csv(write(folder + "/reads.csv", input), 2, 2000, folder + "/reads");
    ASSERT_GT(paths.size(), 2u);
    std::string rejoined;
    std::set<std::string> genes_seen;
    for (const auto& chunk : contents(paths)) {
        rejoined += chunk;
        std::set<std::string> genes;
        for (const auto& read : truth.reads)
            if (chunk.find("," + read.gene + ",") != std::string::npos) genes.insert(read.gene);
        for (const auto& gene : genes) EXPECT_TRUE(genes_seen.insert(gene).second) << gene << " split over chunks";
    }
    EXPECT_EQ(rejoined, expected);
    // Only the last chunk may stay at or under the 2000-byte target; every earlier chunk was cut
    // only after going past it.
    for (std::size_t i = 0; i + 1 < paths.size(); ++i) EXPECT_GT(fs::file_size(paths[i]), 2000u);
}

class CombineCellAnnot : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own folder, named after the test, with a tmp subfolder that TMPDIR
        // points to while the test runs.
        folder_ = fresh_folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        tmp_ = folder_ + "/tmp";
        fs::create_directories(tmp_);
        const char* old = std::getenv("TMPDIR");
        old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("TMPDIR", tmp_.c_str(), 1);
    }
    void TearDown() override {
        // Restores the previous TMPDIR, or unsets it if there was none, so later tests see the
        // original environment.
        if (old_tmpdir_)
            setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    // Counts the entries in the redirected temp folder, which is where the combined tables are
    // written.
    long temporaries() const { return std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()); }

    std::string folder_, tmp_;
    std::optional<std::string> old_tmpdir_;
};

TEST_F(CombineCellAnnot, KeepsWantedRowsOfEveryTableInOrder) {
    const std::string a = write(folder_ + "/a.csv",
                                "cell,gene,reads,sievex_reads,raw_mols,mendix_mols,sievex_mols\n"
                                "5,g1,3\n\n05,g1,1,1,1,1,1\r\n12,\"g,2\",\"4\",4,2,2,2\r9,g3,1,1,1,1,1,1\n");
    const std::string b = write(folder_ + "/b.csv", "12,g9,1,1,1,1,1\n");
    // With numeric cells {5, 12}, the header and "05" are dropped, the short row for 5 is padded
    // to 7 fields, the empty line is skipped, "\"4\"" loses its quotes, and the 8-field row for 9,
    // after the lone \r, is dropped. Tables are joined in the given order, and a repeated table is
    // joined again.
    const std::string path =
        slicewise::combine_cell_annot_csvs_and_drop_undesired_cells({a, b, a}, std::vector<long long>{5, 12});
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(tmp_));
    const std::string rows_of_a = "5,g1,3,,,,\r\n12,\"g,2\",4,4,2,2,2\r\n";
    EXPECT_EQ(support::read_text_file(path), rows_of_a + "12,g9,1,1,1,1,1\r\n" + rows_of_a);

    const std::string by_text =
        slicewise::combine_cell_annot_csvs_and_drop_undesired_cells({a}, std::vector<std::string>{"05", "cell"});
    EXPECT_EQ(support::read_text_file(by_text),
              "cell,gene,reads,sievex_reads,raw_mols,mendix_mols,sievex_mols\r\n05,g1,1,1,1,1,1\r\n");

    const slicewise::LabelledSeries series{{support::Value("7"), support::Value(5)},
                                           {support::Value(false), support::Value(0)}};
    // With this series the only row kept is cell 5 of a; cell 12 of b is dropped. An empty list of
    // tables writes an empty file.
    EXPECT_EQ(support::read_text_file(slicewise::combine_cell_annot_csvs_and_drop_undesired_cells({b, a}, series)),
              "5,g1,3,,,,\r\n");
    EXPECT_EQ(support::read_text_file(slicewise::combine_cell_annot_csvs_and_drop_undesired_cells({}, series)), "");
}

TEST_F(CombineCellAnnot, AFailureLeavesNoTemporaryTable) {
    const std::string a = write(folder_ + "/a.csv", "1,g,1,1,1,1,1\n2,g,1,1,1,1,1,extra\n");
    try {
        // Cell 2 is wanted, and its row has 8 fields against the 7 of a cell annotation, so the
        // call throws and names the file and the line.
        slicewise::combine_cell_annot_csvs_and_drop_undesired_cells({a}, std::vector<std::string>{"1", "2"});
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), a + ", line 2: a row of 8 fields, more than the 7 of a cell annotation");
    }
    EXPECT_THROW(slicewise::combine_cell_annot_csvs_and_drop_undesired_cells({a, folder_ + "/missing.csv"},
                                                                             std::vector<std::string>{"1"}),
                 std::runtime_error);
    // Neither the field-count error nor the missing second table leaves its output file in the
    // temp folder.
    EXPECT_EQ(temporaries(), 0);
    // The 8-field row of a cell that is not wanted is dropped without a word.
    EXPECT_NO_THROW(slicewise::combine_cell_annot_csvs_and_drop_undesired_cells({a}, std::vector<std::string>{"1"}));
}

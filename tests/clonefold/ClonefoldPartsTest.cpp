/*
 * Unit tests of clonefold's splitting stage. They cover parsing of chain read tables (plain, gzip,
 * CRLF, FIFO, bad lines), UMI correction and grouping, dealing groups across splits, the byte
 * layout of written FASTQ and FASTA files, and deriving run values and core counts. Recorder
 * implements TaskQueue by copying each task it receives, so mendix_and_split can be checked
 * without worker processes. SplitState is passed into successive mendix_and_split calls, carrying
 * labels, per-split totals and already written groups from one file to the next. LogCapture
 * collects the log text that the tests search.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../common/ScratchDirectory.h"
#include "../support/LogCapture.h"
#include "clonefold/Clonefold.h"

namespace clonefold {
namespace {

namespace fs = std::filesystem;

// Owns its strings; the defaulted == lets whole vectors of reads be compared in one EXPECT_EQ.
struct RecordedRead {
    std::uint64_t label;
    std::string umi, seq, qual;
    bool operator==(const RecordedRead&) const = default;
};

// The fields of a SplitTask in owned form, in the order put() fills them.
struct RecordedTask {
    bool single = false;
    bool append = false;
    std::uint32_t cell = 0;
    std::string chain;
    std::uint32_t split = 0;
    std::vector<RecordedRead> reads;
};

// Keeps what the producer hands over, in order.
class Recorder : public TaskQueue {
public:
    // Stores copies, so the checks made later do not depend on the task object passed in.
    void put(const SplitTask& task) override {
        RecordedTask copy{task.is_single_read,          task.append,     task.cell_index,
                          std::string(task.chain_type), task.curr_split, {}};
        for (const SplitRead& read : task.reads)
            copy.reads.push_back(
                {read.label, std::string(read.corrected_umi), std::string(read.seq), std::string(read.qual)});
        tasks.push_back(std::move(copy));
    }
    // Nothing is delivered asynchronously here, so the producer's hold-back has nothing to wait
    // for.
    void wait_while_undelivered_above(std::size_t) override {}
    // Only counted, so tests can check how many times the producer ended a batch.
    void join() override { ++joins; }

    std::vector<RecordedTask> tasks;
    int joins = 0;
};

// One "|" line of a chain read table with a sequence and quality derived from a tag.
std::string row(std::uint32_t cell, const std::string& umi, const std::string& chain, const std::string& tag = "A") {
    // For example, row(7, "AAAA", "TRA", "x") gives "7|AAAA|TRA|ACx|IIx", five fields. The tag
    // makes each read's sequence and quality unique, so reads can be identified after splitting.
    return std::to_string(cell) + "|" + umi + "|" + chain + "|" + "AC" + tag + "|" + "II" + tag;
}

std::string table(const std::vector<std::string>& rows) {
    std::string text;
    for (const std::string& line : rows) text += line + "\n";
    return text;
}

// `sizes` groups, group i of cell 100 + i on chain TRA with distinct, far-apart UMIs.
std::string groups_of_sizes(const std::vector<int>& sizes) {
    // UMIs are taken by r % 7, so a group of more than seven reads repeats UMIs. For example,
    // sizes {4, 7} give cell 100 four reads and cell 101 seven reads.
    static const char* umis[] = {"AAAAAAAA", "CCCCCCCC", "GGGGGGGG", "TTTTTTTT", "ACACACAC", "GTGTGTGT", "CACACACA"};
    std::vector<std::string> rows;
    for (std::size_t g = 0; g < sizes.size(); ++g)
        for (int r = 0; r < sizes[g]; ++r) rows.push_back(row(100 + static_cast<std::uint32_t>(g), umis[r % 7], "TRA"));
    return table(rows);
}

class ClonefoldParts : public ::testing::Test {
protected:
    ScratchDirectory scratch;
    LogCapture log;
};

TEST_F(ClonefoldParts, BadLinesAndFilesAreErrorsNamingThemBeforeAnyTask) {
    // The cases are: four fields, six fields, a non-numeric cell, an empty cell, 2^32 (one past
    // the 32-bit range), a negative cell, and a chain type holding a path.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"7|AAAA|TRA|ACGT", "line 2"},
        {"7|AAAA|TRA|ACGT|IIII|x", "line 2"},
        {"x7|AAAA|TRA|ACGT|IIII", "Cell_Index 'x7'"},
        {"|AAAA|TRA|ACGT|IIII", "Cell_Index ''"},
        {"4294967296|AAAA|TRA|ACGT|IIII", "Cell_Index '4294967296'"},
        {"-1|AAAA|TRA|ACGT|IIII", "Cell_Index '-1'"},
        {"7|AAAA|../x|ACGT|IIII", "line 2"},
    };
    for (const auto& [bad, expected] : cases) {
        writeWholeFile("t.csv", table({row(4294967295u, "AAAA", "TRA"), bad, row(7, "CCCC", "TRB")}));
        Recorder queue;
        SplitState state(2);
        try {
            mendix_and_split("t.csv", state, queue, 2);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("t.csv"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
        }
        EXPECT_TRUE(queue.tasks.empty());
    }
    // A missing file and a truncated gzip file name themselves.
    gzFile gz = gzopen("cut.csv.gz", "wb");
    std::string many;
    for (int i = 0; i < 2000; ++i) many += row(static_cast<std::uint32_t>(i), "AAAA", "TRA") + "\n";
    gzwrite(gz, many.data(), static_cast<unsigned>(many.size()));
    gzclose(gz);
    // Cutting the file in half leaves an incomplete gzip stream, which must be reported with the
    // file name.
    fs::resize_file("cut.csv.gz", fs::file_size("cut.csv.gz") / 2);
    for (const std::string name : {"missing.csv", "cut.csv.gz"}) {
        try {
            read_chain_read_table(name);
            ADD_FAILURE() << name;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
        }
    }
}

TEST_F(ClonefoldParts, GzipAndPlainTablesReadAlike) {
    // The second row has a quote in its UMI and an empty chain type. Fields are split only on '|',
    // with no quoting, and empty fields are kept.
    const std::string text = table({row(5, "AAAA", "TRB", "G"), row(3, "CC\"C", "", "T")});
    writeWholeFile("p.csv", text);
    // A compressed table is known by its content, whatever its name; a table may end without a line feed, end its
    // lines with CR LF and hold empty lines.
    for (const std::string name : {"p.csv.gz", "gzip_content.csv"}) {
        gzFile gz = gzopen(name.c_str(), "wb");
        gzwrite(gz, text.data(), static_cast<unsigned>(text.size()));
        gzclose(gz);
    }
    // This file starts with an empty line, has a blank line between rows and no final line feed.
    // CR must not end up in the quality, so it reads "IIG", not "IIG\r".
    writeWholeFile("crlf.csv", "\r\n" + row(5, "AAAA", "TRB", "G") + "\r\n\n" + row(3, "CC\"C", "", "T"));
    for (const std::string name : {"p.csv", "p.csv.gz", "gzip_content.csv", "crlf.csv"}) {
        const ChainReadTable t = read_chain_read_table(name);
        ASSERT_EQ(t.rows.size(), 2u) << name;
        EXPECT_EQ(t.rows[0].cell_index, 5u);
        EXPECT_EQ(t.rows[1].cell_index, 3u);
        EXPECT_EQ(t.text(t.rows[1].umi), "CC\"C");
        EXPECT_EQ(t.text(t.rows[1].chain_type), "");
        EXPECT_EQ(t.text(t.rows[0].qual), "IIG") << name;
        EXPECT_EQ(t.text(t.rows[1].qual), "IIT") << name;
    }
    writeWholeFile("empty.csv", "");
    EXPECT_TRUE(read_chain_read_table("empty.csv").rows.empty());
    // A named pipe is read once, whole.
    ASSERT_EQ(mkfifo("fifo.csv", 0600), 0);
    // Opening a FIFO for writing blocks until a reader opens it, so the writer must run on its own
    // thread while the table is read.
    std::thread feeder([&text] { std::ofstream("fifo.csv", std::ios::binary) << text; });
    const ChainReadTable piped = read_chain_read_table("fifo.csv");
    feeder.join();
    ASSERT_EQ(piped.rows.size(), 2u);
    EXPECT_EQ(piped.text(piped.rows[1].qual), "IIT");
    writeWholeFile("third_line.csv", "\n" + row(1, "A", "TRA") + "\n1|A|TRA|AC\n");
    try {
        read_chain_read_table("third_line.csv");
        ADD_FAILURE() << "a line of four fields was read";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("line 3 of third_line.csv"), std::string::npos) << e.what();
    }
}

// Cell 7 (t1: u2, u1) after cell 3 (t2: u3) in the input; groups come in key order, reads of a
// group in input order, labels from 0; a row without a chain type is dropped; a one-read UMI
// variant is corrected into its neighbour.
TEST_F(ClonefoldParts, CorrectionOrdersGroupsByKeyAndKeepsInputOrderWithin) {
    writeWholeFile("t.csv",
                   table({row(7, "GGGGGGGT", "t1", "1"), row(7, "AAAAAAAA", "t1", "2"), row(3, "CCCCCCCC", "t2", "3"),
                          row(5, "TTTTTTTT", "", "4"), row(7, "GGGGGGGG", "t1", "5"), row(7, "GGGGGGGG", "t1", "6"),
                          row(7, "AAAAAAAA", "t0", "7")}));
    Recorder queue;
    SplitState state(8);
    // In t1, GGGGGGGT (one read) is corrected to GGGGGGGG (two reads). The empty-chain row is
    // dropped, leaving six reads. Groups in key order (3,t2), (7,t0), (7,t1) take labels 0, 1 and
    // 2 to 5, hence next_label 6.
    mendix_and_split("t.csv", state, queue, 8);
    std::map<std::pair<std::uint32_t, std::string>, std::vector<RecordedRead>> by_group;
    for (const RecordedTask& task : queue.tasks) by_group[{task.cell, task.chain}] = task.reads;
    ASSERT_EQ(by_group.size(), 3u);
    EXPECT_EQ(by_group[std::make_pair(3u, std::string("t2"))],
              (std::vector<RecordedRead>{{0, "CCCCCCCC", "AC3", "II3"}}));
    EXPECT_EQ(by_group[std::make_pair(7u, std::string("t0"))],
              (std::vector<RecordedRead>{{1, "AAAAAAAA", "AC7", "II7"}}));
    EXPECT_EQ(by_group[std::make_pair(7u, std::string("t1"))],
              (std::vector<RecordedRead>{{2, "GGGGGGGG", "AC1", "II1"},
                                         {3, "AAAAAAAA", "AC2", "II2"},
                                         {4, "GGGGGGGG", "AC5", "II5"},
                                         {5, "GGGGGGGG", "AC6", "II6"}}));
    EXPECT_EQ(queue.tasks.front().cell, 7u);  // the largest group is dealt first
    EXPECT_EQ(state.next_label, 6u);
}

TEST_F(ClonefoldParts, GroupsAreDealtInCyclesOverSortedTotals) {
    // Totals {0: 0, 1: 3} carried over; groups of 7, 5, 4 and 1 reads.
    writeWholeFile("a.csv", groups_of_sizes({4, 7, 1, 5}));
    Recorder queue;
    SplitState state(2);
    // Carried-over totals are split 0 at 0 and split 1 at 3, given in unsorted order.
    state.reads_per_split = {{1, 3}, {0, 0}};
    mendix_and_split("a.csv", state, queue, 2);
    std::vector<std::tuple<std::size_t, std::uint32_t, bool>> dealt;
    for (const RecordedTask& task : queue.tasks) dealt.emplace_back(task.reads.size(), task.split, task.single);
    // Groups sorted by size are 7, 5, 4, 1. Cycle one goes over splits by total (0:0, 1:3): 7 goes
    // to split 0, giving 7, and 5 to split 1, giving 8. Cycle two re-sorts (0:7, 1:8): 4 goes to
    // split 0, giving 11, and 1 to split 1, giving 9. The one-read group is marked single.
    EXPECT_EQ(dealt, (std::vector<std::tuple<std::size_t, std::uint32_t, bool>>{
                         {7, 0, false}, {5, 1, false}, {4, 0, false}, {1, 1, true}}));
    std::map<std::uint32_t, std::int64_t> totals(state.reads_per_split.begin(), state.reads_per_split.end());
    EXPECT_EQ(totals, (std::map<std::uint32_t, std::int64_t>{{0, 11}, {1, 9}}));
    // One join per file processed.
    EXPECT_EQ(queue.joins, 1);

    // A fresh tally: the first num_splits groups go to different sets.
    writeWholeFile("b.csv", groups_of_sizes({2, 6, 3, 5, 4}));
    Recorder fresh;
    SplitState fresh_state(4);
    mendix_and_split("b.csv", fresh_state, fresh, 4);
    std::set<std::uint32_t> first_cycle;
    // Sizes sorted are 6, 5, 4, 3, 2; the first four go to the four empty splits, one each.
    for (std::size_t i = 0; i < 4; ++i) first_cycle.insert(fresh.tasks[i].split);
    EXPECT_EQ(first_cycle.size(), 4u);
    EXPECT_EQ(fresh.tasks[4].split, fresh.tasks[3].split);  // cycle two starts at the smallest total
}

TEST_F(ClonefoldParts, LaterFileContinuesLabelsAndAppendsRepeatedGroupsToTheirSet) {
    writeWholeFile("a.csv", groups_of_sizes({3, 2}));
    writeWholeFile("b.csv", table({row(101, "TTTTTTTT", "TRA", "x"), row(101, "TTTTTTTT", "TRA", "y"),
                                   row(101, "GGGGGGGG", "TRA", "z"), row(900, "AAAAAAAA", "TRA")}));
    Recorder queue;
    SplitState state(2);
    mendix_and_split("a.csv", state, queue, 2);
    // Groups are dealt largest first, so task 0 is cell 100 (three reads) and task 1 is cell 101
    // (two reads).
    const std::uint32_t first_split = queue.tasks[1].split;  // cell 101, two reads
    ASSERT_EQ(queue.tasks[1].cell, 101u);
    mendix_and_split("b.csv", state, queue, 2);
    ASSERT_EQ(queue.tasks.size(), 4u);
    // Cell 101 is the largest group of b.csv, so it is dealt first and is task 2. It is appended
    // to the split chosen for it in a.csv.
    const RecordedTask& repeated = queue.tasks[2];
    EXPECT_EQ(repeated.cell, 101u);
    EXPECT_TRUE(repeated.append);
    EXPECT_EQ(repeated.split, first_split);
    EXPECT_EQ(repeated.reads.front().label, 5u);  // five reads came before in the run
    // Cell 900 has not been written before, so it is a fresh write.
    EXPECT_FALSE(queue.tasks[3].append);
    EXPECT_NE(log.text().find("WARNING - 1 (cell, chain) groups of b.csv were already written"), std::string::npos);
}

TEST_F(ClonefoldParts, LogLinesOfAFileAndOfAnEmptyFile) {
    writeWholeFile("empty.csv", "");
    writeWholeFile("t.csv",
                   table({row(1, "AAAA", "TRA"), row(1, "AAAA", "TRA"), "2|CCCC|TRB||II", row(3, "CCCC", "TRB")}));
    Recorder queue;
    SplitState state(3);
    mendix_and_split("empty.csv", state, queue, 3);
    // An empty file logs its notice and ends without calling join.
    EXPECT_EQ(queue.joins, 0);
    mendix_and_split("t.csv", state, queue, 3);
    const std::string text = log.text();
    EXPECT_NE(text.find("INFO -     No reads in this file\n"), std::string::npos);
    EXPECT_NE(text.find("INFO -     Number of reads: 4\n"), std::string::npos);
    EXPECT_NE(text.find("INFO -     Applying Mendix\n"), std::string::npos);
    EXPECT_NE(text.find("INFO -     Splitting into sets\n"), std::string::npos);
    EXPECT_NE(text.find("WARNING - 1 reads of t.csv have an empty sequence or quality"), std::string::npos);
    const auto at = text.find("INFO -     Created and wrote 3 tasks, which took ");
    ASSERT_NE(at, std::string::npos);
    // tail is everything after the fixed prefix up to the line end. It must read as a number stod
    // can parse, followed by " seconds".
    const std::string tail = text.substr(at + 48, text.find('\n', at) - at - 48);
    EXPECT_TRUE(tail.ends_with(" seconds")) << tail;
    EXPECT_NO_THROW(std::stod(tail));
}

TEST_F(ClonefoldParts, WriterRecordsAreByteExact) {
    // The aggregate order is single flag, append flag, cell, chain, reads, split. FASTQ goes to
    // <prefix>_Mendix_Reads_Fastq_<type>_<split>/<prefix>_<cell>_<chain>.fastq with headers
    // "@label,cell,umi,/1".
    const SplitTask pair{false, false, 12, "TRB", {{5, "u", "ACGT", "IIII"}, {6, "v", "GGC", "JJJ"}}, 0};
    write_split_task(pair, "TCR", "S");
    EXPECT_EQ(readWholeFile("S_Mendix_Reads_Fastq_TCR_0/S_12_TRB.fastq"),
              "@5,12,u,/1\nACGT\n+\nIIII\n@6,12,v,/1\nGGC\n+\nJJJ\n");

    // Single-read tasks go into one FASTA per split, each with a header ">cell,cell_chain_1,1,1".
    // Each write adds to the FASTA file.
    SplitTask single{true, false, 12, "TRB", {{7, "w", "TTA", "III"}}, 1};
    write_split_task(single, "TCR", "S");
    single.cell_index = 13;
    single.reads[0].qual = "";  // a contig needs no quality
    // An empty quality is still written, but the empty-sequence record that follows is not, which
    // is why the file holds only two records.
    write_split_task(single, "TCR", "S");
    single.reads[0].seq = "";  // nor is it written without a sequence
    write_split_task(single, "TCR", "S");
    EXPECT_EQ(readWholeFile("S_Mendix_Reads_Fastq_TCR_1/single_read_contigs_1.fasta"),
              ">12,12_TRB_1,1,1\nTTA\n>13,13_TRB_1,1,1\nTTA\n");

    // A repeated group is appended; reads without sequence or quality are left out.
    const SplitTask more{false, true, 12, "TRB", {{9, "u", "", "II"}, {10, "u", "CC", ""}, {11, "u", "CA", "IJ"}}, 0};
    write_split_task(more, "TCR", "S");
    EXPECT_EQ(readWholeFile("S_Mendix_Reads_Fastq_TCR_0/S_12_TRB.fastq"),
              "@5,12,u,/1\nACGT\n+\nIIII\n@6,12,v,/1\nGGC\n+\nJJJ\n@11,12,u,/1\nCA\n+\nIJ\n");
    write_split_task(pair, "TCR", "S");  // a first write replaces
    EXPECT_EQ(readWholeFile("S_Mendix_Reads_Fastq_TCR_0/S_12_TRB.fastq"),
              "@5,12,u,/1\nACGT\n+\nIIII\n@6,12,v,/1\nGGC\n+\nJJJ\n");

    // A plain file where the split folder should be makes the open fail, and the error names the
    // path it tried.
    writeWholeFile("S_Mendix_Reads_Fastq_IG_2", "a file where the folder should be");
    SplitTask blocked = pair;
    blocked.curr_split = 2;
    try {
        write_split_task(blocked, "IG", "S");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Cannot open S_Mendix_Reads_Fastq_IG_2/S_12_TRB.fastq"), std::string::npos)
            << e.what();
    }
}

TEST_F(ClonefoldParts, RunValuesFromTheOptionValue) {
    struct Case {
        std::string value, sample;
        std::optional<std::string> type;
        std::size_t files;
    };
    // The list is split on commas with empty entries kept, so "S4...,," counts as three files. A
    // BCR marker gives IG. A name with no chain marker gives no type.
    const std::vector<Case> cases = {
        {"/d/S1_VDJ_TCR_Valid_Reads.csv", "S1", "TCR", 1},
        {"/d/_x_BCR_Valid_Reads.csv", "", "IG", 1},
        {"S2-TCR_Valid_Reads.csv", "S2-TCR", "TCR", 1},
        {"a/S3_VDJ_BCR_Valid_Reads.csv,b/T_VDJ_TCR_Valid_Reads.csv", "S3", "TCR", 2},
        {"S4_IG_Valid_Reads.csv,,", "S4", "IG", 3},
        {"S5_VDJ_Valid_Reads.csv", "S5", std::nullopt, 1},
    };
    for (const Case& c : cases) {
        const RunValues values = run_values(c.value);
        EXPECT_EQ(values.sample_name, c.sample) << c.value;
        EXPECT_EQ(values.vdj_type, c.type) << c.value;
        EXPECT_EQ(values.input_file_list.size(), c.files) << c.value;
    }
    // Unset, zero and negative values give 1, with a warning for a negative value. Surrounding
    // spaces are accepted. Non-integer text throws.
    const std::vector<std::pair<const char*, int>> cores = {{nullptr, 1}, {"0", 1}, {"6", 6}, {" 3 ", 3}, {"-2", 1}};
    for (const auto& [value, expected] : cores) EXPECT_EQ(core_count(value), expected) << (value ? value : "unset");
    EXPECT_NE(log.text().find("WARNING - CORES_ALLOCATED_PER_CWL_PROCESS is -2; using 1 core"), std::string::npos);
    for (const char* bad : {"x", "2.5", ""}) EXPECT_THROW(core_count(bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace clonefold

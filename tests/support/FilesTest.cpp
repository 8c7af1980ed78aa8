/*
 * Tests the support library's file handling: CSV formatting and parsing, line reading from plain
 * and gzip files, atomic outputs that appear only when committed, and PublishedTogether, which
 * publishes a set of outputs as one step or leaves an earlier run's files whole. Each test works
 * under paths from scratch(). Later tests cover metadata and FASTA helpers, file concatenation,
 * the logging wrappers and the check of names taken from outside the program. Several tests run
 * one body over a table of cases under SCOPED_TRACE, so a failure names its case.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "LogCapture.h"
#include "ScratchFolder.h"
#include "support/Csv.h"
#include "support/Errors.h"
#include "support/Files.h"
#include "support/GzipLines.h"
#include "support/Names.h"
#include "support/PackageLogger.h"
#include "support/Utils.h"

using namespace support;
namespace fs = std::filesystem;

namespace {

std::string scratch(const std::string& name) { return scratch_path("support_files_", name); }

std::vector<std::string> read_all(const std::string& path) {
    // Reads every line through LineReader until next() returns false, so the tests see exactly
    // what the reader returns after stripping line ends.
    LineReader reader(path);
    std::vector<std::string> lines;
    std::string line;
    while (reader.next(line)) lines.push_back(line);
    return lines;
}

}  // namespace

TEST(Csv, WritesLikeTheStepsWriterAndReadsItBack) {
    const std::vector<std::vector<std::string>> rows = {
        {"plain", "with,comma", "with \"quote\"", "two\nlines", ""}, {""}, {"a", " b "}, {}};
    // Fields with a comma, quote or line feed are quoted and inner quotes doubled; records end in
    // CR LF by default.
    EXPECT_EQ(csv::format_row(rows[0]), "plain,\"with,comma\",\"with \"\"quote\"\"\",\"two\nlines\",\r\n");
    // A lone empty field is written as "" so that, read back, it stays distinct from the empty
    // record {}.
    EXPECT_EQ(csv::format_row(rows[1]), "\"\"\r\n");
    EXPECT_EQ(csv::format_row({"x", "y"}, '\t', "\n"), "x\ty\n");

    const std::string path = scratch("table.csv.gz");
    GzipWriter out(path);
    for (const auto& row : rows) out.write(csv::format_row(row));
    out.commit();
    csv::Reader reader(path);
    std::vector<std::string> fields;
    for (const auto& row : rows) {
        ASSERT_TRUE(reader.next(fields));
        EXPECT_EQ(fields, row.size() == 1 && row[0].empty() ? std::vector<std::string>{""} : row);
    }
    EXPECT_FALSE(reader.next(fields));
    // A quote that does not open a field is kept as an ordinary character.
    EXPECT_EQ(csv::parse_line("a,\"b,c\",d\"e"), (std::vector<std::string>{"a", "b,c", "d\"e"}));
}

TEST(Csv, EndsRecordsAtLineFeedsCarriageReturnsAndBoth) {
    const std::string path = scratch("line_ends.csv");
    std::ofstream(path, std::ios::binary) << "a,b\rc,\"d\re\"\r\n\rf\n\"g\nh\",i\r\nj";
    csv::Reader reader(path);
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> fields;
    while (reader.next(fields)) records.push_back(fields);
    // A lone CR, a lone LF and CR LF each end one record, a CR inside quotes stays in the field,
    // the CR just after CR LF gives the empty record, and the last record needs no line end.
    EXPECT_EQ(records,
              (std::vector<std::vector<std::string>>{{"a", "b"}, {"c", "d\re"}, {}, {"f"}, {"g\nh", "i"}, {"j"}}));
}

TEST(GzipLines, ReadsPlainAndCompressedAndRefusesTruncatedFiles) {
    const std::string plain = scratch("plain.txt");
    write_text_file(plain, "one\r\ntwo\n\nlast");
    // CR LF and LF are both stripped, an empty line is kept, and a last line without LF is still
    // returned.
    EXPECT_EQ(read_all(plain), (std::vector<std::string>{"one", "two", "", "last"}));

    const std::string gz = scratch("big.txt.gz");
    {
        GzipWriter out(gz);
        for (int i = 0; i < 200000; ++i) out.write_line("line " + std::to_string(i));
        out.commit();
    }
    auto lines = read_all(gz);
    ASSERT_EQ(lines.size(), 200000u);
    EXPECT_EQ(lines.back(), "line 199999");

    const auto size = fs::file_size(gz);
    // Halving the compressed file must raise an error when reading, not end quietly with fewer
    // lines.
    fs::resize_file(gz, size / 2);
    EXPECT_THROW(read_all(gz), std::runtime_error);
    EXPECT_THROW(LineReader(scratch("missing.gz")), std::runtime_error);
}

TEST(GzipLines, ReadsTheRestWholeAfterSomeLinesAndRefusesTruncatedFiles) {
    const std::string gz = scratch("rest.txt.gz");
    std::string expected;
    {
        GzipWriter out(gz);
        for (int i = 0; i < 100000; ++i) {
            out.write_line("row " + std::to_string(i));
            if (i > 0) expected += "row " + std::to_string(i) + "\n";
        }
        out.commit();
    }
    // read_rest must work whether the string has no spare capacity, exactly enough, or twice
    // enough.
    for (const std::size_t reserved : {std::size_t{0}, expected.size(), expected.size() * 2}) {
        LineReader reader(gz);
        std::string first;
        ASSERT_TRUE(reader.next(first));
        EXPECT_EQ(first, "row 0");
        // read_rest appends to what the string holds, so this 5-character prefix must survive
        // ahead of every remaining line with its LF.
        std::string rest = "kept|";
        rest.reserve(reserved);
        reader.read_rest(rest);
        EXPECT_EQ(rest, "kept|" + expected) << reserved;
        reader.read_rest(rest);  // at the end: nothing more
        EXPECT_EQ(rest.size(), expected.size() + 5);
    }
    fs::resize_file(gz, fs::file_size(gz) / 2);
    std::string rest;
    // The truncation must be reported by read_rest as well as by line-by-line reading.
    EXPECT_THROW(LineReader(gz).read_rest(rest), std::runtime_error);
}

TEST(Files, UncommittedOutputLeavesNothingBehind) {
    const std::string path = scratch("partial.gz");
    {
        GzipWriter out(path);
        out.write("half");
    }
    // The writer was destroyed without commit(), so neither the output nor its temporary file may
    // remain.
    EXPECT_FALSE(fs::exists(path));
    for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(".partial.gz.tmp"), std::string::npos);
}

// Writes through the stream of an AtomicFile whose file may not grow beyond 16 bytes, then takes its
// descriptor: exits 0 when the lost write is reported.
[[noreturn]] void release_after_a_failed_write(const std::string& path) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Ignoring SIGXFSZ makes writing past RLIMIT_FSIZE fail with an error instead of killing the
    // process, so the failure can reach release_fd().
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    AtomicFile file(path);
    file.write(std::string(100, 'x'));  // buffered: the write fails only when flushed
    try {
        ::close(file.release_fd());
    } catch (const std::runtime_error&) {
        // _Exit ends the child at once without running destructors or exit handlers.
        std::_Exit(0);
    }
    std::_Exit(1);
}

TEST(Files, DescriptorHandOverKeepsWhatWasWritten) {
    AtomicFile file(scratch("handed.txt"));
    file.write("head ");
    // The buffered "head " reaches the descriptor before it is handed over, since the file ends up
    // as head then tail.
    const int fd = file.release_fd();
    // The descriptor comes back close-on-exec, so a program started by exec does not inherit it.
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ASSERT_EQ(::write(fd, "tail", 4), 4);
    ::close(fd);
    // commit() still publishes the file after its descriptor was handed over and closed.
    file.commit();
    EXPECT_EQ(read_text_file(scratch("handed.txt")), "head tail");
    // EXPECT_EXIT runs the check in a child process, so the file-size limit and the ignored signal
    // do not reach the rest of the tests.
    EXPECT_EXIT(release_after_a_failed_write(scratch("limited.txt")), ::testing::ExitedWithCode(0), "");
}

// The entries of a folder with the text of each file ("<folder>" for a folder), sorted by name.
std::map<std::string, std::string> folder_state(const std::string& folder) {
    std::map<std::string, std::string> state;
    for (const auto& entry : fs::directory_iterator(folder))
        state[entry.path().filename().string()] =
            entry.is_directory() ? "<folder>" : read_text_file(entry.path().string());
    return state;
}

// A rerun over an earlier run's folder publishes all of its outputs or leaves the earlier files whole,
// whether an output's name is taken by a folder or the rerun fails after its last rename.
TEST(Files, AFailedRerunLeavesTheEarlierRunsFilesWhole) {
    const struct {
        const char* name;
        const char* in_the_way;  // a folder under one output's name, or none
        bool fails_after_renames;
        bool through_rename;  // outputs given their names by PublishedTogether::rename rather than AtomicFile
    } cases[] = {
        {"folder_in_the_way", "c.txt", false, false},      {"folder_in_the_way_renamed", "c.txt", false, true},
        {"first_in_the_way", "a.txt", false, false},       {"fails_at_the_end", nullptr, true, false},
        {"fails_at_the_end_renamed", nullptr, true, true}, {"succeeds", nullptr, false, false},
        {"succeeds_renamed", nullptr, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = scratch(std::string("rerun_") + c.name);
        // Each case has its own folder, so no case sees another's files.
        fs::create_directories(folder);
        // The earlier run wrote a and b; c is new in the rerun.
        write_text_file(folder + "/a.txt", "earlier a");
        write_text_file(folder + "/b.txt", "earlier b");
        if (c.in_the_way) {
            fs::remove(folder + "/" + c.in_the_way);
            // A folder under an output's name makes publishing that output fail.
            fs::create_directory(folder + "/" + c.in_the_way);
        }
        // A failed rerun must leave exactly this state, names and contents.
        const auto before = folder_state(folder);
        bool failed = false;
        try {
            // Every output is complete under a temporary name before the first is renamed.
            std::vector<std::unique_ptr<AtomicFile>> files;
            std::vector<std::pair<std::string, std::string>> renamed;  // temporary and final name
            for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
                const std::string path = folder + "/" + name;
                if (c.through_rename) {
                    renamed.emplace_back(folder + "/.new." + name, path);
                    write_text_file(renamed.back().first, std::string("rerun ") + name);
                } else {
                    files.push_back(std::make_unique<AtomicFile>(path));
                    files.back()->write(std::string("rerun ") + name);
                }
            }
            PublishedTogether published;
            for (auto& file : files) {
                // In the folder cases a.txt is committed and added before c.txt fails, yet the
                // test still expects the earlier a.txt afterwards.
                file->commit();
                published.add(file->path());
            }
            for (const auto& [temporary, path] : renamed) published.rename(temporary, path);
            if (c.fails_after_renames) throw std::runtime_error("a later step failed");
            // Only complete() keeps the new files: in the thrown cases published is destroyed
            // without it and the earlier files must be back.
            published.complete();
        } catch (const std::runtime_error& error) {
            failed = true;
            if (c.in_the_way) {
                EXPECT_NE(std::string(error.what()).find(c.in_the_way), std::string::npos) << error.what();
            }
            // Temporaries of the rename cases are removed here so that they do not appear in the
            // compared folder state.
            for (const char* name : {"a.txt", "b.txt", "c.txt"}) fs::remove(folder + "/.new." + name);
        }
        EXPECT_EQ(failed, c.in_the_way != nullptr || c.fails_after_renames);
        if (failed) {
            EXPECT_EQ(folder_state(folder), before);
        } else {
            EXPECT_EQ(folder_state(folder),
                      (std::map<std::string, std::string>{
                          {"a.txt", "rerun a.txt"}, {"b.txt", "rerun b.txt"}, {"c.txt", "rerun c.txt"}}));
        }
    }
}

// A rerun that writes fewer outputs than the earlier run (a, b and c then; a alone now) leaves only its
// own under the names the program may write, and logs each earlier one it removed; a file under another
// name is not the program's and stays. A rerun that fails, or finds a folder under a name it does not
// write, leaves the earlier run whole.
TEST(Files, ARerunThatWritesFewerOutputsLeavesOnlyItsOwn) {
    const struct {
        const char* name;
        const char* folder_in_the_way;  // under a name the rerun does not write, or none
        bool fails_after_renames;
    } cases[] = {{"succeeds", nullptr, false}, {"fails", nullptr, true}, {"folder_in_the_way", "c.txt", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = scratch(std::string("fewer_") + c.name);
        fs::create_directories(folder);
        for (const char* name : {"a.txt", "b.txt", "c.txt", "notes.txt"})
            write_text_file(folder + "/" + name, std::string("earlier ") + name);
        if (c.folder_in_the_way) {
            fs::remove(folder + "/" + c.folder_in_the_way);
            fs::create_directory(folder + "/" + c.folder_in_the_way);
        }
        const auto before = folder_state(folder);
        LogCapture log;
        bool failed = false;
        try {
            AtomicFile a(folder + "/a.txt");
            a.write("rerun a.txt");
            PublishedTogether published;
            // d.txt may be written but does not exist; notes.txt is not listed, so it is not the
            // program's.
            published.may_write({folder + "/a.txt", folder + "/b.txt", folder + "/c.txt", folder + "/d.txt"});
            a.commit();
            if (c.fails_after_renames) throw std::runtime_error("a later step failed");
            // After complete(), b.txt and c.txt, listed but not written in this run, are expected
            // removed and logged.
            published.complete();
        } catch (const std::runtime_error& error) {
            failed = true;
            if (c.folder_in_the_way) {
                EXPECT_NE(std::string(error.what()).find(c.folder_in_the_way), std::string::npos) << error.what();
            }
        }
        EXPECT_EQ(failed, c.folder_in_the_way != nullptr || c.fails_after_renames);
        if (failed) {
            // Nothing was removed, so no Removed line may be logged either.
            EXPECT_EQ(folder_state(folder), before);
            EXPECT_EQ(log.text().find("Removed"), std::string::npos) << log.text();
        } else {
            EXPECT_EQ(folder_state(folder), (std::map<std::string, std::string>{{"a.txt", "rerun a.txt"},
                                                                                {"notes.txt", "earlier notes.txt"}}));
            for (const char* name : {"b.txt", "c.txt"})
                EXPECT_NE(
                    log.text().find("Removed " + folder + "/" + name + ", written by an earlier run in this folder"),
                    std::string::npos)
                    << log.text();
        }
    }
}

TEST(Utils, MetadataFastaAndConcatenation) {
    const std::string meta = scratch("metadata.json");
    write_text_file(meta, R"({"Run_Name": "r1", "Assay": ["WTA", "ATAC"], "Other": "WTA,ATAC"})");
    Value m = utils::parse_metadata(meta);
    // A list matches only a whole element: "ATAC" matches but "AT" does not.
    EXPECT_TRUE(utils::contains_text(m["Assay"], "ATAC"));
    EXPECT_FALSE(utils::contains_text(m["Assay"], "AT"));
    // The comma-joined string also matches "ATAC".
    EXPECT_TRUE(utils::contains_text(m["Other"], "ATAC"));
    write_text_file(meta, "[1]");
    // A JSON array instead of an object is refused.
    EXPECT_THROW(utils::parse_metadata(meta), std::invalid_argument);

    const std::string fasta = scratch("ref.fa");
    write_text_file(fasta, ">chr1 first contig\nACGT\n>p|Ab|pAbO\tx\nAC\n>empty\n");
    // Each header is cut at its first space or tab, and a header with no sequence lines is kept.
    EXPECT_EQ(utils::get_fasta_headers(fasta), (std::vector<std::string>{"chr1", "p|Ab|pAbO", "empty"}));

    const std::string joined = scratch("joined.fa");
    // The first path is the output: the others are appended into it in order and the output path
    // is returned.
    EXPECT_EQ(utils::concate_files({joined, fasta, meta}), joined);
    EXPECT_EQ(read_text_file(joined), read_text_file(fasta) + "[1]");
    // A missing input makes the concatenation fail.
    EXPECT_THROW(utils::concate_files({joined, scratch("nope")}), std::runtime_error);

    EXPECT_TRUE(utils::gz_file_ext_search("/p/peaks.bed.gz"));
    // Only a name that ends in .gz counts.
    EXPECT_FALSE(utils::gz_file_ext_search("/p/peaks.gz.bed"));
    // A name with a parent-folder step is refused.
    EXPECT_THROW(utils::get_control("../etc"), std::invalid_argument);
}

TEST(PackageLogger, WrappersRecordTimesAndDeaths) {
    LogCapture capture;
    {
        // The bookend logs Start now and End with the elapsed time when it is destroyed, so the
        // block's closing brace produces the End line.
        auto bookend = log::log_bookend("alignment");
        // The wrapper logs before and after the call and returns the wrapped function's result.
        auto timed = utils::node_timer("add", [](int a, int b) { return a + b; });
        EXPECT_EQ(timed(2, 3), 5);
        // The wrapper logs the failure as CRITICAL with the exception's message and rethrows it.
        auto dying = log::log_death("main", [](int) -> int { throw std::runtime_error("bad input"); });
        EXPECT_THROW(dying(1), std::runtime_error);
        char arg0[] = "step";
        char* argv[] = {arg0, nullptr};
        // A SystemExit becomes the step's return code, 2 here, and is not logged as a failure.
        EXPECT_EQ(run_step_main(
                      "step", [](int, char**) -> int { throw SystemExit(2, ""); }, 1, argv),
                  2);
        try {
            try {
                throw std::out_of_range("inner");
            } catch (...) {
                std::throw_with_nested(std::runtime_error("outer"));
            }
        } catch (const std::exception& e) {
            // The log must show the outer message followed by each nested cause with its type.
            log::exception(e);
        }
    }
    const std::string text = capture.text();
    for (const char* expected :
         {"INFO - Start: alignment", "INFO - Running add", "INFO - add ran for", "CRITICAL - main failed: ",
          "bad input", "ERROR - Traceback: ", "outer\n  caused by std::out_of_range: inner", "INFO - End: alignment ("})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    EXPECT_EQ(text.find("step failed"), std::string::npos);
}

TEST(Names, OutsideNamesAreCheckedOnce) {
    EXPECT_NO_THROW(check_outside_name("run name", "Run_1-a.b"));
    for (const std::string& bad :
         std::vector<std::string>{"", "-rf", ".hidden", "a/b", std::string("a\0b", 3), "tab\there", "x\x7f"}) {
        // Empty, a leading dash or dot, a slash, NUL, tab and DEL are each refused.
        EXPECT_THROW(check_outside_name("run name", bad), std::invalid_argument) << bad;
    }
    try {
        check_outside_name("library name", "../x");
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "library name '../x' must not start with '-' or '.'");
    }
}

/*
 * End-to-end tests of the clonefold program and its WorkerPool. The fixture simulates a genome, a
 * VDJ run and its valid-reads tables. run_clonefold forks, enters a fresh folder, adds environment
 * entries and execs the built program, capturing its output. read_sets then parses the split
 * folders into SplitSet records, which are compared with the simulated truth. Further tests check
 * that worker counts give identical sets, that Chainsmith on bwa alignments of a set counts the
 * true molecules, exit statuses on failure, cleanup after signals, and full or read-only disks.
 * The last tests check how the pool reports lost or failing workers and whether its children
 * outlive the producer.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/ProgramRun.h"
#include "../common/ScratchDirectory.h"
#include "../include/SmallDisk.h"
#include "SimulateVdj.h"
#include "WorkerPool.h"
#include "clonefold/Clonefold.h"

namespace clonefold {
namespace {

namespace fs = std::filesystem;

// Runs the clonefold command in `dir` with extra environment entries ("NAME=value").
ProgramRun run_clonefold(const fs::path& dir, const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {}) {
    // Output files sit beside the run folder rather than in it, so listing the folder shows only
    // what the program wrote.
    const fs::path out = dir / ".." / (dir.filename().string() + ".out");
    const fs::path err = dir / ".." / (dir.filename().string() + ".err");
    std::vector<std::string> argv{CLONEFOLD_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    // The child chdirs, sets the environment, redirects stdout and stderr, then execs. Exit codes
    // 126 and 127 mark a failed chdir or exec, and _exit skips the test process's exit handlers in
    // the child.
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        // putenv keeps the pointer rather than a copy; the strings stay alive in the child until
        // execv replaces it.
        for (const std::string& entry : env) putenv(const_cast<char*>(entry.c_str()));
        const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        std::vector<char*> words;
        for (std::string& word : argv) words.push_back(word.data());
        words.push_back(nullptr);
        execv(words[0], words.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A run ended by a signal reports status -1.
    return ProgramRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readWholeFile(out), readWholeFile(err)};
}

// One FASTQ record, with the label, cell and UMI taken from its header and the file it came from.
struct Fastq {
    std::uint64_t label;
    std::uint32_t cell;
    std::string umi, seq, qual, file;
};

struct SplitSet {
    std::map<std::string, std::string> fastq_files;  // name -> text
    std::set<std::string> contigs;                   // FASTA records "header\nseq"
    std::vector<Fastq> reads;
};

// A trailing separator yields no final empty piece, so "a\nb\n" gives two lines; empty pieces in
// the middle are kept.
std::vector<std::string> fields(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string piece; std::getline(in, piece, separator);) out.push_back(piece);
    return out;
}

// The split read-set folders of a run directory, by folder name.
std::map<std::string, SplitSet> read_sets(const fs::path& dir) {
    std::map<std::string, SplitSet> sets;
    for (const auto& folder : fs::directory_iterator(dir)) {
        if (!folder.is_directory()) continue;
        SplitSet& set = sets[folder.path().filename().string()];
        for (const auto& file : fs::directory_iterator(folder.path())) {
            const std::string name = file.path().filename().string();
            const std::vector<std::string> lines = fields(readWholeFile(file.path()), '\n');
            // FASTA is read in header/sequence line pairs, so each record must have a single
            // sequence line.
            if (name.ends_with(".fasta")) {
                for (std::size_t i = 0; i + 1 < lines.size(); i += 2)
                    set.contigs.insert(lines[i] + "\n" + lines[i + 1]);
                continue;
            }
            set.fastq_files[name] = readWholeFile(file.path());
            // Headers look like "@label,cell,umi,/1", and are split on commas after the '@'.
            for (std::size_t i = 0; i + 3 < lines.size(); i += 4) {
                const std::vector<std::string> name_fields = fields(lines[i].substr(1), ',');
                set.reads.push_back({std::stoull(name_fields.at(0)),
                                     static_cast<std::uint32_t>(std::stoul(name_fields.at(1))), name_fields.at(2),
                                     lines[i + 1], lines[i + 3], name});
            }
        }
    }
    return sets;
}

class ClonefoldRun : public ::testing::Test {
protected:
    void SetUp() override {
        genome = simulate::simulateGenome(simulate::GenomeSpec{});
        spec.sample = "S1";
        run = simulate::simulateVdjRun(genome, spec);
        tables = simulate::writeVdjRun(run, spec, data);
        fs::create_directories(data);
    }
    fs::path run_dir(const std::string& name) {
        const fs::path dir = scratch.path / name;
        fs::create_directories(dir);
        return dir;
    }
    // Only the first two tables are passed, joined with a comma as a single option value.
    std::string table_list() const { return tables[0].string() + "," + tables[1].string(); }

    TemporaryFolder scratch{"clonefold_run_"};
    fs::path data = scratch.path / "data";
    simulate::GenomeTruth genome;
    simulate::VdjSpec spec;
    simulate::VdjRun run;
    std::vector<fs::path> tables;
};

TEST_F(ClonefoldRun, EveryReadWrittenOnceUnderItsMoleculeAndSetsAreBalanced) {
    const fs::path dir = run_dir("two_workers");
    const ProgramRun result = run_clonefold(dir, {"--vdj-valid-reads", table_list(), "--num-splits", "3"},
                                            {"CORES_ALLOCATED_PER_CWL_PROCESS=2"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("INFO - Using 2 core(s) for splitting data into 3 sets\n"), std::string::npos);
    // Two groups of the second table were already written from the first, so they are appended,
    // and the warning names that file.
    EXPECT_NE(result.err.find("WARNING - 2 (cell, chain) groups of " + tables[1].string()), std::string::npos);
    const auto sets = read_sets(dir);
    ASSERT_EQ(sets.size(), 3u);

    // file_group_size decides between FASTQ and contig, because a group with one read in a file
    // becomes a contig. group_size spans all files and feeds the balance bound.
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::string>, std::size_t> file_group_size;
    std::map<std::pair<std::uint32_t, std::string>, std::size_t> group_size;
    for (const simulate::VdjReadTruth& read : run.reads) {
        if (read.chain.empty()) continue;
        ++file_group_size[{read.file, read.cell, read.chain}];
        ++group_size[{read.cell, read.chain}];
    }
    // Qualities are unique per simulated read, so they identify each written read.
    std::map<std::string, const Fastq*> written;  // by quality, unique per read
    std::set<std::uint64_t> labels;
    std::set<std::string> contigs;
    std::vector<std::int64_t> totals;
    for (const auto& [folder, set] : sets) {
        EXPECT_TRUE(folder.starts_with("S1_Mendix_Reads_Fastq_TCR_")) << folder;
        for (const Fastq& read : set.reads) {
            EXPECT_TRUE(written.emplace(read.qual, &read).second);
            EXPECT_TRUE(labels.insert(read.label).second) << read.label;
        }
        contigs.insert(set.contigs.begin(), set.contigs.end());
        // A set's total counts both its FASTQ reads and its contig records.
        totals.push_back(static_cast<std::int64_t>(set.reads.size() + set.contigs.size()));
    }
    std::size_t expected_fastq = 0, expected_contigs = 0;
    for (const simulate::VdjReadTruth& read : run.reads) {
        if (read.chain.empty()) continue;
        const std::string cell = std::to_string(read.cell);
        if (file_group_size[{read.file, read.cell, read.chain}] == 1) {
            ++expected_contigs;
            EXPECT_TRUE(contigs.count(">" + cell + "," + cell + "_" + read.chain + "_1,1,1\n" + read.seq)) << cell;
            continue;
        }
        ++expected_fastq;
        const auto found = written.find(read.qual);
        ASSERT_NE(found, written.end()) << cell << " " << read.chain;
        EXPECT_EQ(found->second->umi, read.molecule);
        EXPECT_EQ(found->second->cell, read.cell);
        EXPECT_EQ(found->second->seq, read.seq);
        EXPECT_EQ(found->second->file, "S1_" + cell + "_" + read.chain + ".fastq");
    }
    EXPECT_EQ(written.size(), expected_fastq);
    EXPECT_EQ(contigs.size(), expected_contigs);

    std::size_t largest = 0, repeated_reads = 0;
    for (const auto& [key, size] : group_size) largest = std::max(largest, size);
    for (const simulate::VdjGroupTruth& group : run.groups)
        if (group.files.size() > 1) repeated_reads += group_size[{group.cell, group.chain}];
    const auto [low, high] = std::minmax_element(totals.begin(), totals.end());
    // The fullest and emptiest sets may differ by at most the largest group plus the reads of
    // groups repeated across files, since repeated groups are appended to their earlier set
    // whatever the totals.
    EXPECT_LE(static_cast<std::size_t>(*high - *low), largest + repeated_reads);

    for (const auto& [folder, set] : sets) {
        const std::string archive = (dir / (folder + ".tar.gz")).string();
        ASSERT_TRUE(fs::exists(archive)) << archive;
        const std::string listing = (dir / "listing.txt").string();
        // Every archive member must lie under "./<folder>/".
        ASSERT_EQ(std::system(("tar -tzf '" + archive + "' > '" + listing + "'").c_str()), 0);
        const std::vector<std::string> members = fields(readWholeFile(listing), '\n');
        fs::remove(listing);
        ASSERT_FALSE(members.empty());
        for (const std::string& member : members) EXPECT_TRUE(member.starts_with("./" + folder + "/")) << member;
    }
}

TEST_F(ClonefoldRun, WorkerCountDoesNotChangeTheSets) {
    std::vector<std::map<std::string, SplitSet>> results;
    for (const std::string cores : {"1", "2", "4"}) {
        const fs::path dir = run_dir("cores_" + cores);
        const ProgramRun result =
            run_clonefold(dir, {"--vdj-valid-reads", table_list()}, {"CORES_ALLOCATED_PER_CWL_PROCESS=" + cores});
        ASSERT_EQ(result.status, 0) << result.err;
        results.push_back(read_sets(dir));
    }
    // Without --num-splits the run yields eight folders.
    ASSERT_EQ(results[0].size(), 8u);
    for (std::size_t i = 1; i < results.size(); ++i) {
        ASSERT_EQ(results[i].size(), results[0].size());
        for (const auto& [folder, set] : results[0]) {
            // Both the texts and the contigs must match exactly, so labels, order and set
            // assignment cannot depend on the worker count.
            EXPECT_EQ(results[i].at(folder).fastq_files, set.fastq_files) << folder;
            EXPECT_EQ(results[i].at(folder).contigs, set.contigs) << folder;
        }
    }
}

// The reads of one set, aligned with bwa to their true contigs, give Chainsmith the true number
// of molecules of each contig.
TEST_F(ClonefoldRun, ChainsmithCountsTheTrueMoleculesOfASet) {
    const fs::path dir = run_dir("chainsmith");
    ASSERT_EQ(run_clonefold(dir, {"--vdj-valid-reads", table_list(), "--num-splits", "2"}).status, 0);
    std::map<std::string, std::string> molecule_of;  // quality -> true UMI
    for (const simulate::VdjReadTruth& read : run.reads) molecule_of[read.qual] = read.molecule;
    const SplitSet set = read_sets(dir).at("S1_Mendix_Reads_Fastq_TCR_0");
    ASSERT_FALSE(set.fastq_files.empty());
    const fs::path work = run_dir("align");
    for (const auto& [name, text] : set.fastq_files) {
        // Drops ".fastq" to get the stem <sample>_<cell>_<chain>, which names the matching .fa in
        // the data folder.
        const std::string stem = name.substr(0, name.size() - 6);
        std::set<std::string> molecules;
        std::size_t reads = 0;
        for (const Fastq& read : set.reads)
            if (read.file == name) {
                molecules.insert(molecule_of.at(read.qual));
                ++reads;
            }
        // bwa index writes its files beside the FASTA, so the FASTA is copied into the work folder
        // first.
        fs::copy_file(data / (stem + ".fa"), work / (stem + ".fa"));
        const std::string command =
            "cd '" + work.string() + "' && bwa index " + stem + ".fa 2>/dev/null && bwa mem -v 0 " + stem + ".fa '" +
            (dir / "S1_Mendix_Reads_Fastq_TCR_0" / name).string() + "' > " + stem + ".sam 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        const ProgramRun refined = runProgramCapturing({CHAINSMITH_PROGRAM, (work / (stem + ".fa")).string(),
                                                        (work / (stem + ".sam")).string(), "1", "1", "false"},
                                                       work / "out.txt", work / "err.txt");
        ASSERT_EQ(refined.status, 0) << refined.err;
        // The first output line is one leading character followed by four comma-separated fields:
        // field 3 must equal the read count and field 4 the number of true molecules.
        const std::vector<std::string> header = fields(refined.out.substr(1, refined.out.find('\n') - 1), ',');
        ASSERT_EQ(header.size(), 4u) << refined.out;
        EXPECT_EQ(header[2], std::to_string(reads)) << name;
        EXPECT_EQ(header[3], std::to_string(molecules.size())) << name;
    }
}

TEST_F(ClonefoldRun, FailuresEndTheRunWithStatusOne) {
    fs::create_directories(scratch.path / "fakebin");
    // Put first on PATH, this pigz exits with status 3, so archiving fails.
    writeWholeFile(scratch.path / "fakebin" / "pigz", "#!/bin/sh\nexit 3\n");
    fs::permissions(scratch.path / "fakebin" / "pigz", fs::perms::owner_all);
    const std::string failing_pigz = "PATH=" + (scratch.path / "fakebin").string() + ":" + std::getenv("PATH");
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"pigz", {"--vdj-valid-reads", tables[0].string()}, {failing_pigz}, "INFO - E: "},
        {"unwritable", {"--vdj-valid-reads", tables[0].string(), "--num-splits", "1"}, {}, "Not a directory"},
        {"nomarker", {"--vdj-valid-reads", (data / "x.csv").string()}, {}, "Cannot tell the chain family"},
        {"nosplits", {"--vdj-valid-reads", tables[0].string(), "--num-splits", "0"}, {}, "--num-splits must be"},
        {"cores", {"--vdj-valid-reads", tables[0].string()}, {"CORES_ALLOCATED_PER_CWL_PROCESS=x"}, "not an integer"},
        {"missing",
         {"--vdj-valid-reads", (data / "S9_VDJ_TCR_Valid_Reads.csv").string()},
         {},
         "S9_VDJ_TCR_Valid_Reads.csv"},
    };
    for (const Case& c : cases) {
        const fs::path dir = run_dir(c.name);
        // A file named like the first split folder blocks its creation, which produces "Not a
        // directory".
        if (c.name == "unwritable") writeWholeFile(dir / "S1_Mendix_Reads_Fastq_TCR_0", "");
        const ProgramRun result = run_clonefold(dir, c.args, c.env);
        EXPECT_EQ(result.status, 1) << c.name << "\n" << result.err;
        EXPECT_NE(result.err.find(c.expected), std::string::npos) << c.name << "\n" << result.err;
        // After any failure no archive may remain, and no folder either, except in the unwritable
        // case.
        for (const auto& entry : fs::directory_iterator(dir)) {
            EXPECT_FALSE(entry.path().string().ends_with(".tar.gz")) << c.name << " " << entry.path();
            EXPECT_TRUE(!entry.is_directory() || c.name == "unwritable") << c.name << " left " << entry.path();
        }
        // Argument and environment errors must stop the run before it logs "Using", that is,
        // before splitting starts.
        if (c.name == "nomarker" || c.name == "nosplits" || c.name == "cores") {
            EXPECT_EQ(result.err.find("INFO - Using"), std::string::npos) << c.name;
        }
    }
    // With no arguments the run has nothing to do, exits 0 and starts no split.
    const ProgramRun nothing = run_clonefold(run_dir("nothing"), {});
    EXPECT_EQ(nothing.status, 0);
    EXPECT_NE(nothing.err.find("INFO - No valid reads file for this chain type\n"), std::string::npos);
    EXPECT_EQ(nothing.err.find("Using"), std::string::npos);
}

// Only what a successful run publishes: archives and split folders, nothing hidden.
std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Polls kill(pid, 0) every 20 ms for up to 20 s and returns true once it fails, meaning no process
// with that pid can be signalled.
bool process_gone(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return kill(pid, 0) != 0;
}

// Stopped while it archives (pigz waits), the command ends its workers and the archiver and leaves nothing of
// the run; after a SIGKILL the next run removes what the killed one left and completes. A full disk and a
// read-only working folder fail naming the cause, leaving nothing.
TEST_F(ClonefoldRun, StopsFullDisksAndReadOnlyFoldersLeaveNoSplitFolders) {
    const fs::path fakebin = scratch.path / "slowbin";
    fs::create_directories(fakebin);
    const fs::path marks = scratch.path / "marks";
    fs::create_directories(marks);
    // Several archivers run at once: each publishes its marks whole (written aside, then renamed).
    const std::string pid_mark = (marks / "pigz.pid").string(), sleep_mark = (marks / "sleep.pid").string();
    // The fake pigz records its own pid and its sleep child's pid, each written to a ".$$" file
    // and then moved, so a reader never sees a partial file. It then touches "started" and waits
    // on the 30 s sleep.
    writeWholeFile(fakebin / "pigz", "#!/bin/bash\necho $$ > " + pid_mark + ".$$ && mv " + pid_mark + ".$$ " +
                                         pid_mark + "\nsleep 30 & echo $! > " + sleep_mark + ".$$ && mv " + sleep_mark +
                                         ".$$ " + sleep_mark + "\ntouch " + (marks / "started").string() + "\nwait\n");
    fs::permissions(fakebin / "pigz", fs::perms::owner_all);
    const std::string slow_pigz = "PATH=" + fakebin.string() + ":" + std::getenv("PATH");
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal));
        const fs::path dir = run_dir(std::string("stop_") + std::to_string(signal));
        // The mark is removed first, so the wait below only sees an archiver of this run.
        fs::remove(marks / "started");
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0) _exit(126);
            putenv(const_cast<char*>(slow_pigz.c_str()));
            putenv(const_cast<char*>("CORES_ALLOCATED_PER_CWL_PROCESS=2"));
            // Only stderr is silenced; stdout is inherited.
            const int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 2);
            execl(CLONEFOLD_PROGRAM, CLONEFOLD_PROGRAM, "--vdj-valid-reads", tables[0].c_str(), nullptr);
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(marks / "started") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(fs::exists(marks / "started"));
        kill(pid, signal);
        int status = 0;
        waitpid(pid, &status, 0);
        // The status must show the process ended by the same signal, not by a normal exit.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        // Each archiver overwrites the marks, so these pids are those of the last archiver to
        // start; it and its sleep must both be gone.
        for (const char* pid_file : {"pigz.pid", "sleep.pid"})
            EXPECT_TRUE(process_gone(std::stoi(readWholeFile(marks / pid_file)))) << pid_file;
        // SIGKILL cannot be handled, so the staging folder stays. The next run must remove it,
        // succeed, and leave no dot-named entries.
        if (signal == SIGKILL) {
            EXPECT_FALSE(entries_of(dir).empty());  // the staging folder: nothing could remove it
            const ProgramRun again = run_clonefold(dir, {"--vdj-valid-reads", tables[0].string()});
            ASSERT_EQ(again.status, 0) << again.err;
            for (const std::string& name : entries_of(dir)) EXPECT_NE(name[0], '.') << name;
        } else {
            // The keepers of archivers other than the latest remove their partial archives as the command dies.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Cleanup may finish after the process is reaped, so the folder is polled for up to 10
            // s until it is empty.
            while (!entries_of(dir).empty() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(entries_of(dir), std::vector<std::string>{});
        }
    }
    // The remaining checks need mount namespaces.
    if (!small_disk::available()) GTEST_SKIP() << "no mount namespaces here";
    const fs::path full = run_dir("full");
    const fs::path listing = scratch.path / "full.listing";
    // Runs the program in a small filesystem mounted over the folder. The listing left behind must
    // be empty, meaning the failed run left nothing on that disk.
    const ProgramRun on_full =
        runProgramCapturing(small_disk::command(full.string(), 16384, listing.string(),
                                                {"sh", "-c", "cd \"$0\" && exec \"$1\" --vdj-valid-reads \"$2\"",
                                                 full.string(), CLONEFOLD_PROGRAM, tables[0].string()}),
                            scratch.path / "full.out", scratch.path / "full.err");
    EXPECT_EQ(on_full.status, 1) << on_full.err;
    EXPECT_NE(on_full.err.find("No space left on device"), std::string::npos) << on_full.err;
    EXPECT_EQ(readWholeFile(listing), "");
    const fs::path read_only = run_dir("read_only");
    // A private mount namespace puts a read-only tmpfs over the folder. The error must name the
    // folder and the system's reason.
    const ProgramRun refused =
        runProgramCapturing({"unshare", "-m", "--propagation", "private", "--", "sh", "-c",
                             "mount -t tmpfs -o ro tmpfs \"$0\" && cd \"$0\" && exec \"$1\" --vdj-valid-reads \"$2\"",
                             read_only.string(), CLONEFOLD_PROGRAM, tables[0].string()},
                            scratch.path / "ro.out", scratch.path / "ro.err");
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("Cannot write in the working directory " + read_only.string()), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("Read-only file system"), std::string::npos) << refused.err;
}

// A worker that dies holding a task, or reports an error, ends the wait with an error naming it
// and the task; the pool leaves no child behind.
TEST(ClonefoldPool, LostOrFailingWorkerEndsTheWaitAndEveryChildIsReaped) {
    ScratchDirectory scratch;
    // Each worker calls this writer once per task it receives.
    const auto writer = [](const SplitTask& task) { write_split_task(task, "TCR", "S"); };
    const SplitTask task{false, false, 12, "TRB", {{5, "u", "ACGT", "IIII"}, {6, "v", "GGC", "JJJ"}}, 0};
    fs::create_directory("S_Mendix_Reads_Fastq_TCR_0");
    // The FIFO has no reader, so a worker writing the task blocks while holding it, and killing
    // that worker leaves the task undelivered.
    ASSERT_EQ(mkfifo("S_Mendix_Reads_Fastq_TCR_0/S_12_TRB.fastq", 0600), 0);  // opening it blocks

    std::vector<pid_t> pids;
    {
        WorkerPool pool(2, writer);
        pids = pool.pids();
        pool.put(task);
        // Workers are numbered from 1 in the message; signal 9 is SIGKILL.
        kill(pids[0], SIGKILL);
        try {
            pool.join();
            ADD_FAILURE() << "join returned";
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("Worker 1 (pid " + std::to_string(pids[0]) + ") was lost"), std::string::npos) << text;
            EXPECT_NE(text.find("signal 9"), std::string::npos) << text;
            EXPECT_NE(text.find("cell 12, chain TRB, split 0"), std::string::npos) << text;
        }
    }
    {
        // A file in place of split 1's folder makes the worker's write fail, and the failure comes
        // back with the task attached.
        writeWholeFile("S_Mendix_Reads_Fastq_TCR_1", "");
        WorkerPool pool(1, writer);
        pids.push_back(pool.pids()[0]);
        SplitTask blocked = task;
        blocked.curr_split = 1;
        pool.put(blocked);
        try {
            pool.join();
            ADD_FAILURE() << "join returned";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(
                std::string(e.what()).find("cell 12, chain TRB, split 1: Cannot open S_Mendix_Reads_Fastq_TCR_1/"),
                std::string::npos)
                << e.what();
        }
    }
    // Runs after both pools have left scope; ESRCH means each child was reaped.
    for (const pid_t pid : pids) {
        EXPECT_EQ(kill(pid, 0), -1) << pid;  // gone, not a zombie
        EXPECT_EQ(errno, ESRCH);
    }

    WorkerPool pool(3, writer);
    // 38 tasks for 3 workers, more than one each, so tasks queue behind busy workers.
    for (std::uint32_t split = 2; split < 40; ++split) {
        SplitTask many = task;
        many.curr_split = split;
        pool.put(many);
    }
    pool.wait_while_undelivered_above(0);  // the producer's hold-back: returns once all are delivered
    // Closing waits for the work to finish, so the last split's file can be read right after.
    pool.close();
    EXPECT_EQ(readWholeFile("S_Mendix_Reads_Fastq_TCR_39/S_12_TRB.fastq"),
              "@5,12,u,/1\nACGT\n+\nIIII\n@6,12,v,/1\nGGC\n+\nJJJ\n");
}

// The workers end with the producer when it is killed, even one blocked in its task.
TEST(ClonefoldPool, WorkersEndWithAKilledProducer) {
    ScratchDirectory scratch;
    fs::create_directory("S_Mendix_Reads_Fastq_TCR_0");
    ASSERT_EQ(mkfifo("S_Mendix_Reads_Fastq_TCR_0/S_12_TRB.fastq", 0600), 0);  // opening it blocks
    const pid_t producer = fork();
    ASSERT_GE(producer, 0);
    // The producer runs in its own child so it can be killed. It publishes its worker pids with a
    // write-then-rename, so the parent never reads a partial list. Its task blocks on the FIFO, so
    // join never returns.
    if (producer == 0) {
        WorkerPool pool(2, [](const SplitTask& task) { write_split_task(task, "TCR", "S"); });
        std::string pids;
        for (const pid_t pid : pool.pids()) pids += std::to_string(pid) + "\n";
        writeWholeFile("workers.tmp", pids);
        fs::rename("workers.tmp", "workers");
        pool.put(SplitTask{false, false, 12, "TRB", {{5, "u", "ACGT", "IIII"}}, 0});
        pool.join();
        _exit(1);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists("workers") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists("workers"));
    // After the producer is killed, nothing tells the workers to stop, so each must notice on its
    // own; exactly two are expected.
    kill(producer, SIGKILL);
    ASSERT_EQ(waitpid(producer, nullptr, 0), producer);
    std::istringstream workers(readWholeFile("workers"));
    int count = 0;
    for (pid_t pid; workers >> pid; ++count) EXPECT_TRUE(process_gone(pid)) << "worker " << pid << " outlived it";
    EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace clonefold

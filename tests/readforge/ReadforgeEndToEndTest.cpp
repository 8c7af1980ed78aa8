// Readforge end to end on simulated bead reads whose R2 come from a simulated genome, aligned with
// the real STAR (index built once for the suite), and failure paths with fake aligners.
#include <gtest/gtest.h>
#include <htslib/bgzf.h>
#include <sched.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "BeadReadSimulator.h"
#include "FakeTools.h"
#include "FastqFiles.h"
#include "KSeq.h"
#include "ProgramRunner.h"
#include "SmallDisk.h"
#include "StarGenome.h"
#include "TestFiles.h"

namespace {

struct GenomeRead {
    std::string sequence;
    std::string quality;
};

struct Library {
    std::string name;
    std::string r1;
    std::string r2;
    std::set<std::string> truth;  // reads expected to be called and written
    size_t pairs = 0;
};

// A segment made in STAR's place for a genome before a run.
struct PlantedSegment {
    unsigned keyOffset;            // 0: the genome's key, 1: the key of its use counter
    size_t bytes;                  // 0: as large as the genome
    uint64_t recordedGenome;       // what STAR records at byte 8 once a load has finished
    unsigned creatorLivesSeconds;  // how long the process that made it lives on
};

// Makes the segment from a child process, and returns once it exists.
void plantSegment(key_t key, size_t bytes, const PlantedSegment& planted) {
    // The pipe lets the caller block until the segment exists and its recorded genome is written,
    // so the run that follows never races the planting.
    int ready[2];
    if (pipe(ready) != 0) _exit(120);
    const pid_t creator = fork();
    if (creator == 0) {
        close(ready[0]);
        // IPC_EXCL makes the child fail with 121 rather than reuse a segment already at the key; a
        // 0 byte read on the pipe then turns that into 122 in the caller.
        const int id = shmget(key, bytes, IPC_CREAT | IPC_EXCL | 0666);
        void* start = id < 0 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, 0);
        if (start == reinterpret_cast<void*>(-1)) _exit(121);
        // Only segments of at least 16 bytes get the recorded genome at byte 8; a 1-byte segment
        // stays as the kernel zeroed it.
        if (bytes >= 16) std::memcpy(static_cast<char*>(start) + 8, &planted.recordedGenome, sizeof(uint64_t));
        shmdt(start);
        // The byte is written only after the segment is detached, so what the caller sees is the
        // finished planting.
        [[maybe_unused]] const ssize_t told = write(ready[1], "r", 1);
        close(ready[1]);
        // The kernel records this child as the segment's creator, so while it sleeps the segment's
        // maker is a live process; it ends after `creatorLivesSeconds`.
        sleep(planted.creatorLivesSeconds);
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    // A child that exits before writing closes the pipe, read returns 0 and this process ends with
    // 122 instead of running the command with no segment planted.
    if (read(ready[0], &byte, 1) != 1) _exit(122);
    close(ready[0]);
    // With a lifetime of 0 the creator is reaped here, so by the time the command starts the
    // segment's maker is already gone.
    if (planted.creatorLivesSeconds == 0) waitpid(creator, nullptr, 0);
}

struct PrivateIpcRun {
    // Otherwise the exit code, or 128 plus the signal number when the command was killed by a
    // signal, as shells report it.
    int status = -1;  // -1: still running at the bound, and killed
    // Wall time from the fork to the end of the wait, including the time spent planting.
    double seconds = 0;
    // Standard output and standard error together, both sent to one file.
    std::string err;
    std::vector<std::string> segmentsAfter;  // key and size of each segment left in the namespace
};

// Runs `words` in `directory` in a private IPC namespace (no other test's genome is in it), after
// `prepare` ran there; lists the namespace's segments when it ends. Status 77 when no namespace
// could be made.
PrivateIpcRun runInPrivateIpc(const std::vector<std::string>& words, const std::string& directory,
                              const std::function<void()>& prepare, int boundSeconds) {
    // Removing the old list keeps a run that never reaches `ipcs` from reporting the segments of
    // an earlier case.
    std::filesystem::remove(directory + "/segments.after");
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // A group of its own lets `kill(-pid)` at the bound reach everything started here: the
        // shell, Readforge, its aligner and a planting child still asleep.
        setpgid(0, 0);
        if (unshare(CLONE_NEWIPC) != 0) _exit(77);
        // `prepare` runs after `unshare`, so what it plants lives in the new namespace and
        // disappears with it.
        prepare();
        const std::string err = directory + "/private_ipc.stderr";
        const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (chdir(directory.c_str()) != 0 || errFd < 0) _exit(126);
        dup2(errFd, 1);
        dup2(errFd, 2);
        // Under `sh -c` the first word becomes `$0` and the rest `"$@"`; the shell keeps the
        // command's status, lists the namespace's segments with `ipcs -m` before the namespace
        // ends, and exits with that status.
        std::vector<std::string> line = {"sh", "-c",
                                         "\"$0\" \"$@\"; status=$?; ipcs -m > segments.after; exit $status"};
        line.insert(line.end(), words.begin(), words.end());
        std::vector<char*> argv;
        for (std::string& word : line) argv.push_back(word.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    PrivateIpcRun run;
    int status = 0;
    bool ended = true;
    // Polls every 50 ms instead of blocking, so the bound can be checked while the command runs.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - started > std::chrono::seconds(boundSeconds)) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            ended = false;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // When the bound was hit `run.status` keeps its -1, whatever signal the kill produced.
    if (ended) run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.err = readWhole(directory + "/private_ipc.stderr");
    // Each listed segment becomes "key bytes", for example "0x0001e240 4096", the same form the
    // tests build with `keyText`.
    for (const SharedSegment& segment : listedSegments(readWhole(directory + "/segments.after"))) {
        run.segmentsAfter.push_back(segment.key + " " + std::to_string(segment.bytes));
    }
    return run;
}

// Formats a key as `0x` and eight hex digits, as `ipcs -m` prints it; key 123456 gives
// "0x0001e240".
std::string keyText(key_t key) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", static_cast<unsigned>(key));
    return text;
}

// `bgzf_open` reads plain, gzip and BGZF files alike; a file that cannot be opened yields no
// records, and every record is kept in memory.
std::vector<klibpp::KSeq> readFastq(const std::string& path) {
    BGZF* file = bgzf_open(path.c_str(), "r");
    std::vector<klibpp::KSeq> records;
    if (file == nullptr) return records;
    klibpp::KStream stream(file, bgzf_read);
    klibpp::KSeq record;
    while (stream >> record) records.push_back(record);
    bgzf_close(file);
    return records;
}

class ReadforgeEndToEnd : public testing::Test {
protected:
    // Builds, once for the whole suite, a genome of two contigs of 60000 and 40000 bases, its
    // simulated reads and a STAR index; every test shares these through `shared` and
    // `genomeReads`.
    static void SetUpTestSuite() {
        shared = new ScratchFolder("readforge_e2e_shared");
        const ProgramResult genome = runProgram(
            {builtProgram("simulate-genome"), "--out", shared->path.string(), "--seed", "1", "--contigs", "60000,40000",
             "--mito", "0", "--genes-per-contig", "4", "--reads-per-transcript", "30", "--read-length", "75"},
            shared->path.string(), "genome");
        ASSERT_EQ(genome.status, 0) << genome.err;
        // These reads are the pool from which each library takes its R2 sequences and qualities.
        for (const klibpp::KSeq& read : readFastq(*shared / "reads.fastq")) {
            genomeReads.push_back({read.seq, read.qual});
        }
        ASSERT_GT(genomeReads.size(), 100u);
        std::filesystem::create_directories(*shared / "idx");
        // `--genomeSAindexNbases 7` keeps the index small enough for a 100 kb genome.
        const ProgramResult index = runProgram({"STAR", "--runMode", "genomeGenerate", "--genomeDir", *shared / "idx",
                                                "--genomeFastaFiles", *shared / "genome.fa", "--genomeSAindexNbases",
                                                "7", "--runThreadN", "2", "--outFileNamePrefix", *shared / "index_"},
                                               shared->path.string(), "index");
        ASSERT_EQ(index.status, 0) << index.out << index.err;
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }

    // One library of simulated bead reads: R1 the cell-label read (for ATAC a genomic read with the
    // index read in its comment), R2 a read of the genome.
    Library makeLibrary(const std::string& name, const std::string& edition, unsigned seed, bool atac = false,
                        size_t cells = 12) {
        // Substitution and indel rates of 0 keep every read meant to be called callable, while a
        // junk fraction of 0.1 adds pairs that must not reach the output.
        simulate::CohortOptions options;
        options.edition = edition;
        options.cells = cells;
        options.minReadsPerCell = 6;
        options.maxReadsPerCell = 12;
        options.substitutionRate = 0;
        options.indelRate = 0;
        options.junkFraction = 0.1;
        options.atac = atac;
        options.reverseIndex = atac;
        options.seed = seed;
        options.namePrefix = name + "_";
        Library library;
        library.name = name;
        std::string r1, r2;
        // The starting read depends on the seed and wraps around the pool, so libraries of
        // different seeds take different mates; seed 2 starts at read 14.
        size_t next = seed * 7;
        for (const simulate::SimulatedRead& read : simulate::simulateCohort(options)) {
            const GenomeRead& mate = genomeReads[next++ % genomeReads.size()];
            // An ATAC pair takes two genome reads, one for R2 and one for R1, and carries the
            // index read and its quality in R1's comment, joined by '|'.
            if (atac) {
                const GenomeRead& first = genomeReads[next++ % genomeReads.size()];
                r1 += "@" + read.name + " " + read.index + "|" + read.indexQuality + "\n" + first.sequence + "\n+\n" +
                      first.quality + "\n";
            } else {
                r1 += "@" + read.name + " 1:N:0:1\n" + read.r1 + "\n+\n" + read.r1Quality + "\n";
            }
            r2 += "@" + read.name + " 2:N:0:1\n" + mate.sequence + "\n+\n" + mate.quality + "\n";
            // Only pairs the simulator expects to be called go into the truth; `pairs` counts
            // every pair, junk included.
            if (read.expected == simulate::Expected::CALL) library.truth.insert(read.name);
            library.pairs++;
        }
        library.r1 = work / (name + "_R1.fastq.gz");
        library.r2 = work / (name + "_R2.fastq.gz");
        // R1 is written as gzip and R2 as BGZF, so each run reads both kinds of compression.
        writeCompressed(library.r1, r1, Compression::Gzip);
        writeCompressed(library.r2, r2, Compression::Bgzf);
        return library;
    }

    // The program runs in the test's own folder, so every output lands in `work`; `tag` names the
    // captured output of this run.
    ProgramResult readforge(std::vector<std::string> arguments, const std::string& tag = "readforge") {
        arguments.insert(arguments.begin(), builtProgram("Readforge"));
        return runProgram(arguments, work.path.string(), tag);
    }

    // Libraries are joined by commas in the same order in all three lists, with run name "R", so
    // aligned outputs are named `R_<library>_...`.
    std::vector<std::string> alignedArguments(const std::vector<Library>& libraries) {
        std::string r1s, r2s, names;
        for (const Library& library : libraries) {
            r1s += (r1s.empty() ? "" : ",") + library.r1;
            r2s += (r2s.empty() ? "" : ",") + library.r2;
            names += (names.empty() ? "" : ",") + library.name;
        }
        return {"--r1-fastqs",   r1s,          "--r2-fastqs", r2s,      "--library", names,       "--index",
                *shared / "idx", "--run-name", "R",           "--seed", "1",         "--threads", "8"};
    }

    // Finds the library's block first and then the key after it, and returns the raw JSON text
    // between ": " and the next comma or line end; for `"Total number of reads": 96,` that is
    // "96".
    std::string metric(const std::string& library, const std::string& key) {
        const std::string json = readWhole(work / "ReadQualityMetrics.json");
        const size_t block = json.find("\"" + library + "\":");
        const size_t at = json.find("\"" + key + "\": ", block);
        EXPECT_NE(at, std::string::npos) << key;
        // The 4 skipped characters are the key's closing quote, the colon and the space after it,
        // plus its opening quote.
        return json.substr(at + key.size() + 4, json.find_first_of(",\n", at + key.size() + 4) - at - key.size() - 4);
    }

    // Names of the primary records of a BAM, up to the annotation.
    std::set<std::string> primaryNames(const std::string& bam) {
        // `-F 0x900` drops secondary (0x100) and supplementary (0x800) records, leaving one record
        // per aligned read.
        const ProgramResult view = runProgram({"samtools", "view", "-F", "0x900", bam}, work.path.string(), "view");
        EXPECT_EQ(view.status, 0) << view.err;
        std::set<std::string> names;
        std::istringstream lines(view.out);
        std::string line;
        size_t records = 0;
        while (std::getline(lines, line)) {
            // Cutting at the first ';' leaves the read name without the annotation appended to it.
            names.insert(line.substr(0, line.find(';')));
            records++;
        }
        // Equal counts show that no read name has two primary records.
        EXPECT_EQ(records, names.size());
        return names;
    }

    // Both are set in `SetUpTestSuite` and outlive every test; `shared` is deleted, with its
    // folder, only at the end of the suite.
    static inline ScratchFolder* shared = nullptr;
    static inline std::vector<GenomeRead> genomeReads;
    // Each test gets a fresh folder named after the test, so outputs of one test never meet
    // another's.
    ScratchFolder work{"readforge_e2e_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name())};
};

TEST_F(ReadforgeEndToEnd, TwoV1LibrariesAlignedWithStar) {
    const std::vector<Library> libraries = {makeLibrary("LibA", "V1", 1), makeLibrary("LibB", "V1", 2)};
    const ProgramResult run = readforge(alignedArguments(libraries));
    ASSERT_EQ(run.status, 0) << run.err;
    for (const Library& library : libraries) {
        const std::string bam = work / ("R_" + library.name + "_Aligned.out.bam");
        EXPECT_EQ(runProgram({"samtools", "quickcheck", bam}, work.path.string(), "quickcheck").status, 0);
        const std::set<std::string> names = primaryNames(bam);
        EXPECT_EQ(std::to_string(names.size()), metric(library.name, "Number passing reads"));
        EXPECT_EQ(metric(library.name, "Total number of reads"), std::to_string(library.pairs));
        EXPECT_EQ(names, library.truth);
    }
    // Neither the pipe to the aligner nor the intermediate file of the third pass may be left
    // behind once the run ends.
    EXPECT_FALSE(std::filesystem::exists(work / "annotated_r2.fastq"));
    EXPECT_FALSE(std::filesystem::exists(work / "LibA_Pass3_Intermediate.fastq.gz"));
    // Zero segments for the index means the run released the genome it loaded into shared memory.
    EXPECT_EQ(genomeSegments(*shared / "idx"), 0u) << "the genome stayed in shared memory";
    EXPECT_NE(run.err.find("\"Combined_stats\":"), std::string::npos);
}

// STAR keys a genome in shared memory by its index folder's inode and keeps a 1-byte use counter at
// the next key; it waits up to 100 minutes on a segment at the genome's key that has not finished
// loading. A segment there that never will ends the run within seconds, and the message names the
// key and how to remove it; one still being loaded by a live process is waited for. Each run is in
// a private IPC namespace and leaves nothing there but what was planted.
TEST_F(ReadforgeEndToEnd, SegmentInTheGenomesPlaceEndsTheLoadNamingTheKey) {
    // `message` is text the run's error output must contain, and its failure must leave the
    // planted segment untouched.
    struct Case {
        std::string name;
        PlantedSegment planted;
        std::string message;  // empty: the run succeeds
    };
    const std::vector<Case> cases = {
        {"a 1-byte segment at the genome's key", {0, 1, 0, 0}, "too small for this genome"},
        {"a genome whose load was killed", {0, 0, 0, 0}, "whose loading process"},
        {"a genome of another index", {0, 0, 4096, 0}, "the genome of another index"},
        {"a load by a live process that stops half-way", {0, 0, 0, 4}, "ended before it finished"},
        {"another genome at the counter's key", {1, 0, 0, 0}, "where STAR keeps the genome's use counter"},
        {"a counter left at the counter's key", {1, 1, 0, 0}, ""},
    };
    const std::filesystem::path index = *shared / "idx";
    struct stat folder {};
    ASSERT_EQ(stat(index.c_str(), &folder), 0);
    // The genome's key is the index folder's inode, as the comment above describes; the counter
    // key is that value plus 1.
    const key_t genomeKey = static_cast<key_t>(folder.st_ino);
    // A planted genome gets this size, 4096 bytes plus the index's Genome, SA and SAindex files,
    // whenever a case gives 0 bytes.
    size_t genomeBytes = 4096;
    for (const char* file : {"Genome", "SA", "SAindex"}) genomeBytes += std::filesystem::file_size(index / file);
    const Library library = makeLibrary("LibK", "V1", 5);
    std::vector<std::string> words = alignedArguments({library});
    words.insert(words.begin(), builtProgram("Readforge"));
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The offset is added in unsigned arithmetic, so a key near the top of the range wraps
        // instead of overflowing a signed value.
        const key_t key = static_cast<key_t>(static_cast<unsigned>(genomeKey) + test.planted.keyOffset);
        const size_t bytes = test.planted.bytes == 0 ? genomeBytes : test.planted.bytes;
        const PrivateIpcRun run = runInPrivateIpc(
            words, work.path.string(), [&]() { plantSegment(key, bytes, test.planted); }, 30);
        // Without a namespace nothing can run, so the test is skipped at the first case rather
        // than touching the host's segments.
        if (run.status == 77) {
            GTEST_SKIP() << "no private IPC namespace here (needs root)";
        }
        if (test.message.empty()) {
            EXPECT_EQ(run.status, 0) << run.err;
            // On success even the planted counter is gone, so the namespace ends with no segments
            // at all.
            EXPECT_EQ(run.segmentsAfter, std::vector<std::string>{}) << "a segment was left";
            continue;
        }
        EXPECT_EQ(run.status, 1) << "still loading after 30 s (-1):\n" << run.err;
        EXPECT_NE(run.err.find(test.message), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(index.string()), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("key " + keyText(key)), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("`ipcrm -M " + keyText(key) + "`"), std::string::npos) << run.err;
        // Exactly the planted key and size remain: the run neither removed the segment it did not
        // make nor left one of its own.
        EXPECT_EQ(run.segmentsAfter, std::vector<std::string>{keyText(key) + " " + std::to_string(bytes)})
            << "only the planted segment stays";
        if (test.planted.creatorLivesSeconds > 0) {
            // Half a second of slack for timing; with a creator living 4 s the run must last at
            // least 3.5 s.
            EXPECT_GE(run.seconds, test.planted.creatorLivesSeconds - 0.5) << "gave up on a live load";
        }
    }
}

// This run's own load ended half-way (STAR killed while it loads, its dispatcher a moment slower to
// end than the watch of the key): the segment it made is this run's, so the run fails and removes it
// rather than leave it for the user to clear. Run in a private IPC namespace.
TEST_F(ReadforgeEndToEnd, OwnLoadEndedHalfWayIsRemoved) {
    const std::filesystem::path index = *shared / "idx";
    struct stat folder {};
    ASSERT_EQ(stat(index.c_str(), &folder), 0);
    size_t genomeBytes = 4096;
    for (const char* file : {"Genome", "SA", "SAindex"}) genomeBytes += std::filesystem::file_size(index / file);
    // The fake STAR sits first on PATH for this run only.
    FakeToolPath tools(work);
    // The stand-in's load makes the genome's segment as STAR does, and its maker ends before it is filled.
    tools.add("STAR",
              "case \"$*\" in *'--genomeLoad LoadAndExit'*)\n"
              "  python3 -c 'import ctypes, sys; libc = ctypes.CDLL(None); "
              "libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]; "
              "sys.exit(libc.shmget(int(sys.argv[1]), int(sys.argv[2]), 0o3666) < 0)' " +
                  std::to_string(static_cast<int>(static_cast<key_t>(folder.st_ino))) + " " +
                  std::to_string(genomeBytes) +
                  " || exit 3\n"
                  "  sleep 1; exit 137;;\n"
                  "esac\n"
                  "PATH=\"${PATH#*:}\" exec STAR \"$@\"");
    // The library goes through the same arguments as the real runs; only the load step differs.
    std::vector<std::string> words = alignedArguments({makeLibrary("LibH", "V1", 5)});
    words.insert(words.begin(), builtProgram("Readforge"));
    // Nothing is planted, so any segment left at the end can only come from the run's own load.
    const PrivateIpcRun run = runInPrivateIpc(
        words, work.path.string(), []() {}, 30);
    if (run.status == 77) GTEST_SKIP() << "no private IPC namespace here (needs root)";
    EXPECT_EQ(run.status, 1) << run.err;
    // No `ipcrm` advice may appear, since the segment is the run's own to remove.
    EXPECT_EQ(run.err.find("ipcrm"), std::string::npos) << "the user is told to clear the run's own segment:\n"
                                                        << run.err;
    EXPECT_EQ(run.segmentsAfter, std::vector<std::string>{}) << "a segment of the run's own load stayed\n" << run.err;
}

// The SAM is written under a `.tmp` name and renamed only when the run succeeds.
TEST_F(ReadforgeEndToEnd, UncompressedAlignmentIsWrittenAsSamAndRenamedAtTheEnd) {
    const Library library = makeLibrary("LibU", "V1", 4);
    std::vector<std::string> arguments = alignedArguments({library});
    arguments.push_back("--disable-alignment-compression");
    const ProgramResult run = readforge(arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string sam = work / "R_LibU_Aligned.out.sam";
    EXPECT_EQ(primaryNames(sam), library.truth);
    EXPECT_FALSE(std::filesystem::exists(sam + ".tmp"));
}

// Two extra FASTA files must show up as references in the BAM header without changing which reads
// are called.
TEST_F(ReadforgeEndToEnd, ExtraSequencesJoinTheGenome) {
    const Library library = makeLibrary("LibX", "V1", 3);
    const std::string extraA = work.file("extraA.fa", ">extraA\n" + std::string(300, 'A') + "CGT\n");
    const std::string extraB = work.file("extraB.fa", ">extraB\nACGTTGCAACGTTGCAAGGTTCCAAGTC\n");
    std::vector<std::string> arguments = alignedArguments({library});
    arguments.insert(arguments.end(), {"--extra-seqs", extraA + "," + extraB});
    const ProgramResult run = readforge(arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string bam = work / "R_LibX_Aligned.out.bam";
    const ProgramResult header = runProgram({"samtools", "view", "-H", bam}, work.path.string(), "header");
    EXPECT_NE(header.out.find("SN:extraA"), std::string::npos);
    EXPECT_NE(header.out.find("SN:extraB"), std::string::npos);
    EXPECT_EQ(primaryNames(bam), library.truth);
}

// With alignment disabled, R1 and R2 come out as two annotated FASTQ files whose records pair up
// in order.
TEST_F(ReadforgeEndToEnd, NovaWithoutAlignmentWritesPairedFiles) {
    const Library library = makeLibrary("LibN", "Nova", 4);
    const ProgramResult run =
        readforge({"--r1-fastqs", library.r1, "--r2-fastqs", library.r2, "--library", "LibN", "--bead-versions", "Nova",
                   "--disable-alignment", "--write-paired-end", "--threads", "8", "--seed", "1"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto r1 = readFastq(work / "LibN_R1.annotated.fastq.gz");
    const auto r2 = readFastq(work / "LibN_R2.annotated.fastq.gz");
    ASSERT_EQ(r1.size(), r2.size());
    std::set<std::string> names;
    for (size_t i = 0; i < r1.size(); ++i) {
        // Whole names are compared, annotation included, so each pair carries the same annotation
        // in both files.
        EXPECT_EQ(r1[i].name, r2[i].name);
        names.insert(r2[i].name.substr(0, r2[i].name.find(';')));
    }
    // The number of records written must equal the library's count of passing reads.
    EXPECT_EQ(std::to_string(r2.size()), metric("LibN", "Number passing reads"));
    EXPECT_EQ(names, library.truth);
}

// A line of `text` that holds both parts.
bool hasLineWith(const std::string& text, const std::string& first, const std::string& second) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(first) != std::string::npos && line.find(second) != std::string::npos) return true;
    }
    return false;
}

// A full disk fails the run with the file and the cause, and leaves no output behind. Each size
// lets a different writer fill the disk: the annotated reads, the filtered-read table, the BAM of
// the alignment (its SAM goes through the same writer), and the metrics of six libraries whose
// reads go to standard output (the metrics take two pages, the reads none).
TEST_F(ReadforgeEndToEnd, FullDiskFailsNamingTheFileAndTheCause) {
    // The cases need a private file system of a chosen size, which some machines do not allow.
    if (!small_disk::available()) GTEST_SKIP() << "this machine does not allow a private small file system";
    // 250 cells give enough reads to fill the larger disks before the run ends.
    const Library library = makeLibrary("LibD", "V1", 6, false, 250);
    const std::vector<std::string> libraryD = {"--r1-fastqs", library.r1,  "--r2-fastqs",
                                               library.r2,    "--library", "LibD"};
    const Library small = makeLibrary("LibJ", "V1", 7);
    // The same small pair of files is named six times as libraries J1 to J6, so only the metrics
    // grow with the number of libraries.
    std::vector<std::string> sixLibraries = {"--r1-fastqs", small.r1, "--r2-fastqs", small.r2, "--library", "J1"};
    for (int k = 2; k <= 6; ++k) {
        sixLibraries[1] += "," + small.r1;
        sixLibraries[3] += "," + small.r2;
        sixLibraries[5] += ",J" + std::to_string(k);
    }
    const std::vector<std::string> aligned = {"--index", *shared / "idx", "--run-name", "R"};
    struct Case {
        size_t bytes;
        std::vector<std::string> inputs;
        std::vector<std::string> options;
        std::string fullFile;
    };
    const std::vector<Case> cases = {
        {4096, libraryD, {"--disable-alignment"}, "LibD_R2.annotated.fastq.gz.tmp"},
        {16384,
         libraryD,
         {"--disable-alignment", "--write-paired-end", "--write-filtered-read-pairs"},
         "LibD_R1.annotated.fastq.gz.tmp"},
        {65536, libraryD, aligned, "R_LibD_Aligned.out.bam.tmp"},
        {4096, sixLibraries, {"--disable-alignment", "--write-stdout"}, "ReadQualityMetrics.json.tmp"},
    };
    // Every output a run could make, under its final name and its `.tmp` name, plus STAR's
    // temporary folder; none of them may be left on the full disk.
    std::set<std::string> outputs;
    for (const std::string name : {"LibD_R1.annotated.fastq.gz", "LibD_R2.annotated.fastq.gz",
                                   "LibD.failedReads.csv.gz", "ReadQualityMetrics.json", "R_LibD_Aligned.out.bam",
                                   "R_LibD_Aligned.out.sam", "LibD_Pass3_Intermediate.fastq.gz"}) {
        outputs.insert(name);
        outputs.insert(name + ".tmp");
    }
    outputs.insert("R_LibD__STARtmp");
    const std::string disk = work / "disk";
    std::filesystem::create_directories(disk);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fullFile);
        // `env -C` runs Readforge inside the small disk, so everything it writes goes to that
        // disk.
        std::vector<std::string> command = {"env", "-C", disk, builtProgram("Readforge"), "--threads", "8"};
        command.insert(command.end(), c.inputs.begin(), c.inputs.end());
        command.insert(command.end(), c.options.begin(), c.options.end());
        // The size of each case decides which writer is the first to hit the full disk, and that
        // writer's `.tmp` file must be named in the error.
        const ProgramResult run =
            runProgram(small_disk::command(disk, c.bytes, work / "listing", command), work.path.string(), "disk");
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(hasLineWith(run.err, c.fullFile, ": No space left on device")) << run.err;
        std::istringstream listing(readWhole(work / "listing"));
        // Each line of the listing is a name left on the disk after the run; none may be an output
        // or its `.tmp`.
        for (std::string name; std::getline(listing, name);) EXPECT_EQ(outputs.count(name), 0u) << name;
    }
}

TEST_F(ReadforgeEndToEnd, AtacRunCarriesCellTags) {
    // The index read is cut to 50 bases, so ATAC runs use the shorter Nova read structure.
    const Library library = makeLibrary("LibT", "Nova", 5, true);
    // An ATAC run writes the cell tags into the R2 comment instead of the read name.
    const ProgramResult run = readforge({"--r1-fastqs", library.r1, "--r2-fastqs", library.r2, "--library", "LibT",
                                         "--assay", "ATAC", "--bead-versions", "Nova", "--disable-alignment",
                                         "--write-paired-end", "--threads", "8", "--seed", "1"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto r2 = readFastq(work / "LibT_R2.annotated.fastq.gz");
    ASSERT_FALSE(r2.empty()) << run.err;
    std::set<std::string> names;
    for (const klibpp::KSeq& record : r2) {
        // The comment must start with the cell tag and also carry an MR tag after a tab.
        EXPECT_EQ(record.comment.rfind("CB:Z:", 0), 0u) << record.comment;
        EXPECT_NE(record.comment.find("\tMR:Z:"), std::string::npos) << record.comment;
        // ATAC names carry no annotation, so they are compared with the truth as they stand.
        names.insert(record.name);
    }
    EXPECT_EQ(names, library.truth);
    // The overlapping-reads metric must not appear in the metrics of an ATAC run.
    EXPECT_EQ(readWhole(work / "ReadQualityMetrics.json").find("Overlapping reads"), std::string::npos);
}

TEST_F(ReadforgeEndToEnd, DamagedInputsEndWithTheReaderMessage) {
    struct Case {
        std::string r1;
        std::string r2;
        std::string message;
    };
    // The last record has 8 bases but only 3 quality characters, so the reader meets a truncated
    // quality string.
    const std::string cutR1 = work.file("cut_R1.fastq", fastqText("R1", 0, 50, 70) + "@x 1\nACGTACGT\n+\nIII\n");
    const std::string cutR2 = work.file("cut_R2.fastq", fastqText("R2", 0, 51, 80));
    const std::string badR1 = work / "bad_R1.fastq.gz";
    const std::string badR2 = work / "bad_R2.fastq.gz";
    writeCompressed(badR1, fastqText("R1", 0, 20000, 70), Compression::Gzip);
    writeCompressed(badR2, fastqText("R2", 0, 20000, 80), Compression::Gzip);
    {
        // Overwriting 64 bytes in the middle of the gzip file damages the compressed data without
        // shortening it.
        std::fstream file(badR1, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(std::filesystem::file_size(badR1) / 2));
        file << std::string(64, '\x5a');
    }
    // Lanes whose gzip stream ends mid-way, one of a few records and one of many.
    std::vector<std::string> cut;
    for (const size_t records : {3, 20000}) {
        const std::string r1 = work / ("cut" + std::to_string(records) + "_R1.fastq.gz");
        const std::string r2 = work / ("cut" + std::to_string(records) + "_R2.fastq.gz");
        writeCompressed(r1, fastqText("R1", 0, records, 70), Compression::Gzip);
        writeCompressed(r2, fastqText("R2", 0, records, 80), Compression::Gzip);
        // Only R2 is cut, to half its size, so the error must name the R2 file.
        std::filesystem::resize_file(r2, std::filesystem::file_size(r2) / 2);
        cut.push_back(r1);
        cut.push_back(r2);
    }
    const std::string& cutSmallR1 = cut[0];
    const std::string& cutSmallR2 = cut[1];
    const std::string& cutLargeR1 = cut[2];
    const std::string& cutLargeR2 = cut[3];
    const std::string r1Of30 = work.file("r1of30_R1.fastq", fastqText("R1", 0, 30, 70));
    const std::string r2Of30 = work.file("r2of30_R2.fastq", fastqText("R2", 0, 30, 80));
    const std::string r2Of29 = work.file("r2of29_R2.fastq", fastqText("R2", 0, 29, 80));
    std::string headerWithoutAt = fastqText("R2", 0, 30, 80);
    headerWithoutAt.erase(headerWithoutAt.find("@R210 "), 1);
    const std::string noAt = work.file("noat_R2.fastq", headerWithoutAt);
    std::string plusReplaced = fastqText("R1", 0, 30, 70);
    plusReplaced.replace(plusReplaced.find("\n+\n", plusReplaced.find("@R13 ")), 3, "\nquality\n");
    const std::string noPlus = work.file("noplus_R1.fastq", plusReplaced);
    const std::string gtf = work.file("genes.gtf", "chr1\tsim\texon\t1\t100\t.\t+\t.\tgene_id \"g1\";\n");
    const std::string empty = work.file("empty_R1.fastq", "");
    const std::string empty2 = work.file("empty_R2.fastq", "");
    for (const Case& c : std::vector<Case>{
             {cutR1, cutR2, "Error reading from the FASTA/Q stream, encountered a truncated quality string.\n"},
             {badR1, badR2,
              "Error reading from the FASTA/Q stream.\n" + badR1 +
                  ": the compressed data is damaged or cut short\nPlease ensure the input fastqs are compressed "
                  "correctly using: gzip --test"},
             {cutSmallR1, cutSmallR2,
              "Error reading from the FASTA/Q stream.\n" + cutSmallR2 +
                  ": the compressed data is damaged or cut short\n"},
             {cutLargeR1, cutLargeR2,
              "Error reading from the FASTA/Q stream.\n" + cutLargeR2 +
                  ": the compressed data is damaged or cut short\n"},
             {r1Of30, noAt, noAt + ": record 11 (line 41): a line that does not start with '@'"},
             {noPlus, r2Of30, noPlus + ": record 4 (line 13): no '+' line after the sequence"},
             {r1Of30, r2Of29, "end apart: " + r1Of30 + " has 30 records, " + r2Of29 + " has 29"},
             {gtf, r2Of30, gtf + ": record 1 (line 1): a line that does not start with '@'"},
             {empty, empty2, "No FASTQ record was read from the files of library LibD: " + empty + ", " + empty2}}) {
        // Every case runs in the same folder, so the checks below also catch outputs left behind
        // by an earlier case.
        const ProgramResult run = readforge(
            {"--r1-fastqs", c.r1, "--r2-fastqs", c.r2, "--library", "LibD", "--disable-alignment", "--threads", "8"});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("An error was detected in the reads pairs."), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // A failed read must leave neither the metrics nor the annotated reads, under either their
        // final or their `.tmp` name.
        EXPECT_FALSE(std::filesystem::exists(work / "ReadQualityMetrics.json"));
        EXPECT_FALSE(std::filesystem::exists(work / "LibD_R2.annotated.fastq.gz"));
        EXPECT_FALSE(std::filesystem::exists(work / "LibD_R2.annotated.fastq.gz.tmp"));
    }
}

// ----- failure paths with fake tools -----

class ReadforgeFailures : public ReadforgeEndToEnd {
protected:
    // Runs before each test and puts a fake STAR on PATH; a test replaces it through
    // `fakeAligner`.
    void SetUp() override {
        // The fake STAR answers the genome load and removal, and otherwise runs the given body.
        tools.add("STAR", "case \"$*\" in *LoadAndExit*|*Remove*) exit 0;; esac\n" + std::string(FAKE_STAR_READ_FILE));
    }
    // Loading and removing the genome succeed at once, so a test's body decides only how the
    // alignment itself behaves.
    void fakeAligner(const std::string& body, const std::string& program = "STAR") {
        tools.add(program, "case \"$*\" in *LoadAndExit*|*Remove*) exit 0;; esac\n" + std::string(FAKE_STAR_READ_FILE) +
                               "\n" + body);
    }
    // `--index` is pointed at a folder of this test instead of the suite's index, since only fake
    // aligners run here.
    ProgramResult alignedRun(size_t cells = 12) {
        const Library library = makeLibrary("LibF", "V1", 7, false, cells);
        std::vector<std::string> arguments = alignedArguments({library});
        arguments[std::find(arguments.begin(), arguments.end(), "--index") - arguments.begin() + 1] = work / "idx";
        return readforge(arguments);
    }
    // Declared after `work` in the base class, so the folder already exists when the fake tools
    // are written into it.
    FakeToolPath tools{work};
};

TEST_F(ReadforgeFailures, AlignerExitsAtOnce) {
    // STAR fails before reading any read; the run must fail and still remove the pipe.
    fakeAligner("echo 'cannot start' >&2; exit 1");
    EXPECT_NE(alignedRun().status, 0);
    EXPECT_FALSE(std::filesystem::exists(work / "annotated_r2.fastq"));
}

TEST_F(ReadforgeFailures, AlignerStopsReadingWhileThePipeIsFull) {
    // The fake STAR reads the first 8 lines (two records) and exits, while 600 cells give more
    // reads than the pipe holds, so the run must fail instead of hanging on a full pipe.
    fakeAligner("head -n 8 \"$in\" >/dev/null; exit 0");
    const ProgramResult run = alignedRun(600);
    EXPECT_NE(run.status, 0);
    EXPECT_FALSE(std::filesystem::exists(work / "annotated_r2.fastq"));
}

TEST_F(ReadforgeFailures, AlignerEndsCleanlyWithoutOpeningThePipe) {
    // The fake samtools accepts anything, so STAR leaving without reading the pipe is the only
    // fault, and the error must say so.
    fakeAligner("exit 0");
    tools.add("samtools", "cat >/dev/null; exit 0");
    const ProgramResult run = alignedRun();
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("STAR exited early."), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(work / "annotated_r2.fastq"));
}

TEST_F(ReadforgeFailures, BamWriterFails) {
    // STAR succeeds but the BAM writer exits with 3, and the run must fail.
    fakeAligner("cat \"$in\" >/dev/null; echo '@HD'; exit 0");
    tools.add("samtools", "cat >/dev/null; exit 3");
    const ProgramResult run = alignedRun();
    EXPECT_NE(run.status, 0);
    EXPECT_FALSE(std::filesystem::exists(work / "annotated_r2.fastq"));
}

TEST_F(ReadforgeFailures, UncompressedAlignmentKeepsItsFinalNameOnlyOnSuccess) {
    // The failing run comes first, so a SAM left by it would still be there for the check of the
    // second run.
    for (const int status : {1, 0}) {
        fakeAligner("cat \"$in\" >/dev/null; printf '@HD\\tVN:1.4\\n'; exit " + std::to_string(status));
        const Library library = makeLibrary("LibF", "V1", 7);
        std::vector<std::string> arguments = alignedArguments({library});
        arguments[std::find(arguments.begin(), arguments.end(), "--index") - arguments.begin() + 1] = work / "idx";
        arguments.push_back("--disable-alignment-compression");
        const ProgramResult run = readforge(arguments);
        EXPECT_EQ(run.status == 0, status == 0) << run.err;
        const std::string sam = work / "R_LibF_Aligned.out.sam";
        // On success the SAM holds exactly what the aligner printed; on failure no SAM exists.
        EXPECT_EQ(std::filesystem::exists(sam) ? readWhole(sam) : "", status == 0 ? "@HD\tVN:1.4\n" : "") << status;
        EXPECT_FALSE(std::filesystem::exists(sam + ".tmp"));
    }
}

// STAR refuses reads beyond 650 bases: a failed alignment of such reads points at the long-read aligner,
// and only then.
TEST_F(ReadforgeFailures, FailedAlignmentOfLongReadsPointsAtTheLongReadAligner) {
    const std::string failing =
        "cat \"$in\" >/dev/null; echo 'EXITING because of FATAL ERROR in reads input' >&2; exit 1";
    fakeAligner(failing);
    fakeAligner(failing, "STARlong");
    struct Case {
        size_t r2Length;
        bool longReadAligner;
        bool hint;
    };
    // 75 bases fail without a hint; 651, one over STAR's limit, fails with the hint; 700 with
    // `--use-star-long` fails through STARlong without it.
    const Case cases[] = {{75, false, false}, {651, false, true}, {700, true, false}};
    for (const Case& c : cases) {
        const Library library = makeLibrary("LibL", "V1", 7);
        std::string r2;
        for (const klibpp::KSeq& read : readFastq(library.r2)) {
            std::string sequence, quality;
            while (sequence.size() < c.r2Length) sequence += read.seq, quality += read.qual;
            r2 += "@" + read.name + " " + read.comment + "\n" + sequence.substr(0, c.r2Length) + "\n+\n" +
                  quality.substr(0, c.r2Length) + "\n";
        }
        writeCompressed(library.r2, r2, Compression::Bgzf);
        std::vector<std::string> arguments = alignedArguments({library});
        arguments[std::find(arguments.begin(), arguments.end(), "--index") - arguments.begin() + 1] = work / "idx";
        if (c.longReadAligner) arguments.push_back("--use-star-long");
        const ProgramResult run = readforge(arguments);
        EXPECT_NE(run.status, 0) << c.r2Length;
        const bool hinted = run.err.find("R2 reads of up to " + std::to_string(c.r2Length) +
                                         " bases were sent to STAR, which accepts reads of at most 650 bases: run "
                                         "again with --use-star-long") != std::string::npos;
        EXPECT_EQ(hinted, c.hint) << c.r2Length << "\n" << run.err;
    }
}

TEST_F(ReadforgeFailures, LeftoverRegularFileAtThePipePathIsRefused) {
    fakeAligner("cat \"$in\" >/dev/null; echo '@HD'; exit 0");
    // A regular file where the pipe would be made must stop the run and keep its content
    // unchanged.
    const std::string leftover = work.file("annotated_r2.fastq", "keep me\n");
    const ProgramResult run = alignedRun();
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(readWhole(leftover), "keep me\n");
}

}  // namespace

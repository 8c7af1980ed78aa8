// The step's driver against a stand-in Readforge on PATH: STARlong choice, log archive, run names, and the
// ATAC road through the pipes, with a failing library and a SIGTERM in the middle of the stream.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "BeadReadSimulator.h"
#include "ForgedriverTestSupport.h"
#include "SimulateRun.h"
#include "SmallDisk.h"

namespace {

using fdtest::run;
using Strings = std::vector<std::string>;

// Writes its arguments one per line to readforge_args.txt, then picks the R1 and R2 paths and the
// library (before the first comma) from them. FAKE_NO_LOG skips the log, and FAKE_READFORGE_STATUS
// exits at once with that status. FAKE_READFORGE_HOLD opens both pipes, so the writers feeding
// them are not left waiting on an open. The pid is then published by rename, so a reader never
// sees a partial file, and the script sleeps under that same pid through exec.
const char* FAKE_READFORGE = R"(#!/bin/bash
printf '%s\n' "$@" > readforge_args.txt
r1=; r2=; lib=
while [ $# -gt 0 ]; do
  case "$1" in
    --r1-fastqs) r1=$2; shift;;
    --r2-fastqs) r2=$2; shift;;
    --library) lib=${2%%,*}; shift;;
  esac
  shift
done
[ -n "$FAKE_NO_LOG" ] || echo "stand-in" > readforge.log.txt
[ -n "$FAKE_READFORGE_STATUS" ] && exit "$FAKE_READFORGE_STATUS"
if [ -n "$FAKE_READFORGE_HOLD" ]; then
  [ -n "$r1" ] && exec 3<"$r1" 4<"$r2"
  echo $$ > readforge.pid.tmp && mv readforge.pid.tmp readforge.pid
  exec sleep 60
fi
[ -z "$r1" ] && exit 0
cat "$r1" > "$lib.seen_R1.fastq" & cat "$r2" > "$lib.seen_R2.fastq"; wait
n=$(( $(wc -l < "$lib.seen_R1.fastq") / 4 ))
[ -n "$FAKE_PASSING" ] && n=$FAKE_PASSING
awk 'NR % 4 == 1 { sub(/ .*/, "\tCB:Z:1") } 1' "$lib.seen_R1.fastq" | bgzip -c > "${lib}_R1.annotated.fastq.gz"
bgzip -c "$lib.seen_R2.fastq" > "${lib}_R2.annotated.fastq.gz"
section="{\"Total number of reads\": $n, \"Total number of bases in filtered R1 reads\": 10, \"Total number of Q30 bases in filtered R1 reads\": 5, \"Total number of bases in filtered R2 reads\": 10, \"Total number of Q30 bases in filtered R2 reads\": 5, \"Number passing reads\": $n}"
echo "{\"Read Quality Metrics\": {\"$lib\": $section, \"Combined_stats\": $section}}" > ReadQualityMetrics.json
)";

// A stand-in Readforge first on PATH, and a reference folder "ref" that holds a (stand-in) star_index.
class StandIn {
public:
    StandIn() {
        // ref/star_index lets "--index ref" pass the WTA road's check that the reference folder
        // holds star_index.
        std::filesystem::create_directories("ref/star_index");
        std::filesystem::create_directories("fakebin");
        fdtest::writeFile("fakebin/Readforge", FAKE_READFORGE);
        // owner_all includes owner execute, which PATH lookup of the script needs.
        std::filesystem::permissions("fakebin/Readforge", std::filesystem::perms::owner_all);
    }
    // Member initialisers run before the constructor body and read the current folder, so a
    // StandIn must be made after the WorkDir it belongs to.
    fdtest::ProgramPath path{(std::filesystem::current_path() / "fakebin").string()};
};

// Sets an environment variable that every program the test starts afterwards inherits; the
// destructor unsets it, whatever it held before.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { unsetenv(name_); }

private:
    // Only the pointer is kept, so the name must outlive the object; every caller passes a string
    // literal.
    const char* name_;
};

// Writes a simulated run of 3 cells, 200 read pairs and 2 lanes per library under "sim". It
// returns every lane's R1 and R2 joined by commas in lane order, the form --reads takes, so
// lane[0] and lane[1] are the first lane and lane[2] is the next R1.
std::string wtaReads() {
    simulate::RunSpec spec;
    spec.cells = 3;
    spec.readPairs = 200;
    spec.lanesPerLibrary = 2;
    spec.contigLengths = {20000};
    spec.genesPerContig = 2;
    const simulate::RunFiles files = simulate::writeSimulatedRun(spec, "sim");
    std::string reads;
    for (const auto& lane : files.lanes)
        reads += (reads.empty() ? "" : ",") + lane.r1.string() + "," + lane.r2.string();
    return reads;
}

// The words the last Readforge call received, one per line.
Strings readforgeArgs() { return fdtest::lines(fdtest::readFile("readforge_args.txt")); }

TEST(ForgedriverDriver, WtaRoadChoosesStarLongAndArchivesTheLogs) {
    fdtest::WorkDir dir;
    StandIn standIn;
    const std::string reads = wtaReads();
    struct Case {
        Strings options;
        bool starLong;
    };
    // A user's own logs in the folder are neither archived nor removed; a log the run rewrites is its own.
    fdtest::writeFile("notes.log", "mine");
    fdtest::writeFile("job.out", "mine too");
    // Neither leaving --use-star-long out nor giving "auto" passes it on for these reads; only
    // "true" does, and "false" never does.
    for (const Case& c : std::vector<Case>{{{}, false},
                                           {{"--use-star-long", "auto"}, false},
                                           {{"--use-star-long", "true"}, true},
                                           {{"--use-star-long", "false"}, false}}) {
        Strings command = {"forgedriver", "--reads",    reads, "--assay",         "WTA", "--index", "ref", "--threads",
                           "3",           "--run-name", "R",   "--r2-length-min", "30"};
        command.insert(command.end(), c.options.begin(), c.options.end());
        // run is fdtest's helper: it starts the words as a program and returns its exit status and
        // captured streams.
        const fdtest::Outcome outcome = run(command);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        const Strings args = readforgeArgs();
        const Strings tail = {"--r2-length-min", "30"};
        EXPECT_EQ(std::find(args.begin(), args.end(), "--use-star-long") != args.end(), c.starLong);
        // The ATAC test below shows the first six words are --run-name, --seed and --assay with
        // their values, so the user's extra words come next, at positions 6 and 7.
        EXPECT_EQ(Strings(args.begin() + 6, args.begin() + 8), tail);
        // The aligned WTA road ends the Readforge command with the star_index folder inside
        // --index.
        EXPECT_EQ(args.back(), "ref/star_index");
        EXPECT_TRUE(std::filesystem::exists("R-Readforge-logs.tar.gz"));
        // The run's own log is moved into the archive, not copied, while the user's notes.log and
        // job.out are untouched.
        EXPECT_FALSE(std::filesystem::exists("readforge.log.txt")) << "archived and removed";
        EXPECT_EQ(fdtest::readFile("notes.log"), "mine");
        EXPECT_EQ(fdtest::readFile("job.out"), "mine too");
        // The listing holds exactly one name, so no other file of the folder went into the
        // archive.
        const fdtest::Outcome listing = run({"tar", "tzf", "R-Readforge-logs.tar.gz"});
        EXPECT_EQ(listing.out, "readforge.log.txt\n");
        // The lock is removed on success, so the next loop iteration is not refused as a second
        // run.
        EXPECT_FALSE(std::filesystem::exists(".forgedriver.lock"));
        // The archive is removed so that the next case's existence check proves that case wrote
        // one.
        std::filesystem::remove("R-Readforge-logs.tar.gz");
    }
}

// Readforge takes a value only as the word after its option: "--name=value" reaches it as two words.
TEST(ForgedriverDriver, OptionsWrittenWithAnEqualsSignReachReadforgeAsTwoWords) {
    fdtest::WorkDir dir;
    StandIn standIn;
    const fdtest::Outcome outcome = run({"forgedriver", "--reads", wtaReads(), "--assay", "WTA", "--index", "ref",
                                         "--run-name", "R", "--r2-length-min=30", "--message-level=debug"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const Strings args = readforgeArgs();
    ASSERT_GE(args.size(), 10U);
    // Both "=" forms arrive split into two words, in the user's order, in the same slots as the
    // two-word form above.
    EXPECT_EQ(Strings(args.begin() + 6, args.begin() + 10),
              (Strings{"--r2-length-min", "30", "--message-level", "debug"}));
}

// Any Readforge option reaches Readforge, also those forgedriver sets itself on some roads.
TEST(ForgedriverDriver, ReadforgeOutputOptionsReachReadforge) {
    fdtest::WorkDir dir;
    StandIn standIn;
    // --write-stdout and --write-paired-end are options that forgedriver refuses on some roads,
    // yet here, on the road without alignment, they pass on unchanged and in order.
    const Strings passed = {"--write-paired-end", "--write-stdout", "--bgzf-threads", "2"};
    Strings command = {"forgedriver",         "--assay",    "WTA", "--reads", wtaReads(),
                       "--disable-alignment", "--run-name", "R"};
    command.insert(command.end(), passed.begin(), passed.end());
    const fdtest::Outcome outcome = run(command);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const Strings args = readforgeArgs();
    ASSERT_GE(args.size(), 10U);
    EXPECT_EQ(Strings(args.begin() + 6, args.begin() + 10), passed);
}

TEST(ForgedriverDriver, FailuresStillArchiveAndRunNamesAreChecked) {
    fdtest::WorkDir dir;
    StandIn standIn;
    const std::string reads = wtaReads();
    {
        // The variable lives only for this block, so later runs see Readforge succeed. Readforge's
        // status 3 makes forgedriver exit 1 and still archive the log.
        ScopedEnv failing("FAKE_READFORGE_STATUS", "3");
        const fdtest::Outcome failed = run({"forgedriver", "--reads", reads, "--assay", "WTA", "--index", "ref"});
        EXPECT_EQ(failed.status, 1);
        EXPECT_TRUE(std::filesystem::exists("Sample1-Readforge-logs.tar.gz")) << "run name from the first library";
    }
    {
        // With no log written, a successful run says so on standard error and leaves no archive;
        // this is not an error.
        ScopedEnv quiet("FAKE_NO_LOG", "1");
        const fdtest::Outcome noLogs = run({"forgedriver", "--reads", reads, "--assay", "Targeted",
                                            "--disable-alignment", "--run-name", "Q", "--use-star-long", "false"});
        EXPECT_EQ(noLogs.status, 0) << noLogs.err;
        EXPECT_NE(noLogs.err.find("No log files to archive."), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists("Q-Readforge-logs.tar.gz"));
    }
    // A run name holding a path is refused with status 1, naming it.
    const fdtest::Outcome badName = run({"forgedriver", "--reads", reads, "--assay", "WTA", "--run-name", "../x"});
    EXPECT_EQ(badName.status, 1);
    EXPECT_NE(badName.err.find("../x"), std::string::npos);
    // A read file that does not exist stops the run with status 1, naming the file.
    const fdtest::Outcome missing = run({"forgedriver", "--reads", reads + ",absent_R1.fastq.gz", "--assay", "WTA"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("absent_R1.fastq.gz"), std::string::npos);
    // Status 2 marks a bad command line (here no --reads); --help exits 0.
    EXPECT_EQ(run({"forgedriver", "--assay", "WTA"}).status, 2);
    EXPECT_EQ(run({"forgedriver", "--help"}).status, 0);
    // Removed so that the check at the end proves that neither of the next two runs reached
    // Readforge.
    std::filesystem::remove("readforge_args.txt");
    // A value outside the choices of --use-star-long fails parsing with status 2. A misspelled
    // Readforge option is refused later, by the check of extra words, with status 1.
    const fdtest::Outcome notBoolean =
        run({"forgedriver", "--reads", reads, "--assay", "WTA", "--index", "ref", "--use-star-long", "foo"});
    EXPECT_EQ(notBoolean.status, 2);
    EXPECT_NE(notBoolean.err.find("foo"), std::string::npos) << notBoolean.err;
    const fdtest::Outcome unknown =
        run({"forgedriver", "--reads", reads, "--assay", "WTA", "--index", "ref", "--r2-lenght-min", "30"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("Unknown option --r2-lenght-min"), std::string::npos) << unknown.err;
    EXPECT_FALSE(std::filesystem::exists("readforge_args.txt")) << "Readforge ran";
}

// A read file that ends inside a record (right after a header, after the sequence, inside the quality), plain or
// gzip, in either mate: the check of the read files refuses it, naming the file and the record, before anything runs
// or is written.
TEST(ForgedriverDriver, AReadFileCutInsideARecordStopsTheRunBeforeAnythingIsWritten) {
    fdtest::WorkDir dir;
    StandIn standIn;
    const Strings lane = fdtest::fields(wtaReads(), ',');
    const std::string mates[2] = {fdtest::gunzip(lane[0]), fdtest::gunzip(lane[1])};
    // The count of R2 lines / 4 + 1 is the number of the record the cut starts. A mate of 400
    // lines holds 100 records, so the message must say "record 101 (line ". Both mates hold the
    // same number of records, so one count serves either mate.
    const std::string nextRecord =
        "record " + std::to_string(std::count(mates[1].begin(), mates[1].end(), '\n') / 4 + 1) + " (line ";
    // The cut record ends after its header (with and without the newline), after its sequence,
    // after the '+' line, or inside the quality.
    for (const std::string cut :
         {"@cut 2:N:0\n", "@cut", "@cut\nACGTACGT\n", "@cut\nACGTACGT\n+\n", "@cut\nACGTACGT\n+\nIIII"}) {
        for (const int mate : {0, 1}) {
            for (const bool gzip : {false, true}) {
                SCOPED_TRACE(cut + " in R" + std::to_string(mate + 1) + (gzip ? " (gzip)" : ""));
                Strings files;
                for (const int m : {0, 1}) {
                    files.push_back("Cut_S1_L001_R" + std::to_string(m + 1) + "_001.fastq");
                    // Only the chosen mate gets the cut; the other stays whole, so the error must
                    // name the right file.
                    fdtest::writeFile(files.back(), mates[m] + (m == mate ? cut : ""));
                    if (!gzip) continue;
                    // bgzip -f replaces the file with its .gz, and the name is changed to match.
                    ASSERT_EQ(run({"bgzip", "-f", files.back()}).status, 0);
                    files.back() += ".gz";
                }
                const fdtest::Outcome outcome =
                    run({"forgedriver", "--reads", files[0] + "," + files[1], "--assay", "WTA", "--index", "ref"});
                EXPECT_EQ(outcome.status, 1);
                EXPECT_NE(outcome.err.find(files[mate]), std::string::npos) << outcome.err;
                EXPECT_NE(outcome.err.find(nextRecord), std::string::npos) << outcome.err;
                // None of these files exist, which shows the check of the read files ran before
                // Readforge and before the read pair counts were written.
                for (const char* output : {"fastq_read_pairs.json", "use_star_long.json", "readforge_args.txt"})
                    EXPECT_FALSE(std::filesystem::exists(output)) << output;
                // The files are removed so the next case writes and compresses them again from
                // scratch.
                for (const std::string& file : files) std::filesystem::remove(file);
            }
        }
    }
}

// The entries of a folder, sorted.
Strings entriesOf(const std::string& folder) {
    Strings names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Sorted so the listing compares equal regardless of directory order.
    std::sort(names.begin(), names.end());
    return names;
}

// Runs forgedriver in the empty folder "work"; the refusal and status come back, and what it left there.
struct InWork {
    fdtest::Outcome outcome;
    Strings left;
};
InWork runInWork(const Strings& options) {
    // env -C runs forgedriver with "work" as its working folder, so any path passed in must be
    // absolute. The listing is taken before "work" is removed.
    std::filesystem::create_directories("work");
    Strings command = {"env", "-C", "work", "forgedriver"};
    command.insert(command.end(), options.begin(), options.end());
    InWork result{run(command), entriesOf("work")};
    std::filesystem::remove_all("work");
    return result;
}

// --index names the reference folder that holds star_index: the STAR index folder itself, or a folder without
// star_index, is refused before any work (no Readforge, nothing left in the working folder), naming --index and the
// folder it wants (a missing --index too); without alignment the index is not read and nothing is refused.
TEST(ForgedriverDriver, AnIndexWithoutStarIndexIsRefusedBeforeAnyWork) {
    fdtest::WorkDir dir;
    StandIn standIn;
    const Strings lane = fdtest::fields(wtaReads(), ',');
    std::string reads;
    // Absolute, because forgedriver runs inside "work", where the relative lane names do not
    // resolve.
    for (const std::string& file : lane) reads += (reads.empty() ? "" : ",") + std::filesystem::absolute(file).string();
    const std::string home = std::filesystem::current_path().string();
    // Both folders hold the members of a STAR index: one is named star_index inside a reference
    // folder, the other is an index under another name.
    for (const char* index : {"genome/star_index", "other_name"}) {
        std::filesystem::create_directories(index);
        for (const char* member : {"genomeParameters.txt", "Genome", "SA", "SAindex", "chrName.txt"})
            fdtest::writeFile(std::string(index) + "/" + member, "x");
    }
    // Exists but holds no star_index, unlike "absent", which does not exist; both get the same
    // refusal.
    std::filesystem::create_directories("no_star");
    struct Case {
        std::string index;  // empty: no --index
        Strings more;
        std::string refusal;  // empty: Readforge runs
    };
    const std::string itself = " is a STAR index folder itself; give the reference folder that holds ";
    const std::string noStarIndex = " holds no star_index folder; give the reference folder that holds star_index";
    const std::string star = home + "/genome/star_index";
    // Pointing at genome/star_index, with or without a trailing slash that the message keeps,
    // suggests its parent folder. An index under another name is told to be put in as star_index.
    // The last two cases show the reference folder itself and a run without alignment both pass.
    const std::vector<Case> cases = {
        {star, {}, "--index " + star + itself + "star_index (" + home + "/genome)"},
        {star + "/", {}, "--index " + star + "/" + itself + "star_index (" + home + "/genome)"},
        {home + "/other_name", {}, "--index " + home + "/other_name" + itself + "it as star_index"},
        {home + "/no_star", {}, "--index " + home + "/no_star" + noStarIndex},
        {home + "/absent", {}, "--index " + home + "/absent" + noStarIndex},
        {"", {}, "Alignment needs the reference directory: --index is missing"},
        {home + "/genome", {}, ""},
        {star, {"--disable-alignment"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index + (c.more.empty() ? "" : " " + c.more[0]));
        Strings options = {"--reads", reads, "--assay", "WTA", "--run-name", "R"};
        if (!c.index.empty()) options.insert(options.end(), {"--index", c.index});
        options.insert(options.end(), c.more.begin(), c.more.end());
        if (c.refusal.empty()) options.insert(options.end(), {"--use-star-long", "false"});
        const InWork work = runInWork(options);
        if (c.refusal.empty()) {
            EXPECT_EQ(work.outcome.status, 0) << work.outcome.err;
            EXPECT_NE(std::find(work.left.begin(), work.left.end(), "readforge_args.txt"), work.left.end());
            continue;
        }
        EXPECT_EQ(work.outcome.status, 1);
        EXPECT_NE(work.outcome.err.find(c.refusal), std::string::npos) << work.outcome.err;
        // Not even the lock or a log is left, so the refusal came before any file was written.
        EXPECT_EQ(work.left, Strings{}) << "work was done before the refusal";
    }
}

// An empty file name in --reads (last, between two, alone, or in a second --reads) is refused as a bad command line
// before any work, in the words of the run script.
TEST(ForgedriverDriver, AnEmptyReadFileNameIsRefusedBeforeAnyWork) {
    fdtest::WorkDir dir;
    StandIn standIn;
    const Strings lane = fdtest::fields(wtaReads(), ',');
    const std::string a = std::filesystem::absolute(lane[0]).string(), b = std::filesystem::absolute(lane[1]).string();
    const std::string c = std::filesystem::absolute(lane[2]).string();
    // Cases: a trailing comma, a double comma, a lone comma, a second --reads of ",", a second
    // --reads with a trailing comma, and an empty --reads between two good ones.
    const std::vector<Strings> cases = {
        {a + "," + b + ","}, {a + ",," + b}, {","}, {a + "," + b, ","}, {a + "," + b, c + ","}, {a, "", b},
    };
    for (const Strings& reads : cases) {
        Strings options = {"--assay", "WTA", "--disable-alignment", "--run-name", "R"};
        std::string shown;
        for (const std::string& value : reads) {
            options.insert(options.end(), {"--reads", value});
            shown += " --reads '" + value + "'";
        }
        SCOPED_TRACE(shown);
        const InWork work = runInWork(options);
        // Status 2, the status of a bad command line, not 1.
        EXPECT_EQ(work.outcome.status, 2);
        EXPECT_NE(work.outcome.err.find("forgedriver: error: --reads holds an empty file name"), std::string::npos)
            << work.outcome.err;
        EXPECT_EQ(work.left, Strings{}) << "work was done before the refusal";
    }
}

// ATAC lanes of a library from the bead simulator, gzip-compressed, named <library>_S1_L00<lane>_<read>.fastq.gz.
Strings atacLane(const std::string& library, int lane, bool reverse, unsigned seed) {
    // A library's lane from the bead simulator, with Nova beads, 10 cells of 5 to 10 reads each
    // and no substitutions or indels. reverse flips the index read orientation, and the seed keeps
    // each lane's reads distinct. The name prefix puts library and lane in every read name, which
    // later tests check.
    simulate::CohortOptions options;
    options.edition = "Nova";
    options.cells = 10;
    options.minReadsPerCell = 5;
    options.maxReadsPerCell = 10;
    options.substitutionRate = 0.0;
    options.indelRate = 0.0;
    options.atac = true;
    options.reverseIndex = reverse;
    options.seed = seed;
    options.namePrefix = library + std::to_string(lane) + "_";
    Strings files =
        simulate::writeCohort(simulate::simulateCohort(options), library + "_S1_L00" + std::to_string(lane), true);
    // The last file that writeCohort returns is left out of the lane.
    files.pop_back();
    for (std::string& file : files) {
        // bgzip -f compresses in place, and the name gets its .gz to match.
        EXPECT_EQ(run({"bgzip", "-f", file}).status, 0);
        file += ".gz";
    }
    return files;
}

// Flattens lanes into one comma-separated --reads value, in the given order.
std::string joined(const std::vector<Strings>& lanes) {
    std::string text;
    for (const Strings& lane : lanes)
        for (const std::string& file : lane) text += (text.empty() ? "" : ",") + file;
    return text;
}

bool noPipesLeft() {
    // Any FIFO left in the working folder is a pipe that forgedriver did not remove.
    for (const auto& entry : std::filesystem::directory_iterator("."))
        if (entry.is_fifo()) return false;
    return true;
}

// The Readforge options that forgedriver gives Readforge itself on a road are refused there before any work, naming
// what to use instead; a tuning option that both give reaches Readforge with the user's value alone.
TEST(ForgedriverDriver, ReadforgeOptionsThatForgedriverSetsAreRefusedOrTheUsersValueWins) {
    fdtest::WorkDir dir;
    StandIn standIn;
    const std::string wta = wtaReads();
    const std::string atac = joined({atacLane("LibA", 1, false, 3)});
    // Three roads: WTA with alignment, Targeted without it, and ATAC without it.
    const Strings aligned = {"--assay", "WTA", "--reads", wta, "--index", "ref"};
    const Strings annotationOnly = {"--assay",         "Targeted", "--reads", wta, "--disable-alignment",
                                    "--use-star-long", "false"};
    const Strings atacRoad = {"--assay", "ATAC", "--reads", atac, "--disable-alignment"};
    struct Case {
        Strings road;
        Strings words;
        std::string refusal;  // empty: the user's words reach Readforge as the only ones of their option
    };
    // Options that carry the lanes are refused on every road. On WTA they come in --pipeline, and
    // on ATAC as --r1-fastqs and the rest. --seed and --is-vdj point to forgedriver's own options.
    // Tuning options pass, even --bgzf-threads on ATAC, where forgedriver gives its own value;
    // there the user's value must replace it, not follow it.
    const std::vector<Case> cases = {
        {aligned,
         {"--r1-fastqs", "B_R1.fastq.gz", "--r2-fastqs", "B_R2.fastq.gz"},
         "The Readforge option --r1-fastqs cannot be given to forgedriver on the WTA road: forgedriver gives "
         "Readforge the run's lanes itself (in --pipeline); give them with forgedriver's --reads"},
        {annotationOnly,
         {"--pipeline", "other.json"},
         "--pipeline cannot be given to forgedriver on the Targeted road without alignment"},
        {aligned, {"--library", "Other"}, "--library cannot be given to forgedriver on the WTA road"},
        {aligned,
         {"--seed=3"},
         "--seed cannot be given to forgedriver on the WTA road: forgedriver sets it "
         "itself; use forgedriver's --pass3-seed"},
        {aligned, {"--is-vdj"}, "use forgedriver's --vdj-version"},
        {atacRoad, {"--write-stdout"}, "--write-stdout cannot be given to forgedriver on the ATAC road"},
        {atacRoad, {"--r2-fastqs", "B_R2.fastq.gz"}, "--r2-fastqs cannot be given to forgedriver on the ATAC road"},
        {atacRoad, {"--write-paired-end"}, "--write-paired-end cannot be given to forgedriver on the ATAC road"},
        {annotationOnly, {"--bgzf-threads", "5"}, ""},
        {annotationOnly, {"--reader-annotation-threads", "3+4"}, ""},
        {atacRoad, {"--bgzf-threads=5"}, ""},
        {aligned, {"--write-stdout", "--alignment-compression-threads", "3"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.road[1] + " " + c.words[0]);
        // Cleared so that a refused case can show Readforge did not run.
        std::filesystem::remove("readforge_args.txt");
        Strings command = {"forgedriver", "--run-name", "R", "--threads", "4"};
        command.insert(command.end(), c.road.begin(), c.road.end());
        command.insert(command.end(), c.words.begin(), c.words.end());
        const fdtest::Outcome outcome = run(command);
        if (!c.refusal.empty()) {
            EXPECT_EQ(outcome.status, 1);
            EXPECT_NE(outcome.err.find(c.refusal), std::string::npos) << outcome.err;
            // Not even the read pair counts or a log archive exist, so the refusal came before any
            // work.
            for (const char* work : {"readforge_args.txt", "fastq_read_pairs.json", "R-Readforge-logs.tar.gz"})
                EXPECT_FALSE(std::filesystem::exists(work)) << work;
            continue;
        }
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        const Strings args = readforgeArgs();
        // Each option word, "--x=v" or "--x", must appear in Readforge's words exactly once. For
        // "--bgzf-threads=5" on ATAC, forgedriver's own "--bgzf-threads 6" must be gone and
        // "--bgzf-threads", "5" present as two words.
        for (const std::string& word : c.words) {
            const size_t equals = word.find('=');
            const std::string option = word.substr(0, equals);
            if (!option.starts_with("--")) continue;
            EXPECT_EQ(std::count(args.begin(), args.end(), option), 1) << option;
            const auto at = std::find(args.begin(), args.end(), option);
            if (equals != std::string::npos) {
                ASSERT_NE(at + 1, args.end());
                EXPECT_EQ(*(at + 1), word.substr(equals + 1));
            }
        }
        // For each option followed by a value word, that value must follow the option in
        // Readforge's words; "3+4" passes as written.
        for (size_t i = 0; i + 1 < c.words.size(); ++i)
            if (!c.words[i + 1].starts_with("--")) {
                const auto at = std::find(args.begin(), args.end(), c.words[i]);
                ASSERT_NE(at, args.end());
                EXPECT_EQ(*(at + 1), c.words[i + 1]) << c.words[i];
            }
        // The archive is removed so the refused cases' check of it stays meaningful.
        std::filesystem::remove("R-Readforge-logs.tar.gz");
    }
}

// forgedriver's own standard output and error, sent to a log file in its working folder (also through a pipe, as
// `| tee`), stay where they are: they are neither archived nor removed with the run's logs.
TEST(ForgedriverDriver, ItsOwnStreamsRedirectedIntoTheFolderAreNotArchived) {
    fdtest::WorkDir dir;
    StandIn standIn;
    const std::string reads = wtaReads();
    struct Case {
        std::string out, err;  // out "|": both streams go through a pipe to `tee err`
    };
    // Cases: both streams to one log; separate files whose names look like logs; standard output
    // discarded with the error to a log; both through a pipe to tee.
    for (const Case& c : std::vector<Case>{{"forgedriver.log", "forgedriver.log"},
                                           {"forgedriver.out", "forgedriver.err.log.txt"},
                                           {"/dev/null", "driverLog.txt"},
                                           {"|", "teed.log"}}) {
        SCOPED_TRACE(c.out + " " + c.err);
        const std::string driver = "forgedriver --reads " + reads + " --assay WTA --index ref --run-name R";
        // exec makes forgedriver's own streams the redirected files. The tee case keeps the shell,
        // so forgedriver writes into a pipe and only tee holds the file.
        const std::string shell = c.out == "|"
                                      ? driver + " 2>&1 | tee " + c.err + " > /dev/null"
                                      : "exec " + driver + " > " + c.out + (c.err == c.out ? " 2>&1" : " 2> " + c.err);
        ASSERT_EQ(std::system(shell.c_str()), 0) << fdtest::readFile(c.err);
        // The whole log reached the file, so it was not moved into the archive while the run still
        // wrote to it.
        EXPECT_NE(fdtest::readFile(c.err).find("Using "), std::string::npos) << "the whole log is there";
        EXPECT_NE(fdtest::readFile(c.err).find("Performing quality filtering"), std::string::npos);
        const fdtest::Outcome listing = run({"tar", "tzf", "R-Readforge-logs.tar.gz"});
        // Only Readforge's log is archived, not the files holding forgedriver's own streams.
        EXPECT_EQ(listing.out, "readforge.log.txt\n");
        for (const std::string& stream : {c.out, c.err})
            if (stream != "/dev/null" && stream != "|") std::filesystem::remove(stream);
        std::filesystem::remove("R-Readforge-logs.tar.gz");
    }
}

TEST(ForgedriverDriver, AtacLibrariesGoThroughThePipesOneAfterAnother) {
    fdtest::WorkDir dir;
    StandIn standIn;
    // Two lanes of LibB and then one of LibA; the libraries run one after another in the order
    // first given.
    const std::string reads =
        joined({atacLane("LibB", 1, false, 1), atacLane("LibB", 2, false, 2), atacLane("LibA", 1, false, 3)});
    const fdtest::Outcome outcome = run({"forgedriver", "--reads", reads, "--assay", "ATAC", "--disable-alignment",
                                         "--threads", "16", "--run-name", "R", "--r2-length-min", "30"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(noPipesLeft());
    // Each library's Readforge call rewrites the file, so after two libraries it holds LibA's
    // words.
    const Strings args = readforgeArgs();  // the last library's
    // On ATAC, --threads 16 is split here as 10 for Readforge and 6 for --bgzf-threads. The R1 and
    // R2 names are the library's pipes, and the lanes' bead version and orientation go with
    // --library. The user's --r2-length-min sits after forgedriver's first six words.
    EXPECT_EQ(args, (Strings{"--run-name",
                             "R",
                             "--seed",
                             "115123145",
                             "--assay",
                             "ATAC",
                             "--r2-length-min",
                             "30",
                             "--threads",
                             "10",
                             "--bgzf-threads",
                             "6",
                             "--r1-fastqs",
                             "LibA_R1.fastq",
                             "--r2-fastqs",
                             "LibA_R2.fastq",
                             "--bead-versions",
                             "Nova",
                             "--index-read-orientations",
                             "Forward",
                             "--library",
                             "LibA",
                             "--write-paired-end",
                             "--disable-alignment"}));
    // Written by the script from the R1 pipe: it starts with lane 1's reads and holds lane 2's
    // after, so a library's lanes reach one pipe in order.
    const Strings seen = fdtest::lines(fdtest::readFile("LibB.seen_R1.fastq"));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].rfind("@LibB1_", 0), 0u);
    EXPECT_NE(seen[0].find('|'), std::string::npos) << "the index read rides in the comment";
    EXPECT_NE(fdtest::readFile("LibB.seen_R1.fastq").find("@LibB2_"), std::string::npos) << "second lane follows";
    // Each library's metrics get their own name, and the merged file carries the run name.
    for (const char* file : {"ReadQualityMetrics_LibA.json", "ReadQualityMetrics_LibB.json",
                             "R_ReadQualityMetrics.json", "LibB_R1.annotated.fastq.gz", "R-Readforge-logs.tar.gz"})
        EXPECT_TRUE(std::filesystem::exists(file)) << file;
    const std::string merged = fdtest::readFile("R_ReadQualityMetrics.json");
    // The merged metrics keep the order the libraries ran in: LibB before LibA.
    EXPECT_LT(merged.find("\"LibB\""), merged.find("\"LibA\""));
    // Every fourth line is a record header; each must sort after the previous one, so the
    // annotated reads come out in strictly increasing header order.
    const Strings sorted = fdtest::lines(fdtest::gunzip("LibB_R1.annotated.fastq.gz"));
    for (size_t r = 4; r < sorted.size(); r += 4) EXPECT_LT(sorted[r - 4], sorted[r]);
}

// Each library's lanes given as their own --reads are all read; a file given twice, within one --reads or across
// two, is refused before any work, naming it.
TEST(ForgedriverDriver, EveryReadsIsReadAndAFileGivenTwiceIsRefused) {
    fdtest::WorkDir dir;
    StandIn standIn;
    const Strings libA = atacLane("LibA", 1, false, 3);
    const Strings libB = atacLane("LibB", 1, false, 4);
    const fdtest::Outcome outcome = run({"forgedriver", "--reads", joined({libA}), "--assay", "ATAC",
                                         "--disable-alignment", "--run-name", "R", "--reads=" + joined({libB})});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // The line counts of what Readforge read and of the decompressed lane must match, so every
    // pair of each lane passed through the pipe.
    for (const auto& [library, lane] : {std::pair{"LibA", libA}, std::pair{"LibB", libB}})
        EXPECT_EQ(fdtest::lines(fdtest::readFile(std::string(library) + ".seen_R1.fastq")).size(),
                  fdtest::lines(fdtest::gunzip(lane[0])).size())
            << library << ": every pair of its lane";
    const std::string merged = fdtest::readFile("R_ReadQualityMetrics.json");
    EXPECT_NE(merged.find("\"LibA\""), std::string::npos) << merged;
    EXPECT_NE(merged.find("\"LibB\""), std::string::npos) << merged;

    struct Case {
        Strings reads;  // the value of each --reads
        std::string twice;
    };
    // The same lane in two --reads; LibB's R2 named again as a second --reads; LibA's R2 twice
    // within one --reads. Each message names the repeated file.
    const Case cases[] = {
        {{joined({libA}), joined({libA})}, libA[0]},
        {{joined({libA, libB}), libB[1]}, libB[1]},
        {{joined({libA}) + "," + libA[1]}, libA[1]},
    };
    for (const Case& c : cases) {
        std::filesystem::remove("readforge_args.txt");
        std::filesystem::remove("R_ReadQualityMetrics.json");
        Strings words = {"forgedriver", "--assay", "ATAC", "--disable-alignment", "--run-name", "R"};
        for (const std::string& reads : c.reads) words.insert(words.end(), {"--reads", reads});
        const fdtest::Outcome refused = run(words);
        EXPECT_EQ(refused.status, 1) << refused.err;
        EXPECT_NE(refused.err.find("Read file given more than once: " + c.twice), std::string::npos) << refused.err;
        // Neither Readforge's words nor merged metrics appear, so the duplicate was refused before
        // any work.
        EXPECT_FALSE(std::filesystem::exists("readforge_args.txt"));
        EXPECT_FALSE(std::filesystem::exists("R_ReadQualityMetrics.json"));
    }
}

TEST(ForgedriverDriver, AFailingAtacLibraryStopsTheRun) {
    fdtest::WorkDir dir;
    StandIn standIn;
    const Strings good = atacLane("LibA", 1, false, 3);
    {
        // With 0 passing reads in Readforge's metrics, forgedriver fails the library, writes no
        // merged metrics and still removes its pipes.
        ScopedEnv none("FAKE_PASSING", "0");
        const fdtest::Outcome outcome = run(
            {"forgedriver", "--reads", joined({good}), "--assay", "ATAC", "--disable-alignment", "--run-name", "R"});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.err.find("There were no reads annotated with a cell barcode"), std::string::npos);
        EXPECT_NE(outcome.err.find("Encountered errors in processing library: LibA"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists("R_ReadQualityMetrics.json"));
        EXPECT_TRUE(noPipesLeft());
    }
    // LibM's lane 2 has reversed index reads, so its lanes disagree on orientation and both values
    // are named.
    const std::string mixed = joined({atacLane("LibM", 1, false, 4), atacLane("LibM", 2, true, 5)});
    const fdtest::Outcome outcome =
        run({"forgedriver", "--reads", mixed, "--assay", "ATAC", "--disable-alignment", "--run-name", "R"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("Lanes of library LibM differ in indexReadOrientation: Forward,Reverse"),
              std::string::npos)
        << outcome.err;
    // The file may remain from the LibA run above; only words naming LibM would mean Readforge ran
    // for LibM.
    EXPECT_FALSE(std::filesystem::exists("readforge_args.txt") &&
                 fdtest::readFile("readforge_args.txt").find("LibM") != std::string::npos);
    // With alignment on, ATAC needs the mitochondrial contig list from the reference, and its
    // missing path is named.
    const fdtest::Outcome noReference =
        run({"forgedriver", "--reads", joined({good}), "--assay", "ATAC", "--index", "noref", "--run-name", "R"});
    EXPECT_EQ(noReference.status, 1);
    EXPECT_NE(noReference.err.find("noref/mitochondrial_contigs.txt"), std::string::npos) << noReference.err;
}

// A fault of an R2 lane that Readforge finds deep in its input is named by the lane file, with the record and line
// or the record counts, on both roads: ATAC (where Readforge reads the lanes merged, through pipes) and WTA.
TEST(ForgedriverDriver, R2FaultsFoundByReadforgeNameTheLaneFile) {
    fdtest::WorkDir dir;
    fdtest::ProgramPath path;  // the real Readforge
    // Where a 1-based line of the text starts.
    const auto lineStart = [](const std::string& text, size_t line) {
        size_t at = 0;
        for (size_t i = 1; i < line; ++i) at = text.find('\n', at) + 1;
        return at;
    };
    const Strings good = atacLane("LibA", 1, false, 3);
    const Strings second = atacLane("LibA", 2, false, 4);
    const std::string r2 = fdtest::gunzip(second[1]);
    // Records in the second lane's R2, 4 lines each.
    const size_t records = fdtest::lines(r2).size() / 4;
    std::string withNul = r2;
    withNul[lineStart(r2, 10) + 1] = '\0';  // record 3's sequence, column 2
    struct Case {
        std::string r2Text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {r2.substr(0, lineStart(r2, 4 * (records - 1) + 1)),
         "The lane files of library LibA end apart: I2 lane " + second[2] + " has " + std::to_string(records) +
             " records, R1 lane " + second[0] + " has " + std::to_string(records) + " records, R2 lane " + second[1] +
             " has " + std::to_string(records - 1) + " records"},
        {withNul, "The R2 lane of library LibA cannot be read: " + second[1] +
                      " is not laid out as FASTQ records: record 3 (line 10): a NUL byte in the sequence (column 2)"},
    };
    for (const Case& c : cases) {
        fdtest::writeFile("r2.fastq", c.r2Text);
        // Recompresses the changed R2 over the second lane's file, so the same --reads now carries
        // the fault.
        ASSERT_EQ(std::system(("bgzip -c r2.fastq > " + second[1]).c_str()), 0);
        const fdtest::Outcome outcome = run({"forgedriver", "--reads", joined({good, second}), "--assay", "ATAC",
                                             "--disable-alignment", "--use-star-long", "false", "--run-name", "R"});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.err.find("Encountered errors in processing library: LibA. " + c.message), std::string::npos)
            << outcome.err;
        // The failed library still leaves no pipe behind.
        EXPECT_TRUE(noPipesLeft());
    }
    // WTA: Readforge reads the lane files themselves.
    const Strings lane = fdtest::fields(wtaReads(), ',');
    std::string wtaR2 = fdtest::gunzip(lane[1]);
    // The same fault as above, but in column 5 of record 3's sequence.
    wtaR2[lineStart(wtaR2, 10) + 4] = '\0';
    fdtest::writeFile("Nul_S1_L001_R2_001.fastq", wtaR2);
    fdtest::writeFile("Nul_S1_L001_R1_001.fastq", fdtest::gunzip(lane[0]));
    const fdtest::Outcome outcome =
        run({"forgedriver", "--reads", "Nul_S1_L001_R1_001.fastq,Nul_S1_L001_R2_001.fastq", "--assay", "WTA",
             "--disable-alignment", "--use-star-long", "false", "--threads", "2", "--run-name", "R"});
    EXPECT_EQ(outcome.status, 1);
    // On WTA, Readforge reads the file itself, and the message names it directly with record, line
    // and column.
    EXPECT_NE(outcome.err.find("Nul_S1_L001_R2_001.fastq: record 3 (line 10): a NUL byte in the sequence (column 5)"),
              std::string::npos)
        << outcome.err;
}

// Processes other than `except` whose working directory is `folder`.
std::vector<pid_t> processesIn(const std::filesystem::path& folder, pid_t except) {
    std::vector<pid_t> found;
    // Only numeric entries are processes. Reading cwd fails for processes that have ended or are
    // not readable, and those are skipped through error_code. The test itself and `except` are
    // left out.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        const auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", error);
        // stoi is given digits only, checked just above.
        const pid_t pid = std::stoi(name);
        if (!error && cwd == folder && pid != except && pid != getpid()) found.push_back(pid);
    }
    return found;
}

// Waits up to 20 seconds for every process working in `folder` to end; expects none left, and kills those that are.
void expectNoProcessLeftIn(const std::filesystem::path& folder) {
    std::vector<pid_t> left;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        // Polls every 20 ms until none are left or 20 s pass, then kills the rest so that later
        // tests start clean.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = processesIn(folder, 0);
    } while (!left.empty() && std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(left.empty()) << left.size() << " processes left, first " << (left.empty() ? 0 : left[0]);
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
}

// A SIGTERM while Readforge runs in the foreground, on either road: the step dies by it, and neither Readforge
// nor a feeder nor a pipe outlives it. A SIGKILL of the step ends Readforge and the feeders too (its pipes stay).
TEST(ForgedriverDriver, SigtermWhileReadforgeRunsLeavesNoProcessOrPipe) {
    fdtest::WorkDir dir;
    StandIn standIn;
    // Readforge opens its pipes and sleeps, so the step is caught mid-stream with Readforge in the
    // foreground.
    ScopedEnv hold("FAKE_READFORGE_HOLD", "1");
    const std::vector<Strings> roads = {
        {"forgedriver", "--reads", wtaReads(), "--assay", "WTA", "--index", "ref", "--run-name", "R"},
        {"forgedriver", "--reads", joined({atacLane("LibA", 1, false, 3)}), "--assay", "ATAC", "--disable-alignment",
         "--run-name", "R"}};
    for (const int signal : {SIGTERM, SIGKILL}) {
        // Taken by copy because argv needs writable char pointers into the words.
        for (Strings words : roads) {
            SCOPED_TRACE(words[4] + " " + strsignal(signal));
            // Clears the pid file and any pipes left by a SIGKILL case, so the wait below sees
            // this run's Readforge.
            std::filesystem::remove("readforge.pid");
            for (const auto& entry : std::filesystem::directory_iterator("."))
                if (entry.is_fifo()) std::filesystem::remove(entry.path());
            std::vector<char*> argv;
            for (std::string& word : words) argv.push_back(word.data());
            argv.push_back(nullptr);
            pid_t driver = 0;
            ASSERT_EQ(posix_spawnp(&driver, argv[0], nullptr, nullptr, argv.data(), environ), 0);
            // Waits up to 200 × 50 ms = 10 s for Readforge to publish its pid.
            for (int i = 0; i < 200 && !std::filesystem::exists("readforge.pid"); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ASSERT_TRUE(std::filesystem::exists("readforge.pid"));
            const pid_t readforge = std::stoi(fdtest::readFile("readforge.pid"));
            // Only the driver is signalled, not its group, so ending Readforge and the feeders is
            // the driver's own work.
            ASSERT_EQ(::kill(driver, signal), 0);
            int status = 0;
            waitpid(driver, &status, 0);
            // The driver must end by the same signal, not by exiting with a status.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
            expectNoProcessLeftIn(dir.path());
            // kill with signal 0 fails once the process is gone.
            EXPECT_NE(::kill(readforge, 0), 0) << "Readforge outlived the step";
            if (signal != SIGKILL) {
                EXPECT_TRUE(noPipesLeft());
            }
            // A SIGKILL leaves the lock behind, and a later run would be refused without this
            // removal.
            std::filesystem::remove(".forgedriver.lock");
        }
    }
}

// An aligner that sends enough read pairs for samtools to start its output, and then hangs unless told to end.
const char* SLOW_ALIGNER = R"(#!/bin/bash
[ "$1" = version ] && exit 0
printf '@SQ\tSN:chr1\tLN:1000\n'
awk 'BEGIN { for (i = 0; i < 5000; ++i) printf "p%d\t77\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\np%d\t141\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\n", i, i }'
[ -n "$FAKE_ALIGNER_ENDS" ] && exit 0
echo $$ > stage.pid.tmp && mv stage.pid.tmp stage.pid
exec sleep 60
)";

// Measures that write a line and then hang, while samtools sorts beside them.
const char* SLOW_METRICS = R"(#!/bin/bash
echo "Reads_Nuclear_Fragments"
echo $$ > stage.pid.tmp && mv stage.pid.tmp stage.pid
exec sleep 60
)";

// Polls every 20 ms until the path exists or the time runs out, then checks once more.
bool existsWithin(const std::string& path, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::filesystem::exists(path);
}

void addFake(const std::string& name, const char* script) {
    // fakebin comes first on PATH, so this script shadows the real command of that name.
    fdtest::writeFile("fakebin/" + name, script);
    std::filesystem::permissions("fakebin/" + name, std::filesystem::perms::owner_all);
}

// A reference folder that passes the checks made before any work: a mitochondrial contig list and the five
// members of a bwa-mem2 index (their content is for the stand-in aligner, which reads none of it).
void makeStandInReference() {
    // Five files of a bwa-mem2 index under the prefix genome.fa, and the contig list the ATAC road
    // reads.
    std::filesystem::create_directories("ref/bwa-mem2_index");
    for (const char* extension : {".0123", ".amb", ".ann", ".bwt.2bit.64", ".pac"})
        fdtest::writeFile(std::string("ref/bwa-mem2_index/genome.fa") + extension, "x");
    fdtest::writeFile("ref/mitochondrial_contigs.txt", "chrM\n");
}

// A stop signal during the alignment, or while the BAM is sorted and measured, ends every stage with the step, and
// so does a SIGKILL of the step, or of the whole process group it leads; the partial BAMs and metrics go with them.
TEST(ForgedriverDriver, AStoppedAlignmentLeavesNoStageRunningAndNoBam) {
    fdtest::WorkDir dir;
    StandIn standIn;
    addFake("bwa-mem2", SLOW_ALIGNER);
    addFake("chromastat", SLOW_METRICS);
    makeStandInReference();
    const std::string reads = joined({atacLane("LibA", 1, false, 3)});
    // false: the aligner hangs while samtools writes the fixmate BAM. true: the aligner ends and
    // chromastat hangs while samtools sorts.
    for (const bool sorting : {false, true}) {
        std::unique_ptr<ScopedEnv> quickAligner;
        // Held through a pointer so the variable is set for the whole sorting pass and unset
        // before the next pass.
        if (sorting) quickAligner = std::make_unique<ScopedEnv>("FAKE_ALIGNER_ENDS", "1");
        for (const auto& [signal, wholeGroup] : std::vector<std::pair<int, bool>>{
                 {SIGTERM, false}, {SIGINT, false}, {SIGHUP, false}, {SIGKILL, false}, {SIGKILL, true}}) {
            SCOPED_TRACE(std::string(sorting ? "sorting, " : "aligning, ") + strsignal(signal) +
                         (wholeGroup ? " to the group" : ""));
            std::filesystem::remove("stage.pid");
            Strings words = {"forgedriver", "--reads", reads, "--assay", "ATAC", "--index", "ref", "--run-name", "R"};
            std::vector<char*> argv;
            for (std::string& word : words) argv.push_back(word.data());
            argv.push_back(nullptr);
            pid_t driver = 0;
            posix_spawnattr_t ownGroup;  // the step leads a process group, as under a shell with job control
            posix_spawnattr_init(&ownGroup);
            posix_spawnattr_setflags(&ownGroup, POSIX_SPAWN_SETPGROUP);
            // Process group 0 makes the child's group id its own pid, so -driver below addresses
            // the whole group.
            posix_spawnattr_setpgroup(&ownGroup, 0);
            ASSERT_EQ(posix_spawnp(&driver, argv[0], nullptr, &ownGroup, argv.data(), environ), 0);
            posix_spawnattr_destroy(&ownGroup);
            // The pid comes from whichever command hangs: the aligner, or chromastat once the
            // aligner has ended.
            ASSERT_TRUE(existsWithin("stage.pid", std::chrono::seconds(60)));
            const std::string written = sorting ? "LibA.sort.bam" : "LibA.fixmate.bam";
            // The file samtools writes at that stage: the fixmate BAM while aligning, the sorted
            // BAM while sorting.
            EXPECT_TRUE(existsWithin(written, std::chrono::seconds(20))) << "samtools is writing " << written;
            // A negative pid sends the signal to every process of the group.
            ASSERT_EQ(::kill(wholeGroup ? -driver : driver, signal), 0);
            int status = 0;
            waitpid(driver, &status, 0);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
            expectNoProcessLeftIn(dir.path());
            // A stop the step can handle takes every file of the run with it; a SIGKILL leaves the complete fixmate
            // BAM that the sorting was reading.
            EXPECT_EQ(std::filesystem::exists("LibA.fixmate.bam"), sorting && signal == SIGKILL);
            for (const char* output : {"LibA.sort.bam", "LibA.sort.bam.bai", "LibA.alignment.metrics.txt"})
                EXPECT_FALSE(std::filesystem::exists(output)) << output;
            // The library's read-quality metrics get their final name only when the run completes.
            EXPECT_FALSE(std::filesystem::exists("ReadQualityMetrics_LibA.json"));
            // A SIGKILL gives the step no chance to remove files, so these checks apply only to
            // signals it can handle.
            if (signal != SIGKILL) {
                for (const char* output : {"LibA_R1.annotated.fastq.gz", "ReadQualityMetrics_LibA.json.partial",
                                           "ReadQualityMetrics.json", ".forgedriver.lock"})
                    EXPECT_FALSE(std::filesystem::exists(output)) << output;
            }
            // Removes what a SIGKILL may leave, so the next iteration starts clean and is not
            // refused.
            for (const char* output : {"LibA.fixmate.bam", ".forgedriver.lock"}) std::filesystem::remove(output);
        }
    }
}

// A command that writes its pid and then hangs.
const char* HANGING_COMMAND = R"(#!/bin/bash
echo $$ > stage.pid.tmp && mv stage.pid.tmp stage.pid
exec sleep 60
)";

// The commands the step waits for besides Readforge and the aligner's stages (here the sort of a small library's
// annotated reads, and the log archive) end when the step is killed.
TEST(ForgedriverDriver, AKilledStepLeavesNoCommandItWaitedForRunning) {
    fdtest::WorkDir dir;
    StandIn standIn;
    struct Case {
        std::string program;
        Strings words;
    };
    // sort hangs during the sort of the small ATAC library's annotated reads; tar hangs while the
    // WTA run archives its log.
    const std::vector<Case> cases = {
        {"sort",
         {"forgedriver", "--reads", joined({atacLane("LibA", 1, false, 3)}), "--assay", "ATAC", "--disable-alignment",
          "--run-name", "R"}},
        {"tar", {"forgedriver", "--reads", wtaReads(), "--assay", "WTA", "--index", "ref", "--run-name", "R"}}};
    // Taken by copy because argv needs writable char pointers into the words.
    for (Case c : cases) {
        SCOPED_TRACE(c.program);
        addFake(c.program, HANGING_COMMAND);
        std::filesystem::remove("stage.pid");
        std::vector<char*> argv;
        for (std::string& word : c.words) argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_t driver = 0;
        ASSERT_EQ(posix_spawnp(&driver, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        EXPECT_TRUE(existsWithin("stage.pid", std::chrono::seconds(60)));
        // Only the driver is killed; the commands it started must end with it.
        ASSERT_EQ(::kill(driver, SIGKILL), 0);
        int status = 0;
        waitpid(driver, &status, 0);
        expectNoProcessLeftIn(dir.path());
        // Removes the shadowing command so the next case uses the real one.
        std::filesystem::remove("fakebin/" + c.program);
        std::filesystem::remove(".forgedriver.lock");
    }
}

// A second run in a folder where one runs is refused at once, naming the first; once the first has ended, the folder
// is free again.
TEST(ForgedriverDriver, ASecondRunInTheSameFolderIsRefused) {
    fdtest::WorkDir dir;
    StandIn standIn;
    const std::string reads = wtaReads();
    pid_t first = 0;
    {
        // Set only while the first run starts; a child's environment is fixed at spawn, so the
        // second and third runs see Readforge finish.
        ScopedEnv hold("FAKE_READFORGE_HOLD", "1");
        Strings words = {"forgedriver", "--reads", reads, "--assay", "WTA", "--index", "ref", "--run-name", "R"};
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawnp(&first, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    }
    // The first run has reached Readforge, so it holds the folder.
    ASSERT_TRUE(existsWithin("readforge.pid", std::chrono::seconds(60)));
    std::filesystem::remove("readforge_args.txt");
    const fdtest::Outcome second = run({"forgedriver", "--reads", reads, "--assay", "WTA", "--index", "ref"});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("Another forgedriver run (pid " + std::to_string(first) + ")"), std::string::npos)
        << second.err;
    // The refusal came before the second run started Readforge.
    EXPECT_FALSE(std::filesystem::exists("readforge_args.txt")) << "the second run started Readforge";
    // A SIGTERM lets the first run release the folder, as the lock check after it expects.
    ASSERT_EQ(::kill(first, SIGTERM), 0);
    int status = 0;
    waitpid(first, &status, 0);
    EXPECT_FALSE(std::filesystem::exists(".forgedriver.lock"));
    const fdtest::Outcome third = run({"forgedriver", "--reads", reads, "--assay", "WTA", "--index", "ref"});
    EXPECT_EQ(third.status, 0) << third.err;
}

// Names that cannot stand in the ATAC road's file names and shell lines, and reference or peak files that are not
// there or cannot be used, stop an ATAC run before Readforge or any aligner runs.
TEST(ForgedriverDriver, AtacNamesAndInputsAreCheckedBeforeAnyWork) {
    fdtest::WorkDir dir;
    StandIn standIn;
    makeStandInReference();
    // Broken references: noindex has an empty index folder, partindex only the .ann file, and
    // emptyindex is a full copy of ref with an empty .pac.
    std::filesystem::create_directories("noindex/bwa-mem2_index");
    fdtest::writeFile("noindex/mitochondrial_contigs.txt", "chrM\n");
    std::filesystem::create_directories("partindex/bwa-mem2_index");
    fdtest::writeFile("partindex/mitochondrial_contigs.txt", "chrM\n");
    fdtest::writeFile("partindex/bwa-mem2_index/genome.fa.ann", "x");
    std::filesystem::create_directories("emptyindex");
    std::filesystem::copy("ref", "emptyindex", std::filesystem::copy_options::recursive);
    fdtest::writeFile("emptyindex/bwa-mem2_index/genome.fa.pac", "");
    // The explicit length of 22 keeps the bytes after the embedded NUL.
    fdtest::writeFile("garbage.bed.gz", std::string("not even compressed\0\x01", 22));
    std::filesystem::create_directories("peaks_folder");
    // A FIFO with no writer: opening it for reading would block, so the check must find it is not
    // a regular file without opening it.
    ASSERT_EQ(::mkfifo("peaks_pipe", 0600), 0) << "a pipe nobody writes: the check must not wait on it";
    const std::string reads = joined({atacLane("LibA", 1, false, 3)});
    struct Case {
        Strings options;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--run-name", "a b"}, "run name 'a b' holds characters that need quoting"},
        {{"--run-name", "x$(id)"}, "holds characters that need quoting"},
        {{"--predefined-peaks", "absent.bed"}, "Cannot read the predefined peaks absent.bed: No such file"},
        {{"--predefined-peaks", "peaks_folder"}, "predefined peaks peaks_folder: it is a folder"},
        {{"--predefined-peaks", "peaks_pipe"}, "predefined peaks peaks_pipe: it is not a regular file"},
        {{"--predefined-peaks", "garbage.bed.gz"}, "The predefined peaks garbage.bed.gz cannot be"},
        {{"--index", "noindex"}, "No bwa-mem2 index (a file ending in .ann) in noindex/bwa-mem2_index"},
        {{"--index", "partindex"}, "partindex/bwa-mem2_index/genome.fa.amb: No such file"},
        {{"--index", "emptyindex"}, "emptyindex/bwa-mem2_index/genome.fa.pac is empty"},
        {{"--index", "absent"}, "absent/mitochondrial_contigs.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Strings command = {"forgedriver", "--reads", reads, "--assay", "ATAC", "--threads", "2"};
        // Every case gets a valid --index and --run-name unless it sets that option itself.
        if (c.options[0] != "--index") command.insert(command.end(), {"--index", "ref"});
        if (c.options[0] != "--run-name") command.insert(command.end(), {"--run-name", "R"});
        command.insert(command.end(), c.options.begin(), c.options.end());
        const fdtest::Outcome outcome = run(command);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
        EXPECT_FALSE(std::filesystem::exists("readforge_args.txt")) << "Readforge ran";
        // No peak file of the run appears, so the checks came before peak calling.
        for (const auto& entry : std::filesystem::directory_iterator("."))
            EXPECT_EQ(entry.path().filename().string().find("R_ATAC_Peaks"), std::string::npos) << entry.path();
    }
}

// A failure after the libraries were annotated and aligned (here the alignment metrics) leaves none of the run's
// files under their final names: no fixmate or sorted BAM, no metrics, no annotated reads.
TEST(ForgedriverDriver, AFailedAtacRunLeavesNoPartialOutput) {
    fdtest::WorkDir dir;
    StandIn standIn;
    addFake("bwa-mem2", SLOW_ALIGNER);
    // This chromastat prints one line and then fails with status 3, after the libraries were
    // annotated and aligned.
    addFake("chromastat", "#!/bin/bash\necho 'Reads_Nuclear_Fragments'\necho 'chromastat: broken' >&2\nexit 3\n");
    makeStandInReference();
    fdtest::writeFile("peaks.bed", "chr1\t10\t20\n");
    // The aligner ends, so the run reaches chromastat.
    ScopedEnv quickAligner("FAKE_ALIGNER_ENDS", "1");
    const fdtest::Outcome outcome =
        run({"forgedriver", "--reads", joined({atacLane("LibA", 1, false, 3)}), "--assay", "ATAC", "--index", "ref",
             "--run-name", "R", "--predefined-peaks", "peaks.bed"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("Command Failed: chromastat"), std::string::npos) << outcome.err;
    Strings left;
    // Lists every file that is neither an input nor an allowed leftover. The allowed leftovers are
    // the archive, Readforge's words, the .fastq files the script wrote, and JSON that is not
    // read-quality metrics.
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        const std::string name = entry.path().filename().string();
        const bool input = name.find("_S1_L00") != std::string::npos || name == "peaks.bed";
        const bool kept = name == "R-Readforge-logs.tar.gz" || name == "readforge_args.txt" ||
                          name.ends_with(".fastq") ||
                          (name.ends_with(".json") && name.find("ReadQuality") == std::string::npos);
        if (entry.is_directory() || input || kept) continue;
        left.push_back(name);
    }
    EXPECT_EQ(left, Strings{});
    const fdtest::Outcome listing = run({"tar", "tzf", "R-Readforge-logs.tar.gz"});
    // The failing command's log still reaches the archive.
    EXPECT_NE(listing.out.find("LibA.chromastat.log.txt"), std::string::npos) << listing.out;
}

// Peaks of an earlier run, given as the predefined peaks of a run in the same folder under the name that the run
// writes its own peaks to, are an input: a failed run leaves them where they were.
TEST(ForgedriverDriver, AFailedAtacRunKeepsAnInputUnderTheNameOfAnOutput) {
    fdtest::WorkDir dir;
    StandIn standIn;
    addFake("bwa-mem2", SLOW_ALIGNER);
    addFake("chromastat", "#!/bin/bash\necho 'chromastat: broken' >&2\nexit 3\n");
    makeStandInReference();
    fdtest::writeFile("earlier.bed", "chr1\t10\t20\n");
    // An earlier run's peaks, written under the name this run writes its own peaks to.
    ASSERT_EQ(run({"sh", "-c", "bgzip -c earlier.bed > R_ATAC_Peaks.bed.gz"}).status, 0);
    const std::string peaks = fdtest::readFile("R_ATAC_Peaks.bed.gz");
    ScopedEnv quickAligner("FAKE_ALIGNER_ENDS", "1");
    const fdtest::Outcome outcome =
        run({"forgedriver", "--reads", joined({atacLane("LibA", 1, false, 3)}), "--assay", "ATAC", "--index", "ref",
             "--run-name", "R", "--predefined-peaks", "R_ATAC_Peaks.bed.gz"});
    EXPECT_EQ(outcome.status, 1);
    ASSERT_TRUE(std::filesystem::exists("R_ATAC_Peaks.bed.gz")) << outcome.err;
    // The bytes are unchanged, and no .partial of that name is left.
    EXPECT_EQ(fdtest::readFile("R_ATAC_Peaks.bed.gz"), peaks);
    EXPECT_FALSE(std::filesystem::exists("R_ATAC_Peaks.bed.gz.partial"));
}

// An aligner whose output is larger than the disk of the working folder.
const char* FLOOD_ALIGNER = R"(#!/bin/bash
[ "$1" = version ] && exit 0
printf '@SQ\tSN:chr1\tLN:1000\n'
awk 'BEGIN { for (i = 0; i < 200000; ++i) printf "p%d\t77\t*\t0\t0\t*\t*\t0\t0\tACGTACGTACGT\tIIIIIIIIIIII\np%d\t141\t*\t0\t0\t*\t*\t0\t0\tACGTACGTACGT\tIIIIIIIIIIII\n", i, i }'
)";

// A full disk while samtools writes the library's BAMs: its log lives on the same disk and cannot hold the cause, so
// the step says it, naming the file; nothing of the run stays on the disk but its log archive.
TEST(ForgedriverDriver, AFullDiskDuringTheAlignmentIsNamed) {
    // Skipped, not failed, where the machine cannot provide the small file system.
    if (!small_disk::available()) GTEST_SKIP() << "this machine does not allow a private small file system";
    fdtest::WorkDir dir;
    StandIn standIn;
    addFake("bwa-mem2", FLOOD_ALIGNER);
    makeStandInReference();
    Strings reads = atacLane("LibA", 1, false, 3);
    // The lanes lie one folder up from "disk", where forgedriver runs.
    for (std::string& file : reads) file = "../" + file;
    std::filesystem::create_directories("disk");
    const std::string listing = (dir.path() / "listing").string();
    // A 1 << 20 = 1048576-byte file system mounted on "disk". The shell enters it and execs
    // forgedriver with the remaining words, "in-disk" being its $0. The listing file is written
    // outside the small disk.
    const fdtest::Outcome outcome = run(
        small_disk::command((dir.path() / "disk").string(), 1 << 20, listing,
                            {"sh", "-c", "cd disk && exec \"$@\"", "in-disk", "forgedriver", "--reads", joined({reads}),
                             "--assay", "ATAC", "--index", "../ref", "--run-name", "R", "--threads", "2"}));
    EXPECT_EQ(outcome.status, 1);
    // The checks start at the final failure line, so the cause must be stated there.
    const size_t named = outcome.err.find("CRITICAL - forgedriver failed");
    ASSERT_NE(named, std::string::npos) << outcome.err;
    const std::string failure = outcome.err.substr(named);
    EXPECT_NE(failure.find("(Cannot write LibA."), std::string::npos) << failure;
    EXPECT_NE(failure.find(".bam: No space left on device)"), std::string::npos) << failure;
    const std::string left = fdtest::readFile(listing);
    // The listing of the disk after the run holds none of these names.
    for (const char* file : {"fixmate", "annotated", "ReadQualityMetrics", ".partial", ".lock"})
        EXPECT_EQ(left.find(file), std::string::npos) << left;
}

// An aligner that records its arguments and fails.
const char* RECORDING_ALIGNER = R"(#!/bin/bash
[ "$1" = version ] && exit 0
printf '%s\n' "$@" > aligner_args.txt
exit 1
)";

// The log names the batch size the aligner is sent: the user's when the aligner parameters hold one, else the fixed
// one that forgedriver adds.
TEST(ForgedriverDriver, TheLogNamesTheBatchSizeSentToTheAligner) {
    fdtest::WorkDir dir;
    StandIn standIn;
    addFake("bwa-mem2", RECORDING_ALIGNER);
    makeStandInReference();
    const std::string reads = joined({atacLane("LibA", 1, false, 3)});
    struct Case {
        std::string params;
        Strings sent;  // the batch-size words the aligner receives
        std::string logged;
    };
    // No parameters: forgedriver adds "-K 4000000". A user's "-K 1000" passes as two words, and
    // "-K777" as one word that the log shows as "-K 777". Exactly one -K word reaches the aligner.
    for (const Case& c : std::vector<Case>{{"", {"-K", "4000000"}, "-K 4000000"},
                                           {"-K 1000", {"-K", "1000"}, "-K 1000"},
                                           {"-k 15 -K777 -w 20", {"-K777"}, "-K 777"}}) {
        SCOPED_TRACE(c.params);
        std::filesystem::remove("aligner_args.txt");
        const fdtest::Outcome outcome = run({"forgedriver", "--reads", reads, "--assay", "ATAC", "--index", "ref",
                                             "--run-name", "R", "--bwa-mem2-params", c.params});
        // The aligner records its words before failing, so the run fails after the words are sent.
        EXPECT_EQ(outcome.status, 1) << "the stand-in aligner fails";
        const Strings sent = fdtest::lines(fdtest::readFile("aligner_args.txt"));
        // The batch-size words must appear next to each other and in order.
        const auto at = std::search(sent.begin(), sent.end(), c.sent.begin(), c.sent.end());
        EXPECT_NE(at, sent.end()) << fdtest::readFile("aligner_args.txt");
        EXPECT_EQ(
            std::count_if(sent.begin(), sent.end(), [](const std::string& word) { return word.starts_with("-K"); }), 1);
        EXPECT_NE(outcome.err.find("sending bwa-mem2 sorted fastqs with parameter " + c.logged + "\n"),
                  std::string::npos)
            << outcome.err;
        // The archive is removed so the next case writes its own.
        std::filesystem::remove("R-Readforge-logs.tar.gz");
    }
}

}  // namespace

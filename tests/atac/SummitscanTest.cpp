/*
 * Tests for the summitscan peak step: the awk clamp script text, the shell command strings built
 * by peak_commands, and end-to-end runs of call_peaks and the summitscan command. The end-to-end
 * runs use a fake macs3 that replays fixed narrowPeak rows. The PeakCalling fixture gives each
 * test a scratch folder, fake programs on the path, a private TMPDIR and two contig lengths.
 * Together the tests check that peaks are clamped or refused against those lengths and that bad
 * options fail before the caller runs. They also check that every failure or stopping signal
 * leaves no scratch folder, partial output or published peaks, and that no peak-caller process is
 * left running.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "../support/LogCapture.h"
#include "AtacTestSupport.h"
#include "summitscan/Summitscan.h"
#include "support/Utils.h"

using namespace summitscan;

namespace {

// The expected fixed start of the clamp script. The per-contig length assignments go between it
// and kScriptTail.
const std::string kScriptHead =
    "BEGIN {\n"
    "    FS = \"\\t\"; OFS = \"\\t\"; # Set input and output field separators to tab\n"
    "    # Define contig lengths directly in the script\n";
// The expected fixed end: starts below 0 become 0 and ends beyond the contig length become that
// length, with every line printed.
const std::string kScriptTail =
    "}\n"
    "{\n"
    "    contig_length = contig_lengths[$1] + 0; # Retrieve contig length and force numeric conversion\n"
    "    if ($2 < 0) { $2 = 0; } # Correct start if less than 0\n"
    "    if ($3 > contig_length) { $3 = contig_length; } # Correct end if greater than contig length (BED file is "
    "zero-based)\n"
    "    print; # Print the (potentially modified) line\n"
    "}";

// A narrowPeak row that lies inside chr1's 5000 bases, so clamping must leave it byte-for-byte
// unchanged.
const std::string kUntouched = "chr1\t100\t200\tR1_peak_4\t57\t.\t6.25\t8.1\t5.7\t40\n";

// A peak caller that writes the given narrowPeak rows, records its arguments and leaves a file in
// its scratch folder.
void addReplayingCaller(FakePrograms& fakes, const std::string& rows, const std::string& argsFile) {
    // The rows are stored in the fake-program folder so the script can copy them into whatever
    // output folder it is given.
    writeWholeFile(fakes.dir() + "/peaks.txt", rows);
    // The fake exits with 9 if it cannot create a file in the --tempdir folder, so call_peaks must
    // create that folder before starting the caller.
    fakes.add(
        "macs3",
        "echo \"$@\" > " + argsFile +
            "\n"
            "while [ $# -gt 0 ]; do case \"$1\" in --name) name=$2;; --tempdir) tmp=$2;; --outdir) out=$2;; esac; "
            "shift; done\n"
            "touch \"$tmp/scratch.bin\" || exit 9\n"
            "mkdir -p \"$out\" && cp " +
            fakes.dir() + "/peaks.txt \"$out/${name}_peaks.narrowPeak\"");
}

// Sets TMPDIR to a fresh folder for the life of the object.
class TemporaryLocation {
public:
    // previous_ is filled before the body runs. folder_ is declared first and so already exists
    // when TMPDIR is pointed at it.
    TemporaryLocation() : previous_(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "") {
        setenv("TMPDIR", folder_.path.c_str(), 1);
    }
    // An empty saved value is treated as "was unset". The destructor body restores TMPDIR before
    // folder_ itself is destroyed.
    ~TemporaryLocation() {
        if (previous_.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", previous_.c_str(), 1);
    }
    // True when nothing is left in the private TMPDIR, which is how the tests check that
    // call_peaks removes its temporaries.
    bool empty() const { return std::filesystem::is_empty(folder_.path); }

private:
    TemporaryFolder folder_{"atac's tmp"};  // a quote and a blank exercise the quoting
    std::string previous_;
};

}  // namespace

// One assignment line per mapping, in the order given; an empty mapping yields only the head and
// tail. A double quote and a backslash in a name are each escaped with a backslash inside the awk
// string.
TEST(ClampScript, TextForEachMapping) {
    EXPECT_EQ(
        clamp_script({{"chr1", 5000}, {"chr2", 1600}}),
        kScriptHead + "    contig_lengths[\"chr1\"] = 5000;\n    contig_lengths[\"chr2\"] = 1600;\n" + kScriptTail);
    EXPECT_EQ(clamp_script({}), kScriptHead + kScriptTail);
    EXPECT_EQ(clamp_script({{"odd\"name\\x", 7}}),
              kScriptHead + "    contig_lengths[\"odd\\\"name\\\\x\"] = 7;\n" + kScriptTail);
}

// Plain words in callpeak stay unquoted, while words with a blank or ";" are single-quoted. The
// clamp command quotes its paths every time and writes an embedded single quote as '"'"'. bgzip
// and tabix work on a .partial name, so the final peaks file is not produced by these commands.
TEST(PeakCommands, WorkedExampleAndQuotedWords) {
    const PeakCommands c = peak_commands("R1", "R1_ATAC_Fragment_Ends.bed.gz", 8, "hs", "-100", "200", "/tmp/tmpa1b2c3",
                                         "/tmp/tmpd4e5f6.awk");
    EXPECT_EQ(c.callpeak,
              "macs3 callpeak -t R1_ATAC_Fragment_Ends.bed.gz --format BED --name R1 --gsize hs --qval 0.01 --tempdir "
              "/tmp/tmpa1b2c3 --nomodel --keep-dup all --shift -100 --extsize 200 --outdir macs2_peaks");
    EXPECT_EQ(c.clamp, "awk -f '/tmp/tmpd4e5f6.awk' 'macs2_peaks/R1_peaks.narrowPeak' > 'macs2_peaks/R1_peaks.sane'");
    EXPECT_EQ(c.bgzip, "bgzip -f macs2_peaks/R1_peaks.sane -@ 8 -c > R1_ATAC_Peaks.bed.gz.partial");
    EXPECT_EQ(c.tabix, "tabix -p bed R1_ATAC_Peaks.bed.gz.partial");
    const PeakCommands odd =
        peak_commands("R1", "my ends.bed.gz", 1, "3000000000", "-1;x", "2 0", "/t/a b", "/t/it's.awk");
    EXPECT_NE(odd.callpeak.find("-t 'my ends.bed.gz' "), std::string::npos) << odd.callpeak;
    EXPECT_NE(odd.callpeak.find("--gsize 3000000000 "), std::string::npos) << odd.callpeak;
    EXPECT_NE(odd.callpeak.find("--tempdir '/t/a b' "), std::string::npos) << odd.callpeak;
    EXPECT_NE(odd.callpeak.find("--shift '-1;x' --extsize '2 0' "), std::string::npos) << odd.callpeak;
    // The first 26 characters run up to the opening quote of the narrowPeak path, covering the
    // whole quoted script path.
    EXPECT_EQ(odd.clamp.substr(0, 26), "awk -f '/t/it'\"'\"'s.awk' '");
}

class PeakCalling : public ::testing::Test {
protected:
    ScratchDirectory scratch;
    FakePrograms fakes;
    TemporaryLocation temp;
    const ContigSizes sizes = {{"chr1", 5000}, {"chr2", 1600}};
};

TEST_F(PeakCalling, PeaksAreClampedToTheirContigsAndEverythingTemporaryGoes) {
    // chr2 -12..140 becomes 0..140, chr2 1500..1620 becomes 1500..1600 (chr2 is 1600 long), chr1
    // -5..5200 becomes 0..5000, and the last row is unchanged.
    const std::string rows =
        "chr2\t-12\t140\tR1_peak_1\t10\t.\t2\t3\t4\t50\n"
        "chr2\t1500\t1620\tR1_peak_2\t10\t.\t2\t3\t4\t50\n"
        "chr1\t-5\t5200\tR1_peak_3\t10\t.\t2\t3\t4\t50\n" +
        kUntouched;
    addReplayingCaller(fakes, rows, scratch.file("args"));
    // The second run goes over the first run's outputs, so a repeated call must succeed and give
    // the same results.
    for (int run = 0; run < 2; ++run) {
        LogCapture log;
        EXPECT_EQ(call_peaks("R1", "R1_ATAC_Fragment_Ends.bed.gz", sizes, 3),
                  (std::vector<std::string>{"R1_ATAC_Peaks.bed.gz", "R1_ATAC_Peaks.bed.gz.tbi"}));
        EXPECT_EQ(gunzipText("R1_ATAC_Peaks.bed.gz"),
                  "chr2\t0\t140\tR1_peak_1\t10\t.\t2\t3\t4\t50\n"
                  "chr2\t1500\t1600\tR1_peak_2\t10\t.\t2\t3\t4\t50\n"
                  "chr1\t0\t5000\tR1_peak_3\t10\t.\t2\t3\t4\t50\n" +
                      kUntouched);
        EXPECT_TRUE(fileExists("R1_ATAC_Peaks.bed.gz.tbi"));
        EXPECT_TRUE(fileExists("macs2_peaks/R1_peaks.sane"));
        EXPECT_TRUE(temp.empty());
        const std::string text = log.text();
        // Each message is searched from where the previous one was found, so the log lines must
        // appear in this order.
        std::size_t at = 0;
        for (const char* message :
             {"ATAC: Calling Peaks...", "Using 3 CPU threads...", "Sanity check peaks BED file...",
              "bgzip peaks BED file...", "tabix peaks BED file...", "ATAC: Done Calling Peaks"}) {
            at = text.find(message, at);
            EXPECT_NE(at, std::string::npos) << message << "\n" << text;
        }
    }
    // When no genome size is given, hs is passed, followed by the fixed q-value.
    EXPECT_NE(readWholeFile("args").find("--gsize hs --qval 0.01"), std::string::npos);
    LogCapture log;
    // Without a thread count, call_peaks must use and report the machine's CPU count.
    call_peaks("R1", "R1_ATAC_Fragment_Ends.bed.gz", sizes);
    EXPECT_NE(log.text().find("Using " + std::to_string(support::utils::cpu_count()) + " CPU threads..."),
              std::string::npos);
}

TEST_F(PeakCalling, FailuresNameTheirCauseAndLeaveNoTemporaries) {
    // chrX has no length in sizes, so the run must fail naming chrX, with no published peaks and
    // an empty TMPDIR.
    addReplayingCaller(fakes, kUntouched + "chrX\t10\t90\tR1_peak_9\t10\t.\t2\t3\t4\t50\n", scratch.file("args"));
    try {
        call_peaks("R1", "ends.bed.gz", sizes, 1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("chrX"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(temp.empty());
    EXPECT_FALSE(fileExists("R1_ATAC_Peaks.bed.gz"));

    // A caller that exits with 1 surfaces as CalledProcessError, and temporaries must still be
    // removed.
    fakes.add("macs3", "echo 'caller broke' >&2; exit 1");
    EXPECT_THROW(call_peaks("R1", "ends.bed.gz", sizes, 1), support::shell::CalledProcessError);
    EXPECT_TRUE(temp.empty());
    // A run name containing a blank is refused with invalid_argument.
    EXPECT_THROW(call_peaks("R 1", "ends.bed.gz", sizes, 1), std::invalid_argument);
}

TEST_F(PeakCalling, TheCommandReadsItsOptionsAndTheContigLengths) {
    addReplayingCaller(fakes, kUntouched, scratch.file("args"));
    const std::string program = std::string(std::getenv("PROJECT_BIN_DIR")) + "/summitscan";
    writeWholeFile("lengths.json", "{\"chr1\": 5000, \"chr2\": 1600}");
    // The command mixes --genome_size with hyphenated option names. An extsize of 200 is expected
    // without being passed, so it is the default.
    auto run = support::shell::run_captured({program, "--run-name", "R1", "--bed-fp", "ends.bed.gz", "--genome_size",
                                             "2700000000", "--bp-shift", "-100", "--contig-lengths", "lengths.json"});
    ASSERT_EQ(run.returncode, 0) << run.err;
    EXPECT_NE(readWholeFile("args").find("-t ends.bed.gz --format BED --name R1 --gsize 2700000000"),
              std::string::npos);
    EXPECT_NE(readWholeFile("args").find("--shift -100 --extsize 200 "), std::string::npos);
    EXPECT_EQ(gunzipText("R1_ATAC_Peaks.bed.gz"), kUntouched);

    // Without --contig-lengths the command looks for genome_contig_lengths.json, which is absent
    // here; it must exit with 1 and name that file.
    run = support::shell::run_captured({program, "--run-name", "R1", "--bed-fp", "ends.bed.gz"});
    EXPECT_EQ(run.returncode, 1);
    EXPECT_NE(run.err.find("genome_contig_lengths.json"), std::string::npos) << run.err;
    // A JSON array, a non-integer length, a text length and broken JSON must each exit with 1 and
    // name the file.
    for (const std::string bad : {"[1, 2]", "{\"chr1\": 1.5}", "{\"chr1\": \"5\"}", "{broken"}) {
        writeWholeFile("bad.json", bad);
        run = support::shell::run_captured(
            {program, "--run-name", "R1", "--bed-fp", "ends.bed.gz", "--contig-lengths", "bad.json"});
        EXPECT_EQ(run.returncode, 1) << bad;
        EXPECT_NE(run.err.find("bad.json"), std::string::npos) << bad << run.err;
    }
    // Leaving out --run-name is a usage error with exit code 2.
    EXPECT_EQ(support::shell::run_captured({program, "--bed-fp", "x"}).returncode, 2);
    run = support::shell::run_captured({program, "--help"});
    EXPECT_EQ(run.returncode, 0);
    EXPECT_NE(run.out.find("Genome size, hs by default for human"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("MACS2 \"--shift\" parameter, -100 by default"), std::string::npos) << run.out;
}

TEST(PeakCommandLine, DefaultsAreTexts) {
    std::vector<std::string> words = {"summitscan", "--run-name", "R1", "--bed-fp", "R1_ATAC_Fragment_Ends.bed.gz"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    // cli returns every default as text, including numeric-looking ones such as "-100" and "200".
    const support::Dict options = cli(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(options.at("genome_size").as_text(), "hs");
    EXPECT_EQ(options.at("bp_shift").as_text(), "-100");
    EXPECT_EQ(options.at("bp_ext_size").as_text(), "200");
    EXPECT_EQ(options.at("contig_lengths").as_text(), "genome_contig_lengths.json");
}

namespace {

// Nothing this run of R1 made outside what a success keeps: no scratch folder, no partial or final peaks.
void expectNothingOfTheRunLeft(const std::string& context) {
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        const std::string name = entry.path().filename().string();
        // rfind with position 0 is a prefix test: no entry may begin with the run's scratch-folder
        // prefix or the published peaks name.
        EXPECT_EQ(name.rfind(".R1_peak_calling.tmp.", 0), std::string::npos) << context << ": " << name;
        EXPECT_EQ(name.rfind("R1_ATAC_Peaks", 0), std::string::npos) << context << ": " << name;
    }
    for (const char* made : {"macs2_peaks/R1_peaks.narrowPeak", "macs2_peaks/R1_peaks.sane"})
        EXPECT_FALSE(fileExists(made)) << context << ": " << made;
}

// kill with signal 0 only checks that the process exists. The loop polls every 20 ms for up to 20
// seconds and returns true once the check fails.
bool processGone(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ::kill(pid, 0) != 0;
}

// Waits until no process runs `program` (the keeper of the command's peak caller is a copy of it); true then.
bool noProcessRuns(const std::string& program) {
    // The exe link under /proc resolves to a canonical path, so the program path is made canonical
    // before comparing.
    const std::string wanted = std::filesystem::canonical(program).string();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        bool running = false;
        std::error_code ignored;
        // /proc entries whose exe cannot be read, such as non-process entries or processes of
        // other users, are skipped instead of failing the scan.
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
            std::error_code unreadable;
            const auto exe = std::filesystem::read_symlink(entry.path() / "exe", unreadable);
            if (!unreadable && exe.string() == wanted) running = true;
        }
        if (!running) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

TEST_F(PeakCalling, PeaksThatTheContigLengthsCannotHoldAreRefusedAndNothingIsPublished) {
    const struct {
        const char* name;
        std::string rows;
    } cases[] = {
        {"starts beyond the end", kUntouched + "chr2\t1700\t1900\tR1_peak_2\t10\t.\t2\t3\t4\t50\n"},
        {"starts at the end", kUntouched + "chr2\t1600\t1650\tR1_peak_2\t10\t.\t2\t3\t4\t50\n"},
        {"contig without length", kUntouched + "chrX\t10\t90\tR1_peak_9\t10\t.\t2\t3\t4\t50\n"},
    };
    for (const auto& c : cases) {
        addReplayingCaller(fakes, c.rows, scratch.file("args"));
        try {
            call_peaks("R1", "ends.bed.gz", sizes, 1);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const ContigLengthsMismatch& e) {
            EXPECT_NE(std::string(e.what()).find("contig lengths"), std::string::npos) << c.name << e.what();
        }
        expectNothingOfTheRunLeft(c.name);
    }
    // The command names the lengths file.
    writeWholeFile("lengths.json", "{\"chr1\": 5000, \"chr2\": 1600}");
    const auto run =
        support::shell::run_captured({std::string(std::getenv("PROJECT_BIN_DIR")) + "/summitscan", "--run-name", "R1",
                                      "--bed-fp", "ends.bed.gz", "--contig-lengths", "lengths.json"});
    EXPECT_EQ(run.returncode, 1);
    // The command adds the source of the lengths to the message.
    EXPECT_NE(run.err.find("(contig lengths from lengths.json)"), std::string::npos) << run.err;
}

TEST_F(PeakCalling, GenomeSizesThatAreNoSizeAreRefusedBeforeThePeakCaller) {
    addReplayingCaller(fakes, kUntouched, scratch.file("args"));
    // Negative, zero, fractional, empty, non-numeric, infinite, overflowing and trailing-garbage
    // sizes are each refused before the fake caller runs, so no args file appears. These run
    // before the valid sizes because the args file persists once written.
    for (const std::string bad : {"-5", "0", "0.5", "", "abc", "nan", "inf", "1e400", "3e9x"}) {
        EXPECT_THROW(call_peaks("R1", "ends.bed.gz", sizes, 1, bad), std::invalid_argument) << bad;
        EXPECT_FALSE(fileExists("args")) << bad;
    }
    // Valid sizes are the two named shorthands and positive whole numbers, including exponent
    // form, passed through verbatim.
    for (const std::string good : {"hs", "mm", "2.7e9", "3000000000"}) {
        EXPECT_NO_THROW(call_peaks("R1", "ends.bed.gz", sizes, 1, good)) << good;
        EXPECT_NE(readWholeFile("args").find("--gsize " + good + " "), std::string::npos) << good;
    }
}

// The real peak caller on input that is not BED: the error names the file and line, not the caller's trace.
TEST_F(PeakCalling, InputThePeakCallerCannotParseIsNamedByLine) {
    BuiltProgramsOnPath built;
    writeWholeFile("ends.bed", "chr1\t100\t200\tA\t1\t+\nchr1 300 400 A 1 -\n");
    try {
        call_peaks("R1", "ends.bed", sizes, 1);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("ends.bed, line 2: not a BED line"), std::string::npos) << e.what();
    }
    expectNothingOfTheRunLeft("not BED");
}

// A stop of the command while the peak caller runs ends the caller's whole group before the command ends, and
// leaves nothing of the run; after a SIGKILL the caller's group ends too, and the next call removes the scratch
// folder that the killed one could not.
TEST_F(PeakCalling, AStoppedCommandEndsThePeakCallerAndLeavesNothing) {
    // The fake caller writes a partial narrowPeak, starts a 30-second sleep in the background and
    // records both PIDs. It then touches "started" and waits, so the stop arrives while the caller
    // and its child are alive and output already exists.
    fakes.add("macs3",
              "while [ $# -gt 0 ]; do case \"$1\" in --name) name=$2;; --tempdir) tmp=$2;; --outdir) out=$2;; esac; "
              "shift; done\n"
              "echo $$ > caller.pid; touch \"$tmp/scratch.bin\"; mkdir -p \"$out\"\n"
              "echo partial > \"$out/${name}_peaks.narrowPeak\"\n"
              "sleep 30 & echo $! > sleeper.pid; touch started; wait\n"
              "cp " +
                  fakes.dir() + "/peaks.txt \"$out/${name}_peaks.narrowPeak\"");
    writeWholeFile(fakes.dir() + "/peaks.txt", kUntouched);
    writeWholeFile("lengths.json", "{\"chr1\": 5000, \"chr2\": 1600}");
    const std::string program = std::string(std::getenv("PROJECT_BIN_DIR")) + "/summitscan";
    // SIGKILL must stay last. Its branch replaces the fake macs3 with the replaying one, which
    // would change later iterations.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
        const std::string name = strsignal(signal);
        std::filesystem::remove("started");
        auto run = support::shell::start_background(
            std::vector<std::string>{program, "--run-name", "R1", "--bed-fp", "ends.bed.gz", "--contig-lengths",
                                     "lengths.json"},
            true);
        // Waits up to 30 seconds for the caller to signal that it is running before sending the
        // stop.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fileExists("started") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(fileExists("started")) << name << run.stderr_text();
        run.send_signal(signal);  // to the group: a keeper passes on no stop that its starter sends
        // -signal means the command ended by that signal rather than exiting normally.
        EXPECT_EQ(run.wait(), -signal) << name << run.stderr_text();
        for (const char* pid_file : {"caller.pid", "sleeper.pid"})
            EXPECT_TRUE(processGone(std::stoi(readWholeFile(pid_file)))) << name << ": " << pid_file;
        EXPECT_TRUE(noProcessRuns(program)) << name;
        // A SIGKILLed command runs no cleanup. The next call_peaks must remove the leftover
        // scratch folder, and its own outputs are then deleted so the check below sees only
        // leftovers.
        if (signal == SIGKILL) {
            // The killed command could not remove its scratch folder; the next call does.
            addReplayingCaller(fakes, kUntouched, scratch.file("args"));
            call_peaks("R1", "ends.bed.gz", sizes, 1);
            std::filesystem::remove_all("macs2_peaks");
            for (const char* published : {"R1_ATAC_Peaks.bed.gz", "R1_ATAC_Peaks.bed.gz.tbi"})
                std::filesystem::remove(published);
        }
        expectNothingOfTheRunLeft(name);
        EXPECT_TRUE(temp.empty()) << name;
    }
}

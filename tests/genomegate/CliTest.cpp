#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "FreshFolder.h"
#include "SimulateGenome.h"
#include "SmallDisk.h"
#include "genomegate/Genomegate.h"
#include "support/Errors.h"
#include "support/PyText.h"

extern char** environ;

using namespace genomegate;
using support::Value;

namespace {

class Cli : public FreshFolder {};

support::Dict parse(std::vector<std::string> words) {
    words.insert(words.begin(), "genomegate");
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return cli(static_cast<int>(words.size()), argv.data());
}

Value texts(std::initializer_list<const char*> items) {
    support::List list;
    for (const char* item : items) list.emplace_back(item);
    return Value(list);
}

struct CommandResult {
    int status;
    std::string output;
};

CommandResult run_command(const std::string& arguments) {
    const std::string command = std::string(std::getenv("PROJECT_BIN_DIR")) + "/genomegate " + arguments + " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) output.append(buffer, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace

TEST_F(Cli, ParsesTheOptionsIntoTheirKeys) {
    const support::Dict only_assay = parse({"--assay", "WTA"});
    std::vector<std::string> keys;
    for (const auto& [key, value] : only_assay) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"targeted_reference", "reference_archive", "epitag_reference",
                                        "supplemental_reference", "putative_cell_call", "target_analysis", "assay",
                                        "vdj_version", "sample_tags_version", "predefined_peaks", "controls_folder"}));
    EXPECT_EQ(only_assay.at("putative_cell_call"), Value(0));
    EXPECT_EQ(only_assay.at("target_analysis").as_bool(), false);
    EXPECT_EQ(only_assay.at("assay"), texts({"WTA"}));
    EXPECT_TRUE(only_assay.at("targeted_reference").is_none());

    const struct {
        std::vector<std::string> words;
        const char* key;
        Value value;
    } cases[] = {
        {{"--targeted-reference", "None"}, "targeted_reference", texts({})},
        {{"--targeted-reference", "a.fa,None,b.fa,none"}, "targeted_reference", texts({"a.fa", "b.fa", "none"})},
        {{"--epitag-reference", "None"}, "epitag_reference", texts({"None"})},
        {{"--supplemental-reference", "a.fa, b.fa,"}, "supplemental_reference", texts({"a.fa", " b.fa", ""})},
        {{"--assay", "WTA,ATAC"}, "assay", texts({"WTA", "ATAC"})},
        {{"--assay", "wta"}, "assay", texts({"wta"})},
        {{"--putative-cell-call", "5"}, "putative_cell_call", Value(5)},
        {{"--target-analysis"}, "target_analysis", Value(true)},
        {{"--reference-archive", "/r/ref.tar.gz"}, "reference_archive", Value("/r/ref.tar.gz")},
        {{"--vdj-version", "human"}, "vdj_version", Value("human")},
        {{"--sample-tags-version", "hs"}, "sample_tags_version", Value("hs")},
        {{"--predefined-peaks", "p.bed"}, "predefined_peaks", Value("p.bed")},
        {{"--controls-folder", "/my/controls"}, "controls_folder", Value("/my/controls")},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words = c.words;
        if (std::string(c.key) != "assay") words.insert(words.end(), {"--assay", "WTA"});
        EXPECT_EQ(parse(words).at(c.key), c.value) << c.words[0];
    }
    const ReferenceOptions o =
        reference_options(parse({"--assay", "Targeted", "--targeted-reference", "None", "--target-analysis"}));
    EXPECT_TRUE(o.targeted_reference.empty());
    EXPECT_TRUE(o.reference_archive.empty());
    EXPECT_TRUE(o.target_analysis);
    EXPECT_EQ(reference_options(parse({"--assay", "WTA", "--controls-folder", "c"})).controls_folder, "c");
}

TEST_F(Cli, CommandExitsTwoOnBadOptionsZeroForHelpOneOnAFailedCheck) {
    for (const char* bad : {"", "--assay WTA --putative-cell-call 7", "--assay WTA --putative-cell-call mrna_only",
                            "--assay WTA --target-analysis=yes", "--assay WTA --unknown x"}) {
        EXPECT_EQ(run_command(bad).status, 2) << bad;
    }
    const CommandResult help = run_command("--help");
    EXPECT_EQ(help.status, 0);
    for (const char* text :
         {"Reference file for targeted panel analysis. This is a FASTA file(s) containing the amplicons of interest.",
          "Reference tarball (.tar.gz) of the STAR index, bwa-mem2 index, and GTF file for Whole Transcriptome "
          "Analysis, or path to directory called \"Halvard_Corvane_Reference_Files\" that contains these.",
          "Reference of Epitag targets for analysis. This is FASTA file(s) containing the reference sequences.",
          "Reference of Supplemental targets for WTA. This is FASTA file(s) containing the reference sequences.",
          "Specify what data to be used for cell calling: (0) mRNA only (1) protein only (2) mRNA and protein "
          "combined (3) mRNA and ATAC combined (4) protein and ATAC combined (5) ATAC only (6) VDJ only",
          "Targeted assay - when set, read and molecule counts reported per target in the reference. Otherwise, "
          "targets from the same gene are combined",
          "The type of assays being processed in this run.", "VDJ version for the run",
          "Sample tags version for the run",
          "An optional BED file, optionally bgzipped, containing pre-established chromatin accessibility peak regions "
          "for generating the ATAC cell-by-peak matrix.",
          "{0,1,2,5,3,4,6}"})
        EXPECT_NE(help.output.find(text), std::string::npos) << text;

    const CommandResult failed = run_command("--assay ATAC --targeted-reference a.fa --reference-archive r.tar.gz");
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.output.find("A run should either have a targeted-panel FASTA or a Reference Files tarball, not "
                                 "both."),
              std::string::npos);
    write("e.fa", ">E\n");
    const CommandResult stopped = run_command("--assay Targeted --targeted-reference e.fa");
    EXPECT_EQ(stopped.status, 1);
    EXPECT_NE(stopped.output.find("The fasta sequence(s) for Id(s): 'E' cannot be empty."), std::string::npos);

    // An assay word that is not known stops the command instead of making it a panel run.
    write("p.fa", ">GENE1\nACGT\n");
    const CommandResult unknown = run_command("--assay wtx --targeted-reference p.fa");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.output.find("Unknown assay 'wtx' (--assay): the known assays are WTA, Targeted, ATAC"),
              std::string::npos)
        << unknown.output;
    EXPECT_FALSE(exists("Halvard_Corvane_Reference_Files"));
}

// Starts the genomegate command in the working folder with `stub` first on the search path.
pid_t start_genomegate(const std::filesystem::path& stub, std::vector<std::string> words) {
    const std::string old_path = std::getenv("PATH");
    setenv("PATH", (stub.string() + ":" + old_path).c_str(), 1);
    const std::string program = std::string(std::getenv("PROJECT_BIN_DIR")) + "/genomegate";
    words.insert(words.begin(), program);
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // In a process group of its own, so that a stop can be sent to its group.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t run = 0;
    const int spawned = posix_spawn(&run, program.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    setenv("PATH", old_path.c_str(), 1);
    return spawned == 0 ? run : -1;
}

std::vector<std::string> names_in_working_folder() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(".")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A run stopped by a signal while it waits for STAR ends STAR, with what STAR started, and dies by the signal
// within seconds. Stopped by SIGTERM, to it or to its process group, it leaves none of its files: only its input
// stays. Killed by SIGKILL, it can remove nothing, but nothing it leaves has a final name, STAR ends with it, and the
// next run removes what it left and succeeds. The stand-ins for STAR wait for a minute, write into the index folder
// (making it again when it is gone) as they are ended, or start their work as a child of their own, as the
// dispatcher that the STAR package installs does; each notes the pid of the process that does the work.
TEST_F(Cli, AStoppedRunLeavesNoneOfItsFiles) {
    namespace fs = std::filesystem;
    const fs::path stub = root() / "stub";
    const std::string star_pid = (stub / "star.pid").string();
    const auto started = [&](const std::string& pid) {
        return "echo " + pid + " > " + star_pid + ".partial\nmv " + star_pid + ".partial " + star_pid + "\n";
    };
    const std::string genome_dir = "while [ $# -gt 0 ]; do [ \"$1\" = --genomeDir ] && dir=$2; shift; done\n";
    const struct {
        const char* what;
        std::string work;
    } stand_ins[] = {
        {"waiting", started("$$") + "exec sleep 60\n"},
        {"writing when ended",
         started("$$") + genome_dir +
             "trap 'mkdir -p \"$dir\"; echo ended > \"$dir/Log.out\"; trap - TERM; kill -TERM $$' TERM\n"
             "while :; do sleep 0.05; done\n"},
        {"working in a child", "sleep 60 &\n" + started("$!") + "wait\n"},
    };
    const struct {
        const char* what;
        int signal;
        bool to_group;
    } stops[] = {{"SIGTERM", SIGTERM, false}, {"SIGTERM to the group", SIGTERM, true}, {"SIGKILL", SIGKILL, false}};
    const std::vector<std::string> words = {"--assay", "Targeted", "--targeted-reference", "p.fa"};
    for (const auto& stop : stops)
        for (const auto& stand_in : stand_ins) {
            const int signal = stop.signal;
            SCOPED_TRACE(std::string(stop.what) + ", " + stand_in.what);
            for (const auto& entry : fs::directory_iterator(".")) fs::remove_all(entry.path());
            fs::remove(star_pid);
            write((stub / "STAR").string(), "#!/bin/sh\n" + stand_in.work);
            fs::permissions(stub / "STAR", fs::perms::owner_all);
            write("p.fa", ">GENE1\nACGTACGTAC\n");

            const pid_t run = start_genomegate(stub, words);
            ASSERT_GT(run, 0);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!exists(star_pid) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_TRUE(exists(star_pid)) << "STAR was never started";
            const std::string temporary = "." + std::to_string(run) + ".";
            // Written before the index is built, under a temporary name.
            EXPECT_TRUE(exists(temporary + "combined_fastas.fasta"));
            const auto stopped = std::chrono::steady_clock::now();
            ::kill(stop.to_group ? -run : run, signal);
            int status = 0;
            ASSERT_EQ(::waitpid(run, &status, 0), run);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
            EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(20)) << "the stop waited";

            const pid_t star = static_cast<pid_t>(std::stol(read(star_pid)));
            const auto star_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (::kill(star, 0) == 0 && std::chrono::steady_clock::now() < star_deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_NE(::kill(star, 0), 0) << "STAR outlived the stopped run";
            if (signal == SIGTERM) {
                EXPECT_EQ(names_in_working_folder(), std::vector<std::string>{"p.fa"});
                continue;
            }
            for (const std::string& name : names_in_working_folder())
                EXPECT_TRUE(name == "p.fa" || name.rfind(temporary, 0) == 0) << name << " has a final name";

            write((stub / "STAR").string(), "#!/bin/sh\n" + genome_dir + "touch \"$dir/SAindex\"\n");
            const pid_t next = start_genomegate(stub, words);
            ASSERT_GT(next, 0);
            ASSERT_EQ(::waitpid(next, &status, 0), next);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(names_in_working_folder(),
                      (std::vector<std::string>{"Halvard_Corvane_Reference_Files", "combined_fastas.fasta",
                                                "full-gene-list.json", "p.fa", "target-gene.json",
                                                "transcript_length.json"}));
            EXPECT_TRUE(exists("Halvard_Corvane_Reference_Files/star_index/SAindex"));
        }
}

// A STAR that ends well on the stop that ends its run (it handles SIGTERM: it writes its index's last file and
// exits 0) has not built a whole index: the run, a whole one or the index build alone, still dies by the stop, and a
// whole run leaves none of its files. (Sanitized runs check for leaks as they exit: that check is left out here, so
// that a run ends as quickly as an unsanitized one.)
TEST_F(Cli, ARunWhoseStarEndsWellOnTheStopStillEndsByTheStop) {
    namespace fs = std::filesystem;
    const fs::path stub = root() / "stub";
    const std::string star_pid = (stub / "star.pid").string();
    const std::string started = "echo $$ > " + star_pid + ".partial && mv " + star_pid + ".partial " + star_pid + "\n";
    write((stub / "STAR").string(),
          "#!/bin/sh\n"
          "while [ $# -gt 0 ]; do [ \"$1\" = --genomeDir ] && dir=$2; shift; done\n"
          "trap 'touch \"$dir/SAindex\"; exit 0' TERM\n"
          "mkdir -p \"$dir\"\n" +
              started + "while :; do sleep 0.05; done\n");
    fs::permissions(stub / "STAR", fs::perms::owner_all);
    const struct {
        const char* what;
        std::vector<std::string> words;
        std::vector<std::string> left;
        int attempts;  // the build alone ends at once after STAR: a run taking it for a success would often exit first
    } runs[] = {
        {"the index build",
         {"star-index", "--runMode", "genomeGenerate", "--genomeDir", "index"},
         {"index", "p.fa"},
         10},
        {"a whole run", {"--assay", "Targeted", "--targeted-reference", "p.fa"}, {"p.fa"}, 1},
    };
    struct NoLeakCheck {
        const char* before = std::getenv("ASAN_OPTIONS");
        const std::string kept = before != nullptr ? before : "";
        NoLeakCheck() { setenv("ASAN_OPTIONS", (kept + (kept.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1); }
        ~NoLeakCheck() { before != nullptr ? setenv("ASAN_OPTIONS", kept.c_str(), 1) : unsetenv("ASAN_OPTIONS"); }
    } const no_leak_check;
    for (const auto& run_case : runs)
        for (int attempt = 0; attempt < run_case.attempts; ++attempt) {
            SCOPED_TRACE(std::string(run_case.what) + ", attempt " + std::to_string(attempt));
            for (const auto& entry : fs::directory_iterator(".")) fs::remove_all(entry.path());
            fs::remove(star_pid);
            write("p.fa", ">GENE1\nACGTACGTAC\n");
            const pid_t run = start_genomegate(stub, run_case.words);
            ASSERT_GT(run, 0);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!exists(star_pid) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_TRUE(exists(star_pid)) << "STAR was never started";
            ::kill(-run, SIGTERM);
            int status = 0;
            ASSERT_EQ(::waitpid(run, &status, 0), run);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
            EXPECT_EQ(names_in_working_folder(), run_case.left);
        }
}

// What a file of /proc holds; empty when the process is gone, even while it is being read.
std::string read_proc(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// The processes whose command line holds `text`; with `program`, only those whose program path holds it too.
std::vector<pid_t> processes_holding(const std::string& text, const std::string& program = "") {
    std::vector<pid_t> pids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string line = read_proc(entry.path() / "cmdline");
        const std::string first = line.substr(0, line.find('\0'));
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (line.find(text) != std::string::npos && first.find(program) != std::string::npos)
            pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
}

// True once `pid` is gone, or a zombie, within `seconds`.
bool ends_within(pid_t pid, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// With the installed STAR, a dispatcher script that runs the build for this processor as its own child, a run
// stopped (SIGTERM, to it or to its process group) or killed (SIGKILL) while STAR builds the index ends the whole
// build within seconds and leaves no STAR file in the working folder: a stopped run leaves nothing, a killed one
// only its temporaries, which the next run removes. The genome is big enough that the build would last well beyond
// the bound.
TEST_F(Cli, AStoppedOrKilledRunEndsTheWholeStarBuild) {
    namespace fs = std::filesystem;
    if (!fs::exists("/usr/bin/STAR")) GTEST_SKIP() << "STAR is not installed";
    simulate::GenomeSpec spec;
    spec.contigLengths = {4'000'000, 4'000'000};
    spec.mitoLength = 0;
    spec.genesPerContig = 0;
    spec.antisensePair = spec.overlappingPair = spec.vdjGenes = false;
    const std::string panel = (root() / "panel.fa").string();
    simulate::writeFasta(simulate::simulateGenome(spec), panel);
    fs::create_directories(root() / "no_stub");
    constexpr int kBound = 8;
    const struct {
        const char* what;
        int signal;
        bool to_group;
    } stops[] = {{"SIGTERM", SIGTERM, false}, {"SIGTERM to the group", SIGTERM, true}, {"SIGKILL", SIGKILL, false}};
    for (const auto& stop : stops) {
        const int signal = stop.signal;
        SCOPED_TRACE(stop.what);
        for (const auto& entry : fs::directory_iterator(".")) fs::remove_all(entry.path());
        const pid_t run = start_genomegate(root() / "no_stub", {"--assay", "Targeted", "--targeted-reference", panel});
        ASSERT_GT(run, 0);
        const std::string temporary = "." + std::to_string(run) + ".";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (processes_holding(temporary, "/rna-star/").empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::vector<pid_t> star = processes_holding(temporary);
        ASSERT_GE(star.size(), 2u) << "STAR's build was never seen running";
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // STAR has made its scratch folder

        const auto stopped = std::chrono::steady_clock::now();
        ::kill(stop.to_group ? -run : run, signal);
        int status = 0;
        ASSERT_EQ(::waitpid(run, &status, 0), run);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(kBound)) << "the stop waited";
        for (const pid_t pid : star) {
            EXPECT_TRUE(ends_within(pid, kBound)) << "STAR process " << pid << " outlived the run";
            ::kill(pid, SIGKILL);
        }
        for (const std::string& name : names_in_working_folder())
            EXPECT_TRUE(signal == SIGKILL && name.rfind(temporary, 0) == 0) << name << " is left";
    }
}

// A run whose working folder fills up names the file and the cause, and leaves nothing: a GTF that
// takes the extra sequences, or the predefined peaks being compressed. The reference folder lies
// elsewhere, so the working folder holds only what the run writes.
TEST_F(Cli, AFullDiskNamesTheFileAndTheCauseAndLeavesNothing) {
    if (!small_disk::available()) GTEST_SKIP() << "this machine does not allow a private small file system";
    namespace fs = std::filesystem;
    // A large annotation that takes the extra sequences, a small one for the peaks.
    const fs::path large = root() / "large" / "Halvard_Corvane_Reference_Files";
    const fs::path small = root() / "small" / "Halvard_Corvane_Reference_Files";
    for (const fs::path& reference : {large, small})
        for (const char* member : {"SA", "Genome", "SAindex", "chrNameLength.txt"})
            write((reference / "star_index" / member).string(), "x");
    // Rows that compress poorly, so that their compressed form too outgrows the small disk.
    std::string gtf, peaks;
    std::uint64_t state = 7;
    for (int i = 0; i < 20000; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const std::string start = std::to_string(1000 + i * 50);
        const std::string end = std::to_string(1040 + i * 50);
        gtf += "chr1\tsim\texon\t" + start + "\t" + end + "\t.\t+\t.\tgene_id \"G" + std::to_string(state >> 20) +
               "\"; transcript_id \"T" + std::to_string(i) + "\";\n";
        peaks += "chr1\t" + start + "\t" + end + "\tpeak" + std::to_string(state >> 12) + "\n";
    }
    write((large / "genes.gtf").string(), gtf);
    write((small / "genes.gtf").string(), "chr1\tsim\texon\t1\t50\t.\t+\t.\tgene_id \"G\"; transcript_id \"T\";\n");
    const std::string supplemental = write((root() / "given" / "sup.fasta").string(), ">S1\nACGTACGT\n");
    const std::string bed = write((root() / "given" / "peaks.bed").string(), peaks);

    const struct {
        const char* name;
        fs::path reference;
        std::vector<std::string> options;
        const char* file;
    } cases[] = {
        {"extra sequences", large, {"--supplemental-reference", supplemental}, "genes_with_combined_extra_seq.gtf"},
        {"predefined peaks", small, {"--predefined-peaks", bed}, "predefined_ATAC_Peaks.bed.gz"},
    };
    const std::string err = (root() / "err.txt").string();
    const std::string listing = (root() / "listing.txt").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> words = {std::string(std::getenv("PROJECT_BIN_DIR")) + "/genomegate", "--assay", "WTA",
                                          "--reference-archive", c.reference.string()};
        words.insert(words.end(), c.options.begin(), c.options.end());
        std::string program = "cd " + small_disk::quoted(fs::current_path().string()) + " && exec";
        for (const auto& word : words) program += " " + small_disk::quoted(word);
        program += " 2>" + small_disk::quoted(err);
        std::string line;
        for (const std::string& word :
             small_disk::command(fs::current_path().string(), 65536, listing, {"sh", "-c", program}))
            line += small_disk::quoted(word) + " ";
        const int status = std::system(line.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        const std::string message = read(err);
        EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
        EXPECT_NE(message.find(c.file), std::string::npos) << message;
        EXPECT_EQ(read(listing), "");
    }
}

// A STAR index build that runs out of room says why in its error output: the last lines of STAR's own log, and the
// file system that filled up with its free space. So in genomegate building a panel's index, and in the RNA road's
// index step run by the engine with the step's folders on the small disk, where STAR's own error output (a file on
// the full disk) stays empty.
TEST_F(Cli, AStarBuildOnAFullDiskSaysWhy) {
    namespace fs = std::filesystem;
    if (!small_disk::available()) GTEST_SKIP() << "this machine does not allow a private small file system";
    if (!fs::exists("/usr/bin/STAR")) GTEST_SKIP() << "STAR is not installed";
    simulate::GenomeSpec spec;
    spec.contigLengths = {600'000, 600'000};  // an index of about 20 MB
    spec.mitoLength = 0;
    spec.genesPerContig = 2;
    spec.antisensePair = spec.overlappingPair = spec.vdjGenes = false;
    const auto genome = simulate::simulateGenome(spec);
    const std::string fasta = (root() / "genome.fa").string();
    const std::string gtf = (root() / "genes.gtf").string();
    simulate::writeFasta(genome, fasta);
    simulate::writeGtf(genome, gtf);
    const std::string bin = std::getenv("PROJECT_BIN_DIR");
    const std::string disk = fs::current_path().string();
    const std::string err = (root() / "err.txt").string();
    using small_disk::quoted;
    const struct {
        const char* name;
        std::string program;
    } cases[] = {
        {"genomegate", "exec " + quoted(bin + "/genomegate") + " --assay Targeted --targeted-reference " +
                           quoted(fasta) + " 2>" + quoted(err)},
        {"the road's index step",
         "PATH=" + quoted(bin) + ":\"$PATH\" cwltool --no-container --leave-tmpdir --tmp-outdir-prefix step" +
             " --tmpdir-prefix tmp --outdir results " +
             quoted(std::string(std::getenv("PROJECT_SOURCE_DIR")) + "/workflows/tools/star_reference.cwl") +
             " --genome_fasta " + quoted(fasta) + " --gtf " + quoted(gtf) +
             " --genome_sa_index_nbases 9 --threads 2 >/dev/null 2>&1; status=$?; cat step*/stderr.txt >" +
             quoted(err) + "; exit $status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(err);
        std::string line;
        for (const std::string& word : small_disk::command(disk, 4 << 20, (root() / "listing.txt").string(),
                                                           {"sh", "-c", "cd " + quoted(disk) + " && " + c.program}))
            line += quoted(word) + " ";
        const int status = std::system(line.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        const std::string message = read(err);
        EXPECT_NE(message.find("No space left on device: STAR could not write "), std::string::npos) << message;
        EXPECT_NE(message.find("; the file system of " + disk + "/"), std::string::npos) << message;
        EXPECT_NE(message.find(" bytes free when STAR started and "), std::string::npos) << message;
        const auto log = message.find("The last lines of STAR's log ");
        EXPECT_NE(message.find("Log.out:\n    ", log), std::string::npos) << message;
    }
}

#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/Shell.h"
#include "support/StepOptions.h"
#include "support/Value.h"

// forgedriver: checks a run's FASTQ files and runs Readforge, once for a WTA or Targeted run, or library by
// library for ATAC, feeding it through named pipes and having each library aligned, merged, cut into fragments
// and peaks. The option record `args` is the parsed option map (keys are the option names with underscores).
namespace forgedriver {

inline constexpr int64_t MAX_THREADS_USED = 128;

using support::Dict;
using LaneRecord = support::Dict;
using LibraryGrouping = std::vector<std::pair<std::string, std::vector<LaneRecord>>>;
using ElapsedTimes = std::vector<std::pair<std::string, std::vector<std::pair<std::string, double>>>>;

// How forgedriver runs the commands it waits for: each as a process group of its own under the runner's keeper, so
// that it ends with forgedriver, whatever ends forgedriver (a SIGKILL too).
inline support::shell::RunOptions ending_with_the_step(bool out_return = false) {
    support::shell::RunOptions options;
    options.out_return = out_return;
    return options;
}

// ----- command line and driver -----
support::options::StepOptionParser make_parser();
std::pair<Dict, std::vector<std::string>> cli(const std::vector<std::string>& words);
// max(1, min(threads, MAX_THREADS_USED)); `available` stands in for an absent value.
int64_t clamp_threads(const support::Value& threads, int64_t available);
// The step: returns the exit status (errors escape to run_step_main).
int main(int argc, char** argv);
// Refuses, before any work, words of the pass-through list that are not options of Readforge (its own option
// table decides), and a value-taking option without its value. Returns the words as Readforge reads them:
// "--name=value" becomes "--name" "value".
std::vector<std::string> check_forgelet_extra_args(const std::vector<std::string>& forgelet_extra_args);
// Refuses, before any work, the Readforge options among those words that forgedriver gives Readforge itself on the
// run's road (WTA or Targeted with or without alignment, ATAC), naming what to use instead. The tuning options
// --bgzf-threads and --reader-annotation-threads are not refused: the user's value replaces forgedriver's.
void refuse_options_set_by_forgedriver(const Dict& args, const std::vector<std::string>& forgelet_extra_args);
// Refuses, before any work, an empty file name among the values of --reads ("A,B,", "A,,B", ","), as a bad command
// line (exit status 2).
void refuse_empty_read_names(const Dict& args);

// ----- the run's own files -----
// An exclusive lock on the working folder, held for the life of the run: a second forgedriver run in the same
// folder is refused, naming the process that holds it. The lock file goes with the run.
class FolderLock {
public:
    static constexpr const char* FILE_NAME = ".forgedriver.lock";
    FolderLock();
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_ = -1;
};

// Files the run writes under their final names (its outputs and the intermediates of its libraries), each recorded
// before it is written: a run that fails or is stopped removes every one of them, so that no partial output stays
// under a final name; a run that completes keeps what its steps did not remove themselves.
namespace run_files {
// An input of the run (a read file, the predefined peaks): a name that leads to it is never recorded, so that no
// failure removes it, also when an input has the name of one of the run's outputs.
void keep_input(const std::string& path);
void record(const std::string& path);
// An output written under the temporary name `partial` until the run has completed, when publish() gives it its
// final name: a run that is killed (SIGKILL too) leaves nothing under the final name. Both names are recorded.
void publish_at_end(const std::string& partial, const std::string& final_name);
// The run has completed: the outputs under temporary names get their final names, and nothing recorded is removed
// any more. Throws when a rename fails.
void publish();
// The failure path: removes every recorded file (a missing one is no error).
void remove_recorded();
// The stop path: the same with calls that are safe in a signal handler.
void remove_recorded_in_signal();
}  // namespace run_files

// The log files of the working folder that this run and its children write: the files that match the log patterns
// when the run ends, less those that were there before it started and are unchanged (same device, inode and
// modification time), and less forgedriver's own standard output and error (`forgedriver ... > run.log 2>&1`) and
// the files another process holds open (`forgedriver ... 2>&1 | tee run.log`).
class RunLogs {
public:
    RunLogs();  // takes note of the log files already in the folder
    std::vector<std::string> written() const;

    struct Identity {
        dev_t device;
        ino_t inode;
        int64_t modified_ns;
        bool operator==(const Identity&) const = default;
    };

private:
    static std::map<std::string, Identity> scan();
    std::map<std::string, Identity> before_;
};
// How a descriptor of /proc/<pid>/fd is looked up: stat(2), or a stand-in that watches the calls.
using DescriptorStat = std::function<int(const char* descriptor, struct stat* file)>;
// The files (by device and inode) inside `folder` (an absolute path without symbolic links) that processes other than
// this one hold open. Each descriptor's target is read first; only those inside `folder` are looked up.
std::set<std::pair<dev_t, ino_t>> held_open_elsewhere(const std::string& folder,
                                                      const DescriptorStat& look_up = ::stat);
// Packs the logs into <run>-Readforge-logs.tar.gz (written under a temporary name, then renamed) and removes them.
void archive_logs(const std::string& run_name, const std::vector<std::string>& log_files);

// ----- Readforge -----
struct ThreadSplit {
    int64_t bgzf = 2;
    int64_t readforge = 1;
};
// WTA/Targeted without alignment: compression threads and reader/annotation threads (never below 2).
ThreadSplit annotation_only_threads(int64_t threads);
// ATAC: compression threads and Readforge's thread count (never below 1).
ThreadSplit atac_threads(int64_t threads);
// <index>/star_index, the STAR index that Readforge aligns with; throws when --index is missing.
std::string star_index_dir(const Dict& args);
std::vector<std::string> forgelet_command(const Dict& args, const std::vector<std::string>& forgelet_extra_args);
struct NamedPipes;
// The words an ATAC library adds for Readforge to the user's: its lanes through the pipes and the thread split.
std::vector<std::string> atac_forgelet_extra_args(const std::vector<std::string>& forgelet_extra_args,
                                                  const std::vector<LaneRecord>& library_info, const NamedPipes& pipes,
                                                  int64_t threads);
void run_forgelet(const Dict& args, const std::vector<std::string>& forgelet_extra_args);

// ----- grouping and sorting -----
LibraryGrouping group_by_library(const std::vector<LaneRecord>& read_files);
void sort_forgelet_fastqs_in_place(const std::string& library_name);

// ----- ATAC streaming and cleanup -----
struct NamedPipes {
    std::vector<std::string> tagsplice;  // index stream, R1 stream before the merge
    std::vector<std::string> readforge;  // R1 stream after the merge, R2 stream
    std::vector<std::string> all() const;
};

// Owns the pipes and feeders of one library from the first pipe until cleanup: on every other way out (an
// error, a signal) it stops the feeder groups and removes the pipes.
class StreamingSession {
public:
    StreamingSession();
    ~StreamingSession();
    StreamingSession(const StreamingSession&) = delete;
    StreamingSession& operator=(const StreamingSession&) = delete;

    void make_pipe(const std::string& path);
    // `command` is how messages name the feeder: by the lanes it reads.
    void start_feeder(const std::vector<std::string>& argv, const std::string& command);
    NamedPipes pipes;
    std::vector<support::shell::BackgroundProcess> feeders;
    // Judges the feeders against Readforge's outcome, stops those still running, removes the pipes.
    std::vector<std::string> cleanup(bool forgelet_success);

private:
    void publish() const;
    std::vector<std::string> made_;
    std::vector<std::string> commands_;
    bool cleaned_ = false;
};

// Makes the four pipes and starts the four feeders of a library (index, R1, R2 decompressors, then Tagsplice).
void setup_streaming_for_Forgelet_ATAC(const std::vector<LaneRecord>& library_info, StreamingSession& session);
// `commands` names the feeders in the messages (their command text when it is not given).
std::vector<std::string> cleanup(const std::vector<std::string>& files,
                                 std::vector<support::shell::BackgroundProcess>& background_processes,
                                 bool forgelet_success, const std::vector<std::string>& commands = {});
// The argv of a decompressor feeder: one bgzip per lane, in order, into its own pipe.
std::vector<std::string> decompressor_command(const std::string& pipe, const std::vector<std::string>& lanes);
std::vector<std::string> tagsplice_command(const std::string& index_pipe, const std::string& r1_pipe,
                                           const std::string& output_pipe);
// Readforge reads a library's lanes merged, through pipes, so its own messages name the pipes and the merged
// stream. This reads every lane file again: a file that cannot be read as FASTQ is named with the record and line,
// and the files of one lane that hold different numbers of records are named with their counts. Empty when the
// lanes are sound.
std::vector<std::string> lane_faults(const std::vector<LaneRecord>& library_info);
// SIGTERM, SIGINT and SIGHUP are passed on to the foreground command (Readforge), stop the feeder groups and
// remove the pipes of the session in progress; once the foreground command has ended (or been killed after a
// grace), the process ends by the same signal.
void install_signal_cleanup();

// ----- ATAC library and run -----
void process_ATAC_library(const std::vector<LaneRecord>& library_info, Dict& args,
                          const std::vector<std::string>& forgelet_extra_args,
                          std::vector<std::pair<std::string, double>>& elapsed_times);
void run_ATAC(const LibraryGrouping& library_level_grouping, Dict& args,
              const std::vector<std::string>& forgelet_extra_args);
// "(?i)^(?!(?:a|b)$)" with every name escaped for PCRE2.
std::string nuclear_contigs_pattern(const std::vector<std::string>& mito_contigs);
std::vector<std::string> read_mito_contigs(const std::string& index);
struct GenomeSizes {
    int64_t genome_size = 0;
    std::vector<std::pair<std::string, int64_t>> contig_sizes;
};
GenomeSizes genome_sizes_from_header(const std::vector<std::string>& header_lines,
                                     const std::vector<std::string>& mito_contigs);
// Sets a step's elapsed seconds, keeping its place when it is already there.
void set_step_time(std::vector<std::pair<std::string, double>>& steps, const std::string& step, double seconds);
// "    <step padded> <m>m<s.ss>s"
std::string timing_row(const std::string& step, size_t width, double seconds);
std::vector<std::string> timing_table(const ElapsedTimes& elapsed_times, const std::string& run_name);

// ----- metrics -----
// A library's read-quality metrics file, by the name it has once the run has completed.
std::string library_read_quality_file(const std::string& library_name);
// The temporary name an output has until the run has completed.
std::string unpublished_name(const std::string& final_name);
// Reads each library's metrics under its temporary name when `unpublished` holds.
Dict concat_read_quality_metrics(const std::vector<std::string>& library_names, const std::string& metrics_file,
                                 bool unpublished = false);
Dict concat_alignment_metrics(const std::vector<std::string>& library_names);
void create_unified_metrics_file(const Dict& read_quality_metrics, const Dict& alignment_metrics,
                                 const std::string& metrics_file);

// ----- BAM split -----
int64_t records_per_part(int64_t cell_label_reads);
// The parts <run>.NNNN.bam of a split BAM in the working folder.
std::vector<std::string> split_bam_parts(const std::string& run_name);
void split_atac_bam(const std::string& merged_bam, int64_t max_threads, const std::string& run_name,
                    const std::string& metrics_json);

}  // namespace forgedriver

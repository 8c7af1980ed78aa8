#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "Interruption.h"
#include "fragmap/AtacNames.h"
#include "summitscan/Summitscan.h"
#include "support/Files.h"
#include "support/GzipLines.h"
#include "support/PackageLogger.h"
#include "support/PyText.h"
#include "support/Shell.h"
#include "support/Utils.h"

namespace summitscan {

namespace {

namespace shell = support::shell;

const std::string kOutputFolder = "macs2_peaks";
const std::string kPartial = ".partial";

// The prefix of this run's scratch folders in the working folder. Calls for one run name never overlap in one
// folder, so a folder with this prefix that exists before a call was left by a call that was killed.
std::string scratch_prefix(const std::string& run_name) { return "." + run_name + "_peak_calling.tmp."; }

// Removes what a killed call for this run left: scratch folders and a partial peaks file with its index.
void remove_leftovers(const std::string& run_name, const std::string& partial) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(".", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(scratch_prefix(run_name), 0) == 0) std::filesystem::remove_all(entry.path(), ignored);
    }
    std::filesystem::remove(partial, ignored);
    std::filesystem::remove(partial + ".tbi", ignored);
}

// The folder of this process's call in the working folder, given to `unfinished` before it is made (so that a stop
// signal finds it or keeps it from being made), and removed with its contents.
class ScratchFolder {
public:
    ScratchFolder(const std::string& run_name, interruption::PartialOutputs& unfinished)
        : path_(std::filesystem::absolute(scratch_prefix(run_name) + std::to_string(::getpid())).string()) {
        unfinished.add(path_);
        int error = 0;
        interruption::createRegistered([&] { error = ::mkdir(path_.c_str(), 0700) == 0 ? 0 : errno; });
        if (error != 0)
            throw std::runtime_error("cannot create a scratch folder in the working folder: " +
                                     std::string(std::strerror(error)));
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A new, uniquely named file ending in ".awk" in `folder`, holding `text`; removed by remove() or at the end.
class ScriptFile {
public:
    ScriptFile(const std::string& folder, const std::string& text) {
        std::string pattern = folder + "/tmpXXXXXX.awk";
        int fd = -1, error = 0;
        // Made only while no stop signal removes the folder, whose removal it would outlast.
        interruption::createRegistered([&] {
            fd = mkostemps(pattern.data(), 4, O_CLOEXEC);
            error = errno;
        });
        if (fd < 0)
            throw std::runtime_error("cannot create the clamping script in " + folder + ": " + std::strerror(error));
        path_ = pattern;
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        const bool closed = ::close(fd) == 0;
        if (!written || !closed) {
            remove();
            throw std::runtime_error("cannot write the clamping script " + pattern);
        }
    }
    ~ScriptFile() { remove(); }
    ScriptFile(const ScriptFile&) = delete;
    ScriptFile& operator=(const ScriptFile&) = delete;
    const std::string& path() const { return path_; }
    void remove() {
        if (!path_.empty()) ::unlink(path_.c_str());
        path_.clear();
    }

private:
    std::string path_;
};

std::string awk_string_text(const std::string& name) {
    std::string out;
    for (char c : name) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else
            out += c;
    }
    return out;
}

std::atomic<int> g_stop_signal{0};

// Waits for a stop signal, then stops each foreground command once (the process group of the peak caller and its
// keeper) until the process ends: a command started just after the signal is stopped too.
void watch_stop_signals(sigset_t signals) {
    int signal = 0;
    while (sigwait(&signals, &signal) != 0) {
    }
    g_stop_signal.store(signal);
    pid_t stopped = 0;
    for (;;) {
        if (const pid_t child = shell::foreground_child(); child > 0 && child != stopped) {
            ::kill(-child, signal);
            stopped = child;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void throw_if_stopped() {
    if (const int signal = g_stop_signal.load())
        throw std::runtime_error("stopped by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")");
}

std::int64_t whole_number(const std::string& text, bool& ok) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    ok = ec == std::errc() && end == text.data() + text.size() && !text.empty();
    return value;
}

// Every clamped peak must lie on a contig with a length, and start before that contig's end: a peak on a
// contig without a length would get the end 0, and one that starts beyond the end would get an end before its
// start. Either means the lengths are not those of the genome the peaks were called on.
void check_peak_contigs(const std::string& sane_path, const ContigSizes& contig_sizes) {
    std::map<std::string, std::int64_t> lengths(contig_sizes.begin(), contig_sizes.end());
    std::ifstream in(sane_path);
    if (!in) throw std::runtime_error("cannot read the clamped peaks " + sane_path);
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        std::vector<std::string> fields;
        for (std::size_t at = 0;;) {
            const std::size_t tab = line.find('\t', at);
            fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos || fields.size() == 3) break;
            at = tab + 1;
        }
        const auto length = lengths.find(fields[0]);
        if (length == lengths.end())
            throw ContigLengthsMismatch("peak on contig " + fields[0] +
                                        ", which has no length in the contig lengths: " + line);
        bool start_ok = false, end_ok = false;
        const std::int64_t start = fields.size() > 1 ? whole_number(fields[1], start_ok) : 0;
        const std::int64_t end = fields.size() > 2 ? whole_number(fields[2], end_ok) : 0;
        if (!start_ok || !end_ok)
            throw std::runtime_error(sane_path + ", line " + std::to_string(number) +
                                     ": the peak caller wrote a peak without a numeric start and end: " + line);
        if (start >= end)
            throw ContigLengthsMismatch("peak on contig " + fields[0] + " starts at " + std::to_string(start) +
                                        ", at or beyond the contig's length " + std::to_string(length->second) +
                                        " in the contig lengths, which do not fit these peaks: " + line);
    }
}

// The line of the peak caller's input that it cannot read as BED (tab-separated contig, start, end), or nothing.
std::optional<std::string> first_bad_bed_line(const std::string& bed_fp) {
    try {
        support::LineReader reader(bed_fp);
        std::string line;
        while (reader.next(line)) {
            if (line.empty() || line[0] == '#' || line.rfind("track", 0) == 0 || line.rfind("browser", 0) == 0)
                continue;
            const std::size_t first = line.find('\t');
            const std::size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
            bool start_ok = false, end_ok = false;
            if (second != std::string::npos) {
                whole_number(line.substr(first + 1, second - first - 1), start_ok);
                const std::size_t third = line.find('\t', second + 1);
                whole_number(line.substr(second + 1, third == std::string::npos ? third : third - second - 1), end_ok);
            }
            if (!start_ok || !end_ok)
                return bed_fp + ", line " + std::to_string(reader.line_number()) +
                       ": not a BED line of tab-separated contig, start and end: '" + line.substr(0, 200) + "'";
        }
    } catch (const std::exception&) {
        // An input that cannot be read is the peak caller's to report.
    }
    return std::nullopt;
}

// The peak caller, as a process group of its own that ends with this process. A failure that the input explains
// is reported as the input's fault, not with the caller's trace.
void run_peak_caller(const std::string& command, const std::string& bed_fp, const std::vector<std::string>& outputs) {
    shell::RunOptions as_group;
    as_group.partial_outputs = outputs;
    try {
        shell::shell_command_log_stderr(command, as_group);
    } catch (const shell::CalledProcessError& error) {
        if (error.returncode() > 0)
            if (const auto bad = first_bad_bed_line(bed_fp))
                throw std::runtime_error("the peak caller failed on its input: " + *bad);
        throw;
    }
}

void remove_stale_index(const std::string& path) {
    if (std::remove(path.c_str()) != 0 && errno != ENOENT)
        throw std::runtime_error("cannot remove the old index " + path + ": " + std::strerror(errno));
}

void publish(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0)
        throw std::runtime_error("cannot rename " + from + " to " + to + ": " + std::strerror(errno));
}

}  // namespace

std::string clamp_script(const ContigSizes& contig_sizes) {
    std::string script =
        "BEGIN {\n"
        "    FS = \"\\t\"; OFS = \"\\t\"; # Set input and output field separators to tab\n"
        "    # Define contig lengths directly in the script\n";
    for (const auto& [name, length] : contig_sizes)
        script += "    contig_lengths[\"" + awk_string_text(name) + "\"] = " + std::to_string(length) + ";\n";
    script +=
        "}\n"
        "{\n"
        "    contig_length = contig_lengths[$1] + 0; # Retrieve contig length and force numeric conversion\n"
        "    if ($2 < 0) { $2 = 0; } # Correct start if less than 0\n"
        "    if ($3 > contig_length) { $3 = contig_length; } # Correct end if greater than contig length (BED file "
        "is zero-based)\n"
        "    print; # Print the (potentially modified) line\n"
        "}";
    return script;
}

void end_on_stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(watch_stop_signals, signals).detach();
}

int stop_signal() { return g_stop_signal.load(); }

void check_genome_size(const std::string& genome_size) {
    for (const char* shortcut : {"hs", "mm", "ce", "dm"})
        if (genome_size == shortcut) return;
    char* end = nullptr;
    errno = 0;
    const double size = genome_size.empty() ? 0 : std::strtod(genome_size.c_str(), &end);
    const bool number = !genome_size.empty() && end == genome_size.c_str() + genome_size.size() && errno == 0;
    if (!number || !std::isfinite(size) || size < 1)
        throw std::invalid_argument("the genome size '" + genome_size +
                                    "' is neither a positive number of bases nor one of hs, mm, ce, dm");
}

PeakCommands peak_commands(const std::string& run_name, const std::string& bed_fp, int threads,
                           const std::string& genome_size, const std::string& bp_shift, const std::string& bp_ext_size,
                           const std::string& scratch_dir, const std::string& script_path) {
    using shell::shell_quote;
    const std::string peaks = kOutputFolder + "/" + run_name + "_peaks.narrowPeak";
    const std::string sane = kOutputFolder + "/" + run_name + "_peaks.sane";
    const std::string partial = run_name + "_ATAC_Peaks.bed.gz" + kPartial;
    return {"macs3 callpeak -t " + shell_quote(bed_fp) + " --format BED --name " + run_name + " --gsize " +
                shell_quote(genome_size) + " --qval 0.01 --tempdir " + shell_quote(scratch_dir) +
                " --nomodel --keep-dup all --shift " + shell_quote(bp_shift) + " --extsize " +
                shell_quote(bp_ext_size) + " --outdir " + kOutputFolder,
            "awk -f " + shell::single_quote(script_path) + " " + shell::single_quote(peaks) + " > " +
                shell::single_quote(sane),
            "bgzip -f " + sane + " -@ " + std::to_string(threads) + " -c > " + partial, "tabix -p bed " + partial};
}

std::vector<std::string> call_peaks(const std::string& run_name, const std::string& bed_fp,
                                    const ContigSizes& contig_sizes, std::optional<int> threads,
                                    const std::string& genome_size, const std::string& bp_shift,
                                    const std::string& bp_ext_size) {
    fragmap::check_atac_name("run name", run_name);
    check_genome_size(genome_size);
    const int t = threads.value_or(support::utils::cpu_count());
    const std::string out = run_name + "_ATAC_Peaks.bed.gz";
    const std::string partial = out + kPartial;
    const std::vector<std::string> result = {out, out + ".tbi"};
    remove_leftovers(run_name, partial);
    // Removed unless the call completes, and by a stop signal that the program handles: what the peak caller writes
    // for this run, the clamped peaks, the partial output with its index, the scratch folder, and the peak caller's
    // folder when this call makes it.
    interruption::PartialOutputs unfinished;
    if (!std::filesystem::exists(kOutputFolder)) unfinished.add(kOutputFolder);
    const std::string caller_files = kOutputFolder + "/" + run_name;
    const std::vector<std::string> peak_caller_outputs = {caller_files + "_peaks.narrowPeak",
                                                          caller_files + "_summits.bed", caller_files + "_peaks.xls"};
    for (const std::string& path : peak_caller_outputs) unfinished.add(path);
    for (const std::string& path : {caller_files + "_peaks.sane", partial, partial + ".tbi"}) unfinished.add(path);
    const ScratchFolder scratch(run_name, unfinished);
    support::log::info("ATAC: Calling Peaks...");
    support::log::info("Using " + std::to_string(t) + " CPU threads...");
    PeakCommands commands = peak_commands(run_name, bed_fp, t, genome_size, bp_shift, bp_ext_size, scratch.path(), "");
    throw_if_stopped();
    run_peak_caller(commands.callpeak, bed_fp, peak_caller_outputs);
    support::log::info("Sanity check peaks BED file...");
    {
        ScriptFile script(scratch.path(), clamp_script(contig_sizes));
        commands =
            peak_commands(run_name, bed_fp, t, genome_size, bp_shift, bp_ext_size, scratch.path(), script.path());
        throw_if_stopped();
        shell::shell_command_log_stderr(commands.clamp);
    }
    check_peak_contigs(kOutputFolder + "/" + run_name + "_peaks.sane", contig_sizes);
    support::log::info("bgzip peaks BED file...");
    throw_if_stopped();
    shell::shell_command_log_stderr(commands.bgzip);
    support::log::info("tabix peaks BED file...");
    remove_stale_index(partial + ".tbi");
    throw_if_stopped();
    shell::shell_command_log_stderr(commands.tabix);
    throw_if_stopped();
    remove_stale_index(out + ".tbi");
    publish(partial, out);
    publish(partial + ".tbi", out + ".tbi");
    unfinished.complete();
    support::log::info("ATAC: Done Calling Peaks");
    return result;
}

ContigSizes load_contig_lengths(const std::string& path) {
    support::Value value;
    try {
        value = support::json_load_file(path);
    } catch (const std::exception& error) {
        throw std::runtime_error("cannot read the contig lengths file " + path + ": " + error.what());
    }
    if (!value.is_dict()) throw std::runtime_error("the contig lengths file " + path + " holds no JSON object");
    ContigSizes sizes;
    for (const auto& [name, length] : value.as_dict()) {
        if (!length.is_int() || length.as_int() < 0)
            throw std::runtime_error("the contig lengths file " + path + " gives contig " + name +
                                     " a length that is not a whole number");
        sizes.emplace_back(name, length.as_int());
    }
    return sizes;
}

}  // namespace summitscan

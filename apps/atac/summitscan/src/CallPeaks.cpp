#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include "fragmap/AtacNames.h"
#include "summitscan/Summitscan.h"
#include "support/Files.h"
#include "support/PackageLogger.h"
#include "support/PyText.h"
#include "support/Shell.h"
#include "support/Utils.h"

namespace summitscan {

namespace {

namespace shell = support::shell;

const std::string kOutputFolder = "macs2_peaks";

std::string temp_location() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

// A new, uniquely named folder in the temporary-file location, removed with its contents.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = temp_location() + "/tmpXXXXXX";
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create a scratch folder in " + temp_location() + ": " +
                                     std::strerror(errno));
        path_ = pattern;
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

// A new, uniquely named file ending in ".awk" holding `text`; removed by remove() or at the end.
class ScriptFile {
public:
    explicit ScriptFile(const std::string& text) {
        std::string pattern = temp_location() + "/tmpXXXXXX.awk";
        const int fd = mkostemps(pattern.data(), 4, O_CLOEXEC);
        if (fd < 0)
            throw std::runtime_error("cannot create the clamping script in " + temp_location() + ": " +
                                     std::strerror(errno));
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

// Every clamped peak must lie on a contig with a length: otherwise its end became 0.
void check_peak_contigs(const std::string& sane_path, const ContigSizes& contig_sizes) {
    std::set<std::string> known;
    for (const auto& [name, length] : contig_sizes) known.insert(name);
    std::ifstream in(sane_path);
    if (!in) throw std::runtime_error("cannot read the clamped peaks " + sane_path);
    std::string line;
    while (std::getline(in, line)) {
        const std::string contig = line.substr(0, line.find('\t'));
        if (!known.count(contig))
            throw std::runtime_error("peak on contig " + contig +
                                     ", which has no length in the contig lengths: " + line);
    }
}

void remove_stale_index(const std::string& path) {
    if (std::remove(path.c_str()) != 0 && errno != ENOENT)
        throw std::runtime_error("cannot remove the old index " + path + ": " + std::strerror(errno));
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

PeakCommands peak_commands(const std::string& run_name, const std::string& bed_fp, int threads,
                           const std::string& genome_size, const std::string& bp_shift, const std::string& bp_ext_size,
                           const std::string& scratch_dir, const std::string& script_path) {
    using shell::shell_quote;
    const std::string peaks = kOutputFolder + "/" + run_name + "_peaks.narrowPeak";
    const std::string sane = kOutputFolder + "/" + run_name + "_peaks.sane";
    const std::string out = run_name + "_ATAC_Peaks.bed.gz";
    return {"macs3 callpeak -t " + shell_quote(bed_fp) + " --format BED --name " + run_name + " --gsize " +
                shell_quote(genome_size) + " --qval 0.01 --tempdir " + shell_quote(scratch_dir) +
                " --nomodel --keep-dup all --shift " + shell_quote(bp_shift) + " --extsize " +
                shell_quote(bp_ext_size) + " --outdir " + kOutputFolder,
            "awk -f " + shell::single_quote(script_path) + " " + shell::single_quote(peaks) + " > " +
                shell::single_quote(sane),
            "bgzip -f " + sane + " -@ " + std::to_string(threads) + " -c > " + out, "tabix -p bed " + out};
}

std::vector<std::string> call_peaks(const std::string& run_name, const std::string& bed_fp,
                                    const ContigSizes& contig_sizes, std::optional<int> threads,
                                    const std::string& genome_size, const std::string& bp_shift,
                                    const std::string& bp_ext_size) {
    fragmap::check_atac_name("run name", run_name);
    const int t = threads.value_or(support::utils::cpu_count());
    const std::string out = run_name + "_ATAC_Peaks.bed.gz";
    const std::vector<std::string> result = {out, out + ".tbi"};
    const ScratchFolder scratch;
    support::log::info("ATAC: Calling Peaks...");
    support::log::info("Using " + std::to_string(t) + " CPU threads...");
    PeakCommands commands = peak_commands(run_name, bed_fp, t, genome_size, bp_shift, bp_ext_size, scratch.path(), "");
    shell::shell_command_log_stderr(commands.callpeak);
    support::log::info("Sanity check peaks BED file...");
    {
        ScriptFile script(clamp_script(contig_sizes));
        commands =
            peak_commands(run_name, bed_fp, t, genome_size, bp_shift, bp_ext_size, scratch.path(), script.path());
        shell::shell_command_log_stderr(commands.clamp);
    }
    check_peak_contigs(kOutputFolder + "/" + run_name + "_peaks.sane", contig_sizes);
    support::log::info("bgzip peaks BED file...");
    shell::shell_command_log_stderr(commands.bgzip);
    support::log::info("tabix peaks BED file...");
    remove_stale_index(out + ".tbi");
    shell::shell_command_log_stderr(commands.tabix);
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

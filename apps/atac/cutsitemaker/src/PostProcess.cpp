#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "cutsitemaker/Cutsitemaker.h"
#include "fragmap/AtacNames.h"
#include "support/Files.h"
#include "support/PackageLogger.h"
#include "support/Shell.h"

namespace cutsitemaker {

namespace {

namespace shell = support::shell;

const std::string kVersionKeys = "-k1,1V -k2,2n -k3,3n";

struct RunFiles {
    std::string frag, left, right, ends, sites;
    explicit RunFiles(const std::string& run)
        : frag(run + "_ATAC_Fragments.bed"),
          left(run + "_ATAC_Transposase_Sites_Left.bed"),
          right(run + "_ATAC_Transposase_Sites_Right.bed"),
          ends(run + "_ATAC_Fragment_Ends.bed"),
          sites(run + "_ATAC_Transposase_Sites.bed") {}
};

struct Compression {
    std::string file;
    std::string bgzip_message;
    std::string tabix_message;
};

std::string bgzip_command(const std::string& file, int threads) {
    return "bgzip -f " + file + " -@ " + std::to_string(threads);
}
std::string tabix_command(const std::string& file) { return "tabix -p bed " + file + ".gz"; }

std::vector<Compression> compressions(const RunFiles& files) {
    return {{files.sites, "bgzip transposase cut sites...", "tabix transposase cut sites..."},
            {files.frag, "bgzip fragments BED file...", "tabix fragments BED file..."},
            {files.ends, "bgzip fragment ends BED file...", "tabix fragment ends BED file..."}};
}

void remove_file(const std::string& path) {
    if (std::remove(path.c_str()) != 0) throw std::runtime_error("cannot remove " + path + ": " + std::strerror(errno));
}

// tabix refuses to replace an index; an earlier run's index goes first.
void remove_stale_index(const std::string& path) {
    if (std::remove(path.c_str()) != 0 && errno != ENOENT)
        throw std::runtime_error("cannot remove the old index " + path + ": " + std::strerror(errno));
}

}  // namespace

std::vector<std::string> post_process_commands(const std::string& output_fragments_tsv_fp, const std::string& run_name,
                                               int threads) {
    const RunFiles files(run_name);
    const std::string t = std::to_string(threads);
    std::vector<std::string> commands = {
        "sort --parallel " + t + " -S20G " + kVersionKeys + " " + shell::shell_quote(output_fragments_tsv_fp) +
            " -s > " + files.frag,
        "<" + files.frag + " awk -v OFS=\"\\t\" ' { print $1, $2, $2 + 1, $4, $5, \"+\" > \"" + files.left +
            "\" ; print $1, $3 - 1, $3, $4, $5, \"-\" } ' | sort " + kVersionKeys + " -s > \"" + files.right + "\"",
        "sort " + kVersionKeys + " --merge -s " + files.left + " " + files.right + " | tee " + files.ends +
            " | awk -v OFS=\"\\t\" ' { print $1, $2, $3, $4, $5 } ' > \"" + files.sites + "\""};
    for (const Compression& c : compressions(files)) {
        commands.push_back(bgzip_command(c.file, threads));
        commands.push_back(tabix_command(c.file));
    }
    return commands;
}

std::vector<std::string> post_process_fragments_tsv(const std::string& output_fragments_tsv_fp,
                                                    const std::string& run_name, std::optional<int> threads) {
    fragmap::check_atac_name("run name", run_name);
    const int t = threads.value_or(default_threads());
    const RunFiles files(run_name);
    const std::vector<std::string> commands = post_process_commands(output_fragments_tsv_fp, run_name, t);

    support::log::info("Getting fragments BED file...");
    shell::shell_command_log_stderr(commands[0]);
    support::log::info("Getting left and right transposase cut sites...");
    // awk creates the left file only when it writes a line: a table without fragments still gets one.
    support::write_text_file(files.left, "");
    shell::shell_command_log_stderr(commands[1]);
    support::log::info("Merge sort left and right transposase cut sites...");
    shell::shell_command_log_stderr(commands[2]);
    const std::vector<Compression> steps = compressions(files);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        support::log::info(steps[i].bgzip_message);
        shell::shell_command_log_stderr(commands[3 + 2 * i]);
        support::log::info(steps[i].tabix_message);
        remove_stale_index(steps[i].file + ".gz.tbi");
        shell::shell_command_log_stderr(commands[4 + 2 * i]);
    }
    remove_file(files.left);
    remove_file(files.right);
    support::log::info("ATAC: Done Generating Fragments Files");
    return {files.sites + ".gz",    files.sites + ".gz.tbi", files.frag + ".gz",
            files.frag + ".gz.tbi", files.ends + ".gz",      files.ends + ".gz.tbi"};
}

}  // namespace cutsitemaker

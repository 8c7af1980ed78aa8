/*
 * Writes one SplitTask into its split folder. write_split_task() makes the folder for the task's
 * split, then either appends a single-read contig record to the split's shared FASTA file or
 * writes the group's reads as FASTQ to a file per (sample, cell, chain), appending when the group
 * was already written from an earlier input file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "clonefold/Clonefold.h"
#include "support/Files.h"

namespace clonefold {

namespace {

// Opens, writes `text` with one write (repeated only for what a short write leaves) and closes,
// each step checked.
void write_file(const std::string& path, const std::string& text, bool append) {
    // O_APPEND adds to an existing file; otherwise O_TRUNC makes the new text replace old content.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
    if (fd < 0) throw std::runtime_error("Cannot open " + path + ": " + support::errno_text(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted write is retried with the same remaining bytes.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes makes no progress, so it is reported as EIO instead of
            // looping.
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            throw std::runtime_error("Cannot write " + path + ": " + support::errno_text(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw std::runtime_error("Cannot close " + path + ": " + support::errno_text(errno));
}

std::string fastq_text(const SplitTask& task, const std::string& cell_index) {
    std::string text;
    for (const SplitRead& read : task.reads) {
        // Reads without a sequence or quality are left out.
        if (read.seq.empty() || read.qual.empty()) continue;
        text += '@';
        text += std::to_string(read.label);
        text += ',';
        text += cell_index;
        text += ',';
        text += read.corrected_umi;
        // Example: label 12, cell 5 and UMI "ACGT" give the header "@12,5,ACGT,/1".
        text += ",/1\n";
        text += read.seq;
        text += "\n+\n";
        text += read.qual;
        text += '\n';
    }
    return text;
}

}  // namespace

std::string split_folder(const std::string& sample_name, const std::string& vdj_type, std::uint32_t split) {
    // Example: "S1", "TCR" and split 3 give "S1_Mendix_Reads_Fastq_TCR_3".
    return sample_name + "_Mendix_Reads_Fastq_" + vdj_type + "_" + std::to_string(split);
}

void write_split_task(const SplitTask& task, const std::string& vdj_type, const std::string& sample_name,
                      const std::string& folder) {
    const std::string cell_index = std::to_string(task.cell_index);
    const std::string chain_type(task.chain_type);
    const std::string out_folder =
        (folder == "." ? std::string() : folder + "/") + split_folder(sample_name, vdj_type, task.curr_split);
    ::mkdir(out_folder.c_str(), 0777);  // another worker may make it at the same moment

    if (task.is_single_read) {
        if (task.reads.empty() || task.reads.front().seq.empty()) return;
        // Example: cell 5 and chain "TRA" give the header ">5,5_TRA_1,1,1".
        const std::string record = ">" + cell_index + "," + cell_index + "_" + chain_type + "_1,1,1\n" +
                                   std::string(task.reads.front().seq) + "\n";
        // Always appended, because every single-read group of the split shares this one file.
        write_file(out_folder + "/single_read_contigs_" + std::to_string(task.curr_split) + ".fasta", record, true);
        return;
    }
    const std::string text = fastq_text(task, cell_index);
    if (text.empty()) return;
    // task.append decides between adding to and replacing the file for this (cell, chain).
    write_file(out_folder + "/" + sample_name + "_" + cell_index + "_" + chain_type + ".fastq", text, task.append);
}

}  // namespace clonefold

// Tagsplice <index_fastq> <r1_fastq>: writes, for each read pair, the R1 record with the pair's index read and
// its qualities in the comment ("@<name> <index seq>|<index qual>"), the form Readforge reads for ATAC pairs.
// Inputs may be named pipes, plain or gzip FASTQ; each is opened once and read in order.

#include <fcntl.h>
#include <htslib/bgzf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "CommandHelp.h"
#include "KSeq.h"

namespace {

// Large buffers: the inputs and the output are usually pipes, and each refill or flush is a system call.
constexpr std::size_t INPUT_BUFFER = 1 << 20;
constexpr std::size_t OUTPUT_BUFFER = 1 << 20;

class FastqInput {
public:
    explicit FastqInput(const char* path) : path_(path) {
        handle_ = klibpp::openBgzfInput(path);
        if (!handle_) throw std::runtime_error(std::string("cannot open ") + path + ": " + std::strerror(errno));
        stream_ = std::make_unique<klibpp::KStream>(handle_, bgzf_read, INPUT_BUFFER);
    }
    ~FastqInput() {
        stream_.reset();
        if (handle_) bgzf_close(handle_);
    }
    FastqInput(const FastqInput&) = delete;
    FastqInput& operator=(const FastqInput&) = delete;

    // The next record; false at the end of the input. Throws on a read error, a damaged or cut record.
    bool next(klibpp::KSeq& record) {
        if (*stream_ >> record) return true;
        if (!stream_->endOfInput()) throw std::runtime_error(stream_->failureMessage(path_));
        return false;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    BGZF* handle_ = nullptr;
    std::unique_ptr<klibpp::KStream> stream_;
};

// The read name without a trailing /1, /2 or /3.
std::string_view pair_name(const std::string& name) {
    if (name.size() >= 2 && name[name.size() - 2] == '/' && name.back() >= '1' && name.back() <= '3')
        return std::string_view(name).substr(0, name.size() - 2);
    return name;
}

void write(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
        throw std::runtime_error(std::string("cannot write the merged reads: ") + std::strerror(errno));
}

void merge(FastqInput& index, FastqInput& r1) {
    klibpp::KSeq indexRecord, r1Record;
    std::string out;
    for (size_t record = 1;; ++record) {
        const bool hasIndex = index.next(indexRecord);
        const bool hasR1 = r1.next(r1Record);
        if (!hasIndex && !hasR1) break;
        if (hasIndex != hasR1)
            throw std::runtime_error("record " + std::to_string(record) + ": " + (hasIndex ? r1.path() : index.path()) +
                                     " ends before " + (hasIndex ? index.path() : r1.path()));
        if (pair_name(indexRecord.name) != pair_name(r1Record.name))
            throw std::runtime_error("record " + std::to_string(record) + ": the index read " + indexRecord.name +
                                     " and the R1 read " + r1Record.name + " differ in name");
        if (indexRecord.seq.size() != indexRecord.qual.size() || r1Record.seq.size() != r1Record.qual.size())
            throw std::runtime_error("record " + std::to_string(record) + " (" + r1Record.name +
                                     "): sequence and quality lengths differ");
        // Readforge cuts the comment at '|' into the index read and its qualities: a '|' inside either would move
        // the cut.
        if (indexRecord.seq.find('|') != std::string::npos || indexRecord.qual.find('|') != std::string::npos)
            throw std::runtime_error("record " + std::to_string(record) + " (" + indexRecord.name + ") of " +
                                     index.path() + ": the index read holds '|', which cannot ride in the R1 comment");
        out.clear();
        out += '@';
        out += r1Record.name;
        out += ' ';
        out += indexRecord.seq;
        out += '|';
        out += indexRecord.qual;
        out += '\n';
        out += r1Record.seq;
        out += "\n+\n";
        out += r1Record.qual;
        out += '\n';
        write(out);
    }
    if (std::fflush(stdout) != 0)
        throw std::runtime_error(std::string("cannot write the merged reads: ") + std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
    static const char* USAGE = "Usage: Tagsplice <index_fastq> <r1_fastq>\n";
    if (isHelpRequest(argc, argv)) return printHelp(USAGE);
    if (argc != 3) {
        std::fputs(USAGE, stderr);
        return 1;
    }
    static char output_buffer[OUTPUT_BUFFER];
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof(output_buffer));
    // A pipe as large as the output buffer takes each flush in one step (a smaller grant only costs speed).
    (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, static_cast<int>(OUTPUT_BUFFER));
    try {
        struct stat first {
        }, second{};
        if (::stat(argv[1], &first) == 0 && ::stat(argv[2], &second) == 0 && first.st_dev == second.st_dev &&
            first.st_ino == second.st_ino)
            throw std::runtime_error(std::string("the index reads ") + argv[1] + " and the R1 reads " + argv[2] +
                                     " are the same file");
        FastqInput index(argv[1]);
        FastqInput r1(argv[2]);
        merge(index, r1);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Tagsplice: %s\n", error.what());
        return 1;
    }
    return 0;
}

#include <fcntl.h>
#include <htslib/bgzf.h>
#include <htslib/tbx.h>
#include <htslib/thread_pool.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <queue>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "FileDescriptor.h"
#include "Interruption.h"
#include "cutsitemaker/Cutsitemaker.h"
#include "fragmap/AtacNames.h"
#include "support/Files.h"
#include "support/PackageLogger.h"
#include "support/Shell.h"

// The fragments table is sorted once by `sort`; one pass over the sorted rows then writes the fragments, the
// fragment ends and the transposase sites, compressed by one pool of threads, each under a temporary name until it
// and its index are complete.
namespace cutsitemaker {

namespace {

namespace shell = support::shell;

const std::string kVersionKeys = "-k1,1V -k2,2n -k3,3n";
constexpr std::size_t kFlushBytes = 1 << 20;

// A bgzip-compressed file with its tabix index, written under "." + name + ".partial" names beside the final
// ones and renamed onto them by publish(); removed unless published.
class CompressedOutput {
public:
    // The temporary name of the file at `path`.
    static std::string temporary_name(const std::string& path) {
        const auto slash = path.rfind('/');
        return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".partial";
    }
    // The temporary names must be registered for removal on a stop (interruption::PartialOutputs) first.
    CompressedOutput(std::string path, hts_tpool* pool) : path_(std::move(path)), temp_(temporary_name(path_)) {
        int error = 0;
        interruption::createRegistered([&] {
            errno = 0;
            file_ = bgzf_open(temp_.c_str(), "w");
            error = errno;
        });
        if (!file_) throw std::runtime_error("cannot create " + temp_ + ": " + std::strerror(error));
        if (bgzf_thread_pool(file_, pool, 0) != 0) {
            bgzf_close(file_);
            file_ = nullptr;
            discard();
            throw std::runtime_error("cannot start the compression threads for " + temp_);
        }
    }
    ~CompressedOutput() {
        if (file_) bgzf_close(file_);
        if (!published_) discard();
    }
    CompressedOutput(const CompressedOutput&) = delete;
    CompressedOutput& operator=(const CompressedOutput&) = delete;

    std::string& buffer() { return buffer_; }
    void flush_if_full() {
        if (buffer_.size() >= kFlushBytes) flush();
    }
    void flush() {
        if (!buffer_.empty() && bgzf_write(file_, buffer_.data(), buffer_.size()) < 0) fail_write();
        buffer_.clear();
    }
    void close() {
        flush();
        const int status = bgzf_close(file_);
        file_ = nullptr;
        if (status != 0) fail_write();
    }
    // Writes the tabix index of the closed file (BED layout). The index file is made at once and written
    // through its descriptor when the index is complete: a stop that removed its name meanwhile leaves none.
    void index(int threads) {
        const std::string index_path = temp_ + ".tbi";
        FileDescriptor index_file;
        int error = 0;
        interruption::createRegistered([&] {
            index_file.reset(::open(index_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
            error = errno;
        });
        if (index_file.get() < 0) throw std::runtime_error("cannot create " + index_path + ": " + std::strerror(error));
        const std::string through_descriptor = "/proc/self/fd/" + std::to_string(index_file.get());
        if (tbx_index_build3(temp_.c_str(), through_descriptor.c_str(), 0, threads, &tbx_conf_bed) != 0)
            throw std::runtime_error("cannot index " + temp_ + " with tabix (BED layout)");
    }
    void publish() {
        rename(temp_, path_);
        rename(temp_ + ".tbi", path_ + ".tbi");
        published_ = true;
    }
    const std::string& path() const { return path_; }

private:
    [[noreturn]] void fail_write() const {
        const int err = errno;
        throw std::runtime_error("cannot write " + temp_ + (err ? ": " + std::string(std::strerror(err)) : ""));
    }
    static void rename(const std::string& from, const std::string& to) {
        if (std::rename(from.c_str(), to.c_str()) != 0)
            throw std::runtime_error("cannot rename " + from + " to " + to + ": " + std::strerror(errno));
    }
    void discard() const {
        ::unlink(temp_.c_str());
        ::unlink((temp_ + ".tbi").c_str());
    }

    std::string path_;
    std::string temp_;
    BGZF* file_ = nullptr;
    std::string buffer_;
    bool published_ = false;
};

struct ThreadPool {
    hts_tpool* pool;
    explicit ThreadPool(int threads) : pool(hts_tpool_init(std::max(1, threads))) {
        if (!pool) throw std::runtime_error("cannot start " + std::to_string(threads) + " compression threads");
    }
    ~ThreadPool() { hts_tpool_destroy(pool); }
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
};

// The fields of a row as awk splits it by default: runs of blanks and tabs separate, leading ones are skipped.
void split_fields(std::string_view line, std::string_view (&fields)[5]) {
    std::size_t at = 0;
    for (std::string_view& field : fields) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        const std::size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
        field = line.substr(start, at - start);
    }
}

// The numeric value of a field as awk reads it: the whole number at its start (0 when there is none).
std::int64_t number_of(std::string_view field) {
    std::size_t at = 0;
    bool negative = false;
    if (at < field.size() && (field[at] == '-' || field[at] == '+')) negative = field[at++] == '-';
    std::int64_t value = 0;
    for (; at < field.size() && field[at] >= '0' && field[at] <= '9'; ++at) value = value * 10 + (field[at] - '0');
    return negative ? -value : value;
}

void append_number(std::string& out, std::int64_t value) {
    char text[24];
    const int n = std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(value));
    out.append(text, static_cast<std::size_t>(n));
}

// A right cut site waiting for its place among the left ones: ordered by its end, then by fragment order.
struct RightSite {
    std::int64_t end;
    std::uint64_t order;
    std::string tail;  // "\t" + barcode + "\t" + count
    bool operator>(const RightSite& other) const { return end != other.end ? end > other.end : order > other.order; }
};

// Writes the cut sites of the sorted fragments: fragment ends (with the strand) and transposase sites (without).
// Left sites come in fragment order; right sites wait in a heap until no left site of the contig can sort
// before them. At equal keys the left sites come first.
class CutSiteWriter {
public:
    CutSiteWriter(CompressedOutput& ends, CompressedOutput& sites) : ends_(ends), sites_(sites) {}

    void fragment(std::string_view contig, std::int64_t start, std::int64_t end, std::string_view barcode,
                  std::string_view count) {
        if (contig != contig_) {
            flush_rights(INT64_MAX);
            contig_.assign(contig);
        }
        flush_rights(start);  // rights whose start (end - 1) lies before this left site's start
        tail_.assign("\t");
        tail_.append(barcode);
        tail_ += '\t';
        tail_.append(count);
        write_site(start, start + 1, tail_, '+');
        pending_.push(RightSite{end, order_++, tail_});
    }
    void finish() { flush_rights(INT64_MAX); }

private:
    void flush_rights(std::int64_t before) {
        while (!pending_.empty() && (before == INT64_MAX || pending_.top().end - 1 < before)) {
            const RightSite& site = pending_.top();
            write_site(site.end - 1, site.end, site.tail, '-');
            pending_.pop();
        }
    }
    void write_site(std::int64_t start, std::int64_t end, const std::string& tail, char strand) {
        std::string& sites = sites_.buffer();
        const std::size_t from = sites.size();
        sites.append(contig_);
        sites += '\t';
        append_number(sites, start);
        sites += '\t';
        append_number(sites, end);
        sites.append(tail);
        std::string& ends = ends_.buffer();
        ends.append(sites, from, std::string::npos);
        ends += '\t';
        ends += strand;
        ends += '\n';
        sites += '\n';
        ends_.flush_if_full();
        sites_.flush_if_full();
    }

    CompressedOutput& ends_;
    CompressedOutput& sites_;
    std::string contig_;
    std::string tail_;
    std::uint64_t order_ = 0;
    std::priority_queue<RightSite, std::vector<RightSite>, std::greater<>> pending_;
};

// Hands each line of a file (without its line feed) to `take`.
template <typename Take>
void for_each_line(const std::string& path, Take&& take) {
    std::FILE* in = std::fopen(path.c_str(), "rbe");
    if (!in) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(in, std::fclose);
    std::string pending;
    std::vector<char> chunk(1 << 20);
    std::size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), in)) > 0) {
        pending.append(chunk.data(), n);
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            take(std::string_view(pending).substr(start, nl - start));
        pending.erase(0, start);
    }
    if (std::ferror(in)) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    if (!pending.empty()) take(std::string_view(pending));
}

struct Compression {
    CompressedOutput* output;
    const char* bgzip_message;
    const char* tabix_message;
};

// A file removed when this object goes.
struct TemporaryFile {
    std::string path;
    ~TemporaryFile() { ::unlink(path.c_str()); }
};

}  // namespace

std::string fragments_sort_command(const std::string& output_fragments_tsv_fp, int threads,
                                   const std::string& sorted_path) {
    return "sort --parallel " + std::to_string(threads) + " -S20G " + kVersionKeys + " " +
           shell::shell_quote(output_fragments_tsv_fp) + " -s > " + shell::shell_quote(sorted_path);
}

std::vector<std::string> post_process_fragments_tsv(const std::string& output_fragments_tsv_fp,
                                                    const std::string& run_name, std::optional<int> threads) {
    fragmap::check_atac_name("run name", run_name);
    const int t = threads.value_or(default_threads());
    const std::string frag = run_name + "_ATAC_Fragments.bed.gz";
    const std::string ends = run_name + "_ATAC_Fragment_Ends.bed.gz";
    const std::string sites = run_name + "_ATAC_Transposase_Sites.bed.gz";

    support::log::info("Getting fragments BED file...");
    const TemporaryFile sorted{"." + run_name + "_ATAC_Fragments.bed.sorted.partial"};
    // A stop signal, handled by the program, removes them too.
    interruption::PartialOutputs unfinished;
    unfinished.add(sorted.path);
    for (const std::string& name : {frag, ends, sites}) {
        unfinished.add(CompressedOutput::temporary_name(name));
        unfinished.add(CompressedOutput::temporary_name(name) + ".tbi");
    }
    shell::RunOptions as_group;
    as_group.partial_outputs = {sorted.path};
    shell::shell_command_log_stderr(fragments_sort_command(output_fragments_tsv_fp, t, sorted.path), as_group);

    support::log::info("Getting left and right transposase cut sites...");
    support::log::info("Merge sort left and right transposase cut sites...");
    const ThreadPool pool(t);
    CompressedOutput frag_out(frag, pool.pool), ends_out(ends, pool.pool), sites_out(sites, pool.pool);
    CutSiteWriter cut_sites(ends_out, sites_out);
    std::string_view fields[5];
    for_each_line(sorted.path, [&](std::string_view line) {
        std::string& fragments = frag_out.buffer();
        fragments.append(line);
        fragments += '\n';
        frag_out.flush_if_full();
        split_fields(line, fields);
        cut_sites.fragment(fields[0], number_of(fields[1]), number_of(fields[2]), fields[3], fields[4]);
    });
    cut_sites.finish();

    // Each file is indexed as soon as it is complete, beside the compression of the next.
    std::exception_ptr failures[3];
    {
        const Compression steps[3] = {
            {&sites_out, "bgzip transposase cut sites...", "tabix transposase cut sites..."},
            {&frag_out, "bgzip fragments BED file...", "tabix fragments BED file..."},
            {&ends_out, "bgzip fragment ends BED file...", "tabix fragment ends BED file..."}};
        std::vector<std::jthread> indexers;
        for (int i = 0; i < 3; ++i) {
            support::log::info(steps[i].bgzip_message);
            steps[i].output->close();
            support::log::info(steps[i].tabix_message);
            indexers.emplace_back([&failures, output = steps[i].output, i, t] {
                try {
                    output->index(std::max(1, t / 3));
                } catch (...) {
                    failures[i] = std::current_exception();
                }
            });
        }
    }
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
    sites_out.publish();
    frag_out.publish();
    ends_out.publish();
    unfinished.complete();
    support::log::info("ATAC: Done Generating Fragments Files");
    return {sites, sites + ".tbi", frag, frag + ".tbi", ends, ends + ".tbi"};
}

}  // namespace cutsitemaker

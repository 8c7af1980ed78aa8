#include "fragments/Fragments.h"

#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/sam.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "fragments/ContigPattern.h"
#include "support/Files.h"
#include "support/PackageLogger.h"

namespace fragments {

namespace {

// A left mate whose mate lies further than this beyond the longest fragment cannot form one.
constexpr hts_pos_t kMateSlack = 16;
constexpr hts_pos_t kOpenEnd = HTS_POS_MAX / 4;
constexpr uint16_t kDroppedFlags = BAM_FUNMAP | BAM_FMUNMAP | BAM_FSECONDARY | BAM_FSUPPLEMENTARY | BAM_FQCFAIL;

struct FileCloser {
    void operator()(samFile* f) const { hts_close(f); }
};
struct HeaderDeleter {
    void operator()(sam_hdr_t* h) const { sam_hdr_destroy(h); }
};
struct IndexDeleter {
    void operator()(hts_idx_t* i) const { hts_idx_destroy(i); }
};
struct IteratorDeleter {
    void operator()(hts_itr_t* i) const { hts_itr_destroy(i); }
};
struct RecordDeleter {
    void operator()(bam1_t* r) const { bam_destroy1(r); }
};

// One open BAM with its header and index.
struct BamHandle {
    std::unique_ptr<samFile, FileCloser> file;
    std::unique_ptr<sam_hdr_t, HeaderDeleter> header;
    std::unique_ptr<hts_idx_t, IndexDeleter> index;

    explicit BamHandle(const std::string& path) {
        file.reset(hts_open(path.c_str(), "r"));
        if (!file) throw std::runtime_error("cannot open BAM file " + path);
        if (hts_get_format(file.get())->format != bam) throw std::runtime_error(path + " is not a BAM file");
        if (bgzf_check_EOF(file->fp.bgzf) == 0)
            throw std::runtime_error("BAM file " + path + " is truncated (its end-of-file block is missing)");
        header.reset(sam_hdr_read(file.get()));
        if (!header) throw std::runtime_error("cannot read the header of BAM file " + path);
        index.reset(sam_index_load(file.get(), path.c_str()));
        if (!index) throw std::runtime_error("BAM file " + path + " has no index (.bai or .csi); index it first");
    }
};

struct Span {
    int tid;
    hts_pos_t begin;
    hts_pos_t end;
};

// Cuts every selected contig into position ranges of about `chunksize` records each, using the
// record counts of the index.
std::vector<Span> plan_spans(const BamHandle& bam, const ContigPattern& pattern, std::int64_t chunksize) {
    std::vector<Span> spans;
    const int contigs = sam_hdr_nref(bam.header.get());
    for (int tid = 0; tid < contigs; ++tid) {
        if (!pattern.matches_start(sam_hdr_tid2name(bam.header.get(), tid))) continue;
        const hts_pos_t length = sam_hdr_tid2len(bam.header.get(), tid);
        uint64_t mapped = 0, unmapped = 0;
        std::int64_t parts = 1;
        if (hts_idx_get_stat(bam.index.get(), tid, &mapped, &unmapped) == 0) {
            const auto records = static_cast<std::int64_t>(mapped + unmapped);
            if (records == 0) continue;
            if (chunksize > 0) parts = std::max<std::int64_t>(1, (records + chunksize - 1) / chunksize);
        }
        const hts_pos_t extent = std::max<hts_pos_t>(1, length);
        const hts_pos_t step = (extent + parts - 1) / parts;
        for (hts_pos_t begin = 0; begin < extent; begin += step) {
            // The last span also takes any record placed beyond the declared length.
            const hts_pos_t end = begin + step >= extent ? kOpenEnd : begin + step;
            spans.push_back({tid, begin, end});
        }
    }
    return spans;
}

struct Fragment {
    hts_pos_t start;
    hts_pos_t end;
    std::string barcode;
};

// A left mate waiting for its mate.
struct HeldMate {
    hts_pos_t pos;
    hts_pos_t end;
    hts_pos_t mate_pos;
    bool reverse;
    std::string barcode;
    uint64_t serial;
};

class SpanReader {
public:
    SpanReader(const std::string& path, const Options& options) : path_(path), options_(options), bam_(path) {}

    // The table lines of the span's fragments, sorted and collapsed.
    std::string read(const Span& span) {
        const hts_pos_t reach = options_.max_distance + kMateSlack;
        std::unique_ptr<hts_itr_t, IteratorDeleter> it(
            sam_itr_queryi(bam_.index.get(), span.tid, span.begin, std::min(span.end + reach, kOpenEnd)));
        if (!it) throw std::runtime_error("cannot query BAM file " + path_);
        held_.clear();
        waiting_ = {};
        std::vector<Fragment> found;
        hts_pos_t last_pos = -1;
        int status;
        while ((status = sam_itr_next(bam_.file.get(), it.get(), record_.get())) >= 0) {
            const bam1_core_t& core = record_->core;
            if (core.pos < last_pos) throw std::runtime_error("BAM file " + path_ + " is not sorted by coordinate");
            last_pos = core.pos;
            if (core.pos < span.begin) continue;
            if (core.pos >= span.end && held_.empty()) break;
            forget_unmatched(core.pos);
            take(span, found);
        }
        if (status < -1) throw std::runtime_error("cannot read BAM file " + path_ + ": it is damaged or truncated");
        return table_lines(sam_hdr_tid2name(bam_.header.get(), span.tid), found);
    }

private:
    std::optional<std::string> barcode() const {
        const uint8_t* tag = bam_aux_get(record_.get(), options_.cellbarcode.c_str());
        if (!tag || (*tag != 'Z' && *tag != 'H')) return std::nullopt;
        return std::string(bam_aux2Z(tag));
    }

    // Left mates whose mates should have come by now have none in reach: they go.
    void forget_unmatched(hts_pos_t pos) {
        while (!waiting_.empty() && std::get<0>(waiting_.top()) < pos) {
            const auto [mate_pos, serial, name] = waiting_.top();
            waiting_.pop();
            auto found = held_.find(name);
            if (found != held_.end() && found->second.serial == serial) held_.erase(found);
        }
    }

    void take(const Span& span, std::vector<Fragment>& found) {
        const bam1_core_t& core = record_->core;
        if ((core.flag & kDroppedFlags) || !(core.flag & BAM_FPAIRED)) return;
        if (core.qual < options_.min_mapq || core.mtid != core.tid) return;
        const bool reverse = core.flag & BAM_FREVERSE;
        if (reverse == static_cast<bool>(core.flag & BAM_FMREVERSE)) return;
        std::string name = bam_get_qname(record_.get());
        auto held = held_.find(name);
        const bool left = core.mpos > core.pos || (core.mpos == core.pos && held == held_.end());
        if (left) {
            if (core.pos >= span.end || core.mpos - core.pos > options_.max_distance + kMateSlack) return;
            std::optional<std::string> cb = barcode();
            if (!cb) return;
            const uint64_t serial = ++serial_;
            waiting_.emplace(core.mpos, serial, name);
            held_[std::move(name)] =
                HeldMate{core.pos, bam_endpos(record_.get()), core.mpos, reverse, std::move(*cb), serial};
            return;
        }
        if (held == held_.end()) return;
        HeldMate mate = std::move(held->second);
        held_.erase(held);
        if (mate.mate_pos != core.pos || mate.pos != core.mpos || !barcode()) return;
        const hts_pos_t forward_start = reverse ? mate.pos : core.pos;
        const hts_pos_t reverse_end = reverse ? bam_endpos(record_.get()) : mate.end;
        const hts_pos_t start = forward_start + options_.shifts[0];
        const hts_pos_t end = reverse_end + options_.shifts[1];
        const hts_pos_t length = end - start;
        if (length < options_.min_distance || length > options_.max_distance) return;
        found.push_back({start, end, std::move(mate.barcode)});
    }

    static std::string table_lines(const char* contig, std::vector<Fragment>& found) {
        std::sort(found.begin(), found.end(), [](const Fragment& a, const Fragment& b) {
            return std::tie(a.start, a.end, a.barcode) < std::tie(b.start, b.end, b.barcode);
        });
        std::string text;
        for (std::size_t i = 0; i < found.size();) {
            std::size_t j = i + 1;
            while (j < found.size() && found[j].start == found[i].start && found[j].end == found[i].end &&
                   found[j].barcode == found[i].barcode)
                ++j;
            text += contig;
            text += '\t' + std::to_string(found[i].start) + '\t' + std::to_string(found[i].end) + '\t' +
                    found[i].barcode + '\t' + std::to_string(j - i) + '\n';
            i = j;
        }
        return text;
    }

    std::string path_;
    const Options& options_;
    BamHandle bam_;
    std::unique_ptr<bam1_t, RecordDeleter> record_{bam_init1()};
    std::unordered_map<std::string, HeldMate> held_;
    using Waiting = std::tuple<hts_pos_t, uint64_t, std::string>;
    std::priority_queue<Waiting, std::vector<Waiting>, std::greater<Waiting>> waiting_;
    uint64_t serial_ = 0;
};

// Spans are read by the workers in any order and written strictly in span order; a worker does
// not run more than a window of spans ahead of the writer, so the buffered text stays bounded.
class SpanScheduler {
public:
    SpanScheduler(std::size_t spans, std::size_t window) : results_(spans), window_(window) {}

    std::optional<std::size_t> next() {
        std::unique_lock lock(mutex_);
        const std::size_t index = next_++;
        if (index >= results_.size()) return std::nullopt;
        changed_.wait(lock, [&] { return failure_ || index < written_ + window_; });
        if (failure_) return std::nullopt;
        return index;
    }
    void done(std::size_t index, std::string text) {
        std::lock_guard lock(mutex_);
        results_[index] = std::move(text);
        changed_.notify_all();
    }
    void fail(std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = error;
        changed_.notify_all();
    }
    // Hands the spans' texts to `write` in order; rethrows a worker's failure.
    void write_in_order(const std::function<void(const std::string&)>& write) {
        for (std::size_t index = 0; index < results_.size(); ++index) {
            std::string text;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return failure_ || results_[index].has_value(); });
                if (failure_) std::rethrow_exception(failure_);
                text = std::move(*results_[index]);
                results_[index].reset();
                ++written_;
                changed_.notify_all();
            }
            write(text);
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::optional<std::string>> results_;
    std::size_t window_;
    std::size_t next_ = 0;
    std::size_t written_ = 0;
    std::exception_ptr failure_;
};

}  // namespace

void write_fragments(const std::string& bam_path, const std::string& output_path, const Options& options) {
    const ContigPattern pattern(options.chromosomes);
    std::vector<Span> spans;
    {
        const BamHandle bam(bam_path);
        spans = plan_spans(bam, pattern, options.chunksize);
    }
    support::AtomicFile output(output_path);
    const auto workers = static_cast<std::size_t>(std::max(1, options.nproc));
    support::log::info("Reading " + std::to_string(spans.size()) + " spans of " + bam_path + " with " +
                       std::to_string(workers) + " workers");
    SpanScheduler scheduler(spans.size(), 2 * workers);
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            try {
                SpanReader reader(bam_path, options);
                while (const auto index = scheduler.next()) scheduler.done(*index, reader.read(spans[*index]));
            } catch (...) {
                scheduler.fail(std::current_exception());
            }
        });
    }
    struct Joiner {
        std::vector<std::thread>& threads;
        ~Joiner() {
            for (auto& t : threads) t.join();
        }
    } joiner{threads};

    const std::size_t progress_step = std::max<std::size_t>(1, spans.size() / 10);
    std::size_t written = 0;
    try {
        scheduler.write_in_order([&](const std::string& text) {
            output.write(text);
            if (++written % progress_step == 0 && written < spans.size())
                support::log::info("Fragments: " + std::to_string(written) + " of " + std::to_string(spans.size()) +
                                   " spans written");
        });
    } catch (...) {
        scheduler.fail(std::current_exception());
        throw;
    }
    output.commit();
}

}  // namespace fragments

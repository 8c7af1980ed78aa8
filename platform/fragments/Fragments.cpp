#include "fragments/Fragments.h"

#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/sam.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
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

// The index that htslib loads for `path`, when there is one: <bam>.bai, <stem>.bai, <bam>.csi, <stem>.csi.
std::optional<std::string> index_path(const std::string& path) {
    const std::string stem = path.size() > 4 && path.ends_with(".bam") ? path.substr(0, path.size() - 4) : path;
    struct stat info {};
    for (const std::string& candidate : {path + ".bai", stem + ".bai", path + ".csi", stem + ".csi"})
        if (::stat(candidate.c_str(), &info) == 0) return candidate;
    return std::nullopt;
}

// Why a BAM cannot be read through its index: an index written before the BAM's last change does not describe it
// (its offsets point anywhere), otherwise the file is damaged.
std::string read_failure(const std::string& path) {
    const std::optional<std::string> index = index_path(path);
    struct stat bam_info {
    }, index_info{};
    if (index && ::stat(path.c_str(), &bam_info) == 0 && ::stat(index->c_str(), &index_info) == 0) {
        const auto nanoseconds = [](const struct timespec& t) {
            return static_cast<long double>(t.tv_sec) * 1e9L + static_cast<long double>(t.tv_nsec);
        };
        if (nanoseconds(index_info.st_mtim) < nanoseconds(bam_info.st_mtim))
            return "cannot read BAM file " + path + " through its index: the index " + *index +
                   " is older than the BAM, which changed after it was indexed; index it again";
    }
    return "cannot read BAM file " + path + ": it is damaged or truncated";
}

// An index written well before the BAM's last change (more than the second that a BAM written with its index
// may take to be closed after it) does not describe the BAM: reading through it fails, or silently misses records.
void check_index_age(const std::string& path) {
    const std::optional<std::string> index = index_path(path);
    struct stat bam_info {
    }, index_info{};
    if (!index || ::stat(path.c_str(), &bam_info) != 0 || ::stat(index->c_str(), &index_info) != 0) return;
    if (index_info.st_mtim.tv_sec + 1 < bam_info.st_mtim.tv_sec)
        throw std::runtime_error("the index " + *index + " is older than BAM file " + path +
                                 ": the BAM changed after it was indexed; index it again");
}

// An index that is not the BAM's own (written for another BAM copied or renamed over it): it lists another number of
// contigs, places records beyond the end of the BAM, or where the BAM holds no record of the contig (probed for a
// few contigs spread over the header). Reading through it fails somewhere in the middle, or silently misses records.
void check_index_belongs(const std::string& path, samFile* file, const sam_hdr_t* header, const hts_idx_t* index) {
    const std::optional<std::string> index_name = index_path(path);
    const std::string named = index_name.value_or(path + ".bai");
    struct stat bam_info {
    }, index_info{};
    if (::stat(path.c_str(), &bam_info) != 0 || ::stat(named.c_str(), &index_info) != 0) return;
    const bool newer = std::tie(index_info.st_mtim.tv_sec, index_info.st_mtim.tv_nsec) >
                       std::tie(bam_info.st_mtim.tv_sec, bam_info.st_mtim.tv_nsec);
    const auto refuse = [&](const std::string& why) {
        throw std::runtime_error("the index " + named + " does not belong to BAM file " + path + ": " + why +
                                 "; it was written for another BAM (the index is " + (newer ? "newer" : "older") +
                                 " than the BAM); index the BAM again");
    };
    const int contigs = sam_hdr_nref(header);
    if (hts_idx_nseq(index) != contigs)
        refuse("it lists " + std::to_string(hts_idx_nseq(index)) + " contigs, the BAM's header " +
               std::to_string(contigs));
    const std::uint64_t bam_bytes = static_cast<std::uint64_t>(bam_info.st_size);
    std::vector<std::pair<int, std::uint64_t>> first_records;  // contig, virtual offset of its first chunk
    for (int tid = 0; tid < contigs; ++tid) {
        std::unique_ptr<hts_itr_t, IteratorDeleter> all(sam_itr_queryi(index, tid, 0, HTS_POS_MAX));
        if (!all) continue;
        if (all->n_off > 0) first_records.emplace_back(tid, all->off[0].u);
        for (int i = 0; i < all->n_off; ++i) {
            const std::uint64_t block = std::max(all->off[i].u, all->off[i].v) >> 16;
            if (block >= bam_bytes)
                refuse("it places records of " + std::string(sam_hdr_tid2name(header, tid)) + " at byte " +
                       std::to_string(block) + ", beyond the BAM's " + std::to_string(bam_bytes) + " bytes");
        }
    }
    constexpr std::size_t kProbes = 64;
    const std::size_t probes = std::min(first_records.size(), kProbes);
    std::unique_ptr<bam1_t, RecordDeleter> record(bam_init1());
    for (std::size_t k = 0; k < probes; ++k) {
        const auto [tid, offset] = first_records[k * first_records.size() / probes];
        const bool read = bgzf_seek(file->fp.bgzf, static_cast<std::int64_t>(offset), SEEK_SET) == 0 &&
                          bam_read1(file->fp.bgzf, record.get()) >= 0;
        if (!read || record->core.tid != tid)
            refuse("at byte " + std::to_string(offset >> 16) + ", where it places the first records of " +
                   sam_hdr_tid2name(header, tid) + ", the BAM holds no record of that contig");
    }
}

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
        check_index_age(path);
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
    std::string barcode;
};

struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

class SpanReader {
public:
    SpanReader(const std::string& path, const Options& options) : path_(path), options_(options), bam_(path) {}

    // The table lines of the span's fragments, sorted and collapsed. A pair belongs to the span of
    // its forward mate, so pairs of one fragment meet in one span. The query returns the records
    // overlapping the span: a reverse mate that starts before the span but ends inside it is read.
    std::string read(const Span& span) {
        const hts_pos_t reach = options_.max_distance + kMateSlack;
        const hts_pos_t shortest =
            options_.min_distance + options_.shifts[0] - options_.shifts[1];  // reverse end - forward start
        const hts_pos_t query_begin = std::max<hts_pos_t>(0, span.begin - std::max<hts_pos_t>(0, 1 - shortest));
        std::unique_ptr<hts_itr_t, IteratorDeleter> it(
            sam_itr_queryi(bam_.index.get(), span.tid, query_begin, std::min(span.end + reach, kOpenEnd)));
        if (!it) throw std::runtime_error(read_failure(path_));
        held_.clear();
        found_.clear();
        hts_pos_t last_pos = -1;
        std::size_t since_sweep = 0;
        int status;
        while ((status = sam_itr_next(bam_.file.get(), it.get(), record_.get())) >= 0) {
            const bam1_core_t& core = record_->core;
            if (core.pos < last_pos) throw std::runtime_error("BAM file " + path_ + " is not sorted by coordinate");
            last_pos = core.pos;
            if (core.pos >= span.end && held_.empty()) break;
            if (++since_sweep == kSweepInterval) {
                forget_unmatched(core.pos);
                since_sweep = 0;
            }
            take(span);
        }
        if (status < -1) throw std::runtime_error(read_failure(path_));
        return table_lines(sam_hdr_tid2name(bam_.header.get(), span.tid));
    }

private:
    // Records between two sweeps of the left mates whose mates can no longer come.
    static constexpr std::size_t kSweepInterval = 4096;

    const uint8_t* barcode_tag() {
        const uint8_t* tag = bam_aux_get(record_.get(), options_.cellbarcode.c_str());
        ++tag_checks_;
        if (!(tag && (*tag == 'Z' || *tag == 'H'))) return nullptr;
        ++tags_found_;
        return tag;
    }

    // Left mates whose mates should have come before `pos` have none: they go, so that memory
    // stays bounded by the records within reach.
    void forget_unmatched(hts_pos_t pos) {
        std::erase_if(held_, [pos](const auto& entry) { return entry.second.mate_pos < pos; });
    }

    void take(const Span& span) {
        const bam1_core_t& core = record_->core;
        if ((core.flag & kDroppedFlags) || !(core.flag & BAM_FPAIRED)) return;
        if (core.qual < options_.min_mapq || core.mtid != core.tid) return;
        const bool reverse = core.flag & BAM_FREVERSE;
        if (reverse == static_cast<bool>(core.flag & BAM_FMREVERSE)) return;
        const std::string_view name(bam_get_qname(record_.get()), core.l_qname - core.l_extranul - 1);
        auto held = held_.empty() ? held_.end() : held_.find(name);
        const bool left = core.mpos > core.pos || (core.mpos == core.pos && held == held_.end());
        if (left) {
            const hts_pos_t forward_pos = reverse ? core.mpos : core.pos;
            if (forward_pos < span.begin || forward_pos >= span.end) return;
            if (core.mpos - core.pos > options_.max_distance + kMateSlack) return;
            const uint8_t* tag = barcode_tag();
            if (!tag) return;
            held_.insert_or_assign(std::string(name),
                                   HeldMate{core.pos, bam_endpos(record_.get()), core.mpos, bam_aux2Z(tag)});
            return;
        }
        if (held == held_.end()) return;
        HeldMate mate = std::move(held->second);
        held_.erase(held);
        if (mate.mate_pos != core.pos || mate.pos != core.mpos || !barcode_tag()) return;
        const hts_pos_t forward_start = reverse ? mate.pos : core.pos;
        const hts_pos_t reverse_end = reverse ? bam_endpos(record_.get()) : mate.end;
        const hts_pos_t start = forward_start + options_.shifts[0];
        const hts_pos_t end = reverse_end + options_.shifts[1];
        const hts_pos_t length = end - start;
        if (length < options_.min_distance || length > options_.max_distance) return;
        found_.push_back({start, end, std::move(mate.barcode)});
    }

    std::string table_lines(std::string_view contig) {
        std::sort(found_.begin(), found_.end(), [](const Fragment& a, const Fragment& b) {
            return std::tie(a.start, a.end, a.barcode) < std::tie(b.start, b.end, b.barcode);
        });
        std::string text;
        text.reserve(found_.size() * (contig.size() + 32));
        char number[24];
        auto append_number = [&](std::int64_t value) {
            const auto [end, ec] = std::to_chars(number, number + sizeof(number), value);
            text.append(number, end);
        };
        for (std::size_t i = 0; i < found_.size();) {
            std::size_t j = i + 1;
            while (j < found_.size() && found_[j].start == found_[i].start && found_[j].end == found_[i].end &&
                   found_[j].barcode == found_[i].barcode)
                ++j;
            text.append(contig);
            text += '\t';
            append_number(found_[i].start);
            text += '\t';
            append_number(found_[i].end);
            text += '\t';
            text.append(found_[i].barcode);
            text += '\t';
            append_number(static_cast<std::int64_t>(j - i));
            text += '\n';
            i = j;
        }
        return text;
    }

public:
    // Reads that passed every other test and were looked at for the cell tag, and those that carried it.
    std::uint64_t tag_checks() const { return tag_checks_; }
    std::uint64_t tags_found() const { return tags_found_; }

private:
    std::uint64_t tag_checks_ = 0;
    std::uint64_t tags_found_ = 0;
    std::string path_;
    const Options& options_;
    BamHandle bam_;
    std::unique_ptr<bam1_t, RecordDeleter> record_{bam_init1()};
    std::unordered_map<std::string, HeldMate, NameHash, std::equal_to<>> held_;
    std::vector<Fragment> found_;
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
        check_index_belongs(bam_path, bam.file.get(), bam.header.get(), bam.index.get());
        spans = plan_spans(bam, pattern, options.chunksize);
    }
    support::AtomicFile output(output_path);
    const auto workers = static_cast<std::size_t>(std::max(1, options.nproc));
    support::log::info("Reading " + std::to_string(spans.size()) + " spans of " + bam_path + " with " +
                       std::to_string(workers) + " workers");
    SpanScheduler scheduler(spans.size(), workers + 1);
    std::vector<std::thread> threads;
    std::atomic<std::uint64_t> tag_checks{0}, tags_found{0};
    for (std::size_t w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            try {
                SpanReader reader(bam_path, options);
                while (const auto index = scheduler.next()) scheduler.done(*index, reader.read(spans[*index]));
                tag_checks += reader.tag_checks();
                tags_found += reader.tags_found();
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
    for (auto& thread : threads) thread.join();
    threads.clear();
    if (tag_checks.load() > 0 && tags_found.load() == 0)
        throw std::runtime_error("no read of BAM file " + bam_path + " carries the cell tag " + options.cellbarcode +
                                 " (of type Z): the BAM holds no cell labels to make fragments of");
    output.commit();
}

}  // namespace fragments

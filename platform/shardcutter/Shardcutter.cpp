// Shardcutter <bam> <records_per_part> <prefix> <threads>
//
// Writes <prefix>.0001.bam, <prefix>.0002.bam, ... each with the input header and up to
// records_per_part records in input order. The records of one read name always stay together,
// so a part may hold more records when a read's records straddle the limit. 0 records per part
// gives one part; an input without records gives one part holding only the header. Parts are
// written under temporary names and renamed once the whole input has been split; on any error
// the program removes what it wrote, prints a message and ends with status 1.

#include <htslib/hts.h>
#include <htslib/sam.h>
#include <htslib/thread_pool.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BamEndOfFile.h"
#include "CommandHelp.h"
#include "WriteFailure.h"

namespace {

class SplitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

bool parseCount(const char* text, unsigned long& value) {
    if (*text == '\0') return false;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
    }
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(text, &end, 10);
    return errno == 0 && *end == '\0';
}

std::string partName(const std::string& prefix, size_t number) {
    char suffix[32];
    std::snprintf(suffix, sizeof(suffix), ".%04zu.bam", number);
    return prefix + suffix;
}

class ThreadPool {
public:
    explicit ThreadPool(int threads) {
        _pool.pool = threads > 1 ? hts_tpool_init(threads) : nullptr;
        if (threads > 1 && _pool.pool == nullptr) throw SplitError("cannot start the compression threads");
    }
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ~ThreadPool() {
        if (_pool.pool != nullptr) hts_tpool_destroy(_pool.pool);
    }
    void attach(htsFile* file) {
        if (_pool.pool != nullptr && hts_set_opt(file, HTS_OPT_THREAD_POOL, &_pool) != 0) {
            throw SplitError("cannot attach the thread pool");
        }
    }

private:
    htsThreadPool _pool{nullptr, 0};
};

BGZF* bgzfOf(htsFile* file) { return file->is_bgzf ? file->fp.bgzf : nullptr; }

// Closes a file on every path; `close` reports a failing close. A failed write, flush or close of
// an output names the file and the cause.
class HtsFile {
public:
    HtsFile(const std::string& path, const char* mode)
        : _path(path), _writing(mode[0] == 'w'), _file(hts_open(path.c_str(), mode)) {
        if (_file == nullptr) throw SplitError("cannot open " + path + ": " + std::strerror(errno));
    }
    HtsFile(const HtsFile&) = delete;
    HtsFile& operator=(const HtsFile&) = delete;
    ~HtsFile() {
        if (_file != nullptr) hts_close(_file);
    }
    htsFile* get() const { return _file; }
    void close() {
        htsFile* file = _file;
        _file = nullptr;
        const int flushError = _writing ? flushBgzf(bgzfOf(file)) : 0;
        errno = 0;
        const int closed = hts_close(file);
        if (flushError != 0 || (closed != 0 && _writing)) {
            throw SplitError(cannotWriteMessage(_path, flushError != 0 ? flushError : errno));
        }
        if (closed != 0) throw SplitError("failed to close " + _path);
    }
    // The error for a failed write into this output.
    SplitError writeFailure() const {
        const int kept = bgzfWriteError(bgzfOf(_file));
        return SplitError(cannotWriteMessage(_path, kept != 0 ? kept : errno));
    }

private:
    std::string _path;
    bool _writing;
    htsFile* _file;
};

class Splitter {
public:
    Splitter(const std::string& prefix, sam_hdr_t* header, ThreadPool& pool)
        : _prefix(prefix), _header(header), _pool(pool) {}
    Splitter(const Splitter&) = delete;
    Splitter& operator=(const Splitter&) = delete;
    ~Splitter() {
        _part.reset();
        if (!_committed) {
            for (const std::string& name : _temporaryNames) std::remove(name.c_str());
        }
    }

    void startPart() {
        closePart();
        _temporaryNames.push_back(partName(_prefix, _temporaryNames.size() + 1) + ".tmp");
        // The parts are read once and deleted by the caller: the fastest compression level serves.
        _part = std::make_unique<HtsFile>(_temporaryNames.back(), "wb1");
        _pool.attach(_part->get());
        if (sam_hdr_write(_part->get(), _header) != 0) throw _part->writeFailure();
        _recordsInPart = 0;
    }
    void write(const bam1_t* record) {
        if (sam_write1(_part->get(), _header, record) < 0) throw _part->writeFailure();
        ++_recordsInPart;
    }
    unsigned long recordsInPart() const { return _part ? _recordsInPart : 0; }
    bool hasPart() const { return static_cast<bool>(_part); }

    void commit() {
        if (!_part) startPart();
        closePart();
        for (size_t i = 0; i < _temporaryNames.size(); ++i) {
            const std::string finalName = partName(_prefix, i + 1);
            if (std::rename(_temporaryNames[i].c_str(), finalName.c_str()) != 0) {
                throw SplitError("cannot rename " + _temporaryNames[i] + " to " + finalName + ": " +
                                 std::strerror(errno));
            }
        }
        _committed = true;
    }

private:
    void closePart() {
        if (!_part) return;
        _part->close();
        _part.reset();
    }

    std::string _prefix;
    sam_hdr_t* _header;
    ThreadPool& _pool;
    std::unique_ptr<HtsFile> _part;
    std::vector<std::string> _temporaryNames;
    unsigned long _recordsInPart = 0;
    bool _committed = false;
};

struct HeaderHolder {
    sam_hdr_t* header;
    ~HeaderHolder() {
        if (header != nullptr) sam_hdr_destroy(header);
    }
};

struct RecordHolder {
    bam1_t* record = bam_init1();
    ~RecordHolder() { bam_destroy1(record); }
};

void split(const std::string& inputPath, unsigned long recordsPerPart, const std::string& prefix, int threads) {
    ThreadPool pool(threads);
    HtsFile input(inputPath, "r");
    // The header is read before the pool is attached: reading it checks the end-of-file block, and
    // htslib's threaded reader can deadlock on that check when the file was cut short.
    HeaderHolder header{sam_hdr_read(input.get())};
    if (header.header == nullptr) throw SplitError("cannot read the header of " + inputPath);
    if (bamEndOfFileMissing(input.get())) throw SplitError(truncatedBamMessage(inputPath));
    pool.attach(input.get());
    RecordHolder holder;
    if (holder.record == nullptr) throw SplitError("out of memory");
    Splitter splitter(prefix, header.header, pool);
    std::string previousName;
    int result = 0;
    while ((result = sam_read1(input.get(), header.header, holder.record)) >= 0) {
        const char* name = bam_get_qname(holder.record);
        const bool newRead = !splitter.hasPart() || previousName != name;
        if (!splitter.hasPart() || (newRead && recordsPerPart > 0 && splitter.recordsInPart() >= recordsPerPart)) {
            splitter.startPart();
        }
        splitter.write(holder.record);
        if (newRead) previousName = name;
    }
    if (result != -1) throw SplitError("truncated or corrupt input " + inputPath);
    input.close();
    splitter.commit();
}

}  // namespace

int main(int argc, char** argv) {
    static const char* USAGE = "Usage: Shardcutter <bam> <records_per_part> <prefix> <threads>\n";
    if (isHelpRequest(argc, argv)) return printHelp(USAGE);
    if (argc != 5) {
        std::fputs(USAGE, stderr);
        return 1;
    }
    unsigned long recordsPerPart = 0;
    unsigned long threads = 0;
    if (!parseCount(argv[2], recordsPerPart)) {
        std::fprintf(stderr, "Shardcutter: records_per_part must be a whole number, got '%s'\n", argv[2]);
        return 1;
    }
    if (!parseCount(argv[4], threads) || threads == 0 || threads > 1024) {
        std::fprintf(stderr, "Shardcutter: threads must be a number from 1 to 1024, got '%s'\n", argv[4]);
        return 1;
    }
    if (argv[3][0] == '\0') {
        std::fprintf(stderr, "Shardcutter: the prefix may not be empty\n");
        return 1;
    }
    try {
        split(argv[1], recordsPerPart, argv[3], static_cast<int>(threads));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Shardcutter: %s\n", error.what());
        return 1;
    }
    return 0;
}

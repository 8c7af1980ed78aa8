#include "AnnotationThread.h"

#include <htslib/thread_pool.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "BamEndOfFile.h"
#include "GenemeterState.h"
#include "Interruption.h"
#include "ReadAnnotation.h"
#include "ReadName.h"
#include "WriteFailure.h"

namespace {

const std::string THREAD_NAME = "annotationMetricsAndCounting";

std::string errnoText() { return std::strerror(errno); }

// An output is made while no stop signal is being handled: one that comes while another thread opens
// a part either finds the part and removes it, or keeps the part from being made.
htsFile* openOutput(const std::string& path, const char* mode) {
    htsFile* file = nullptr;
    interruption::createRegistered([&] { file = hts_open(path.c_str(), mode); });
    return file;
}

// An open BAM file that is closed (and the close checked) when the fragment is done.
class BamHandle {
public:
    BamHandle(const std::string& path, const char* mode)
        : _path(path),
          _writing(mode[0] == 'w'),
          _file(_writing ? openOutput(path, mode) : hts_open(path.c_str(), mode)) {}
    BamHandle(const BamHandle&) = delete;
    BamHandle& operator=(const BamHandle&) = delete;
    ~BamHandle() { close(); }

    htsFile* get() const { return _file; }
    void close() {
        if (_file == nullptr) return;
        // With a thread pool the blocks are written in the pool's threads: the cause is the one the
        // file layer kept.
        const int flushError = _writing && _file->is_bgzf ? flushBgzf(_file->fp.bgzf) : 0;
        errno = 0;
        int result = hts_close(_file);
        const int error = flushError != 0 ? flushError : errno;
        if (flushError != 0) result = -1;
        _file = nullptr;
        // A failing close loses no data of an input, whose read failure is reported by itself.
        if (result != 0 && _writing) {
            TERMINATE_STATE.report(THREAD_NAME + ": Failed to close BAM file: " + _path +
                                   ". errno desc: " + std::strerror(error != 0 ? error : EIO));
        }
    }

private:
    std::string _path;
    bool _writing;
    htsFile* _file;
};

// Frees the records of the chunk in hand on every way out of the fragment loop.
struct OwnedChunk {
    Chunk chunk;
    OwnedChunk() = default;
    OwnedChunk(const OwnedChunk&) = delete;
    OwnedChunk& operator=(const OwnedChunk&) = delete;
    ~OwnedChunk() { freeVectorBamRecords(chunk); }
};

struct HeaderDeleter {
    void operator()(sam_hdr_t* header) const { sam_hdr_destroy(header); }
};

void handOver(std::string& buffer, const std::string& fileName, std::ofstream& stream, std::mutex& mutex,
              std::atomic<uint64_t>& blocks) {
    ReadAnnotationFiles::mCompressAndWriteBufferToGzFile(buffer, fileName, stream, mutex);
    ++blocks;
    buffer.clear();
}

void handOverFull(ReadAnnotationFiles& files, std::string& tcrBuffer, std::string& bcrBuffer, size_t threshold) {
    if (tcrBuffer.size() >= threshold && !tcrBuffer.empty()) {
        handOver(tcrBuffer, files.mVdjTcrFileName, files.mVdjTcrStream, files.mVdjTcrMutex, files.mVdjTcrBlockCount);
    }
    if (bcrBuffer.size() >= threshold && !bcrBuffer.empty()) {
        handOver(bcrBuffer, files.mVdjBcrFileName, files.mVdjBcrStream, files.mVdjBcrMutex, files.mVdjBcrBlockCount);
    }
}

void shortenReadNames(Chunk& chunk) {
    for (AlignmentGroup& group : chunk) {
        for (bam1_t* record : group) {
            const std::string_view current(bam_get_qname(record));
            const std::string_view written = writtenReadName(current);
            if (written.size() != current.size()) bam_set_qname(record, std::string(written).c_str());
        }
    }
}

// Labels every record of the chunk, annotates every group and gives the records their written read
// names.
void annotateChunk(Chunk& chunk, const AnnotationContext& context, sam_hdr_t* header, FeatureCounts& featureCounts,
                   std::string& tcrBuffer, std::string& bcrBuffer) {
    for (AlignmentGroup& group : chunk) {
        for (bam1_t* record : group) context.featureAssigner.assignFeature(featureCounts, record, header);
    }
    for (AlignmentGroup& group : chunk) {
        annotateR2(context.assay, header, group, context.headerSet, context.metrics, context.files, tcrBuffer,
                   bcrBuffer, context.excludeIntronicReads, context.vdjCellCalling);
    }
    shortenReadNames(chunk);
}

// htslib's thread pool for the decompression of the input.
class ThreadPool {
public:
    // One thread works without a pool.
    explicit ThreadPool(unsigned long threads)
        : _pool{threads > 1 ? hts_tpool_init(static_cast<int>(threads)) : nullptr, 0} {
        if (threads > 1 && _pool.pool == nullptr) {
            throw std::runtime_error("Cannot start " + std::to_string(threads) + " BAM threads");
        }
    }
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ~ThreadPool() {
        if (_pool.pool != nullptr) hts_tpool_destroy(_pool.pool);
    }
    // False when the pool cannot be attached.
    bool attach(htsFile* file) { return _pool.pool == nullptr || hts_set_opt(file, HTS_OPT_THREAD_POOL, &_pool) == 0; }

private:
    htsThreadPool _pool;
};

// A chunk of alignment groups in flight from the reader through an annotation thread, which
// turns it into compressed BGZF blocks, to the writer.
struct NumberedChunk {
    uint64_t number = 0;  // position in the input, from 0
    uint64_t offset = 0;  // compressed input offset where the reader stood before the chunk
    OwnedChunk owned;
    // Filled by the annotation thread:
    std::string blocks;  // the annotated records as BGZF blocks
    uint64_t records = 0;
    std::string firstName;  // written read names of the first and the last record
    std::string lastName;
    bool failed = false;  // the records could not all be encoded

    // Makes a written chunk ready to be read into again, in the reader's thread: its records go to
    // `spare`, and its storage is kept.
    void reuse(uint64_t nextNumber, std::vector<bam1_t*>& spare) {
        recycleBamRecords(owned.chunk, spare);
        number = nextNumber;
        blocks.clear();
        records = 0;
        firstName.clear();
        lastName.clear();
        failed = false;
    }
};
using ChunkPointer = std::unique_ptr<NumberedChunk>;

// The queues between the one reader, the annotation threads and the one writer. The reader waits
// while `maxInFlight` chunks are read but not yet written, so memory stays bounded whatever the
// speed of the stages. Written chunks come back to the reader, which reads into their records and
// storage again (memory is then freed and taken in the same thread).
class ChunkFlow {
public:
    explicit ChunkFlow(size_t maxInFlight) : _maxInFlight(maxInFlight) {}
    ChunkFlow(const ChunkFlow&) = delete;
    ChunkFlow& operator=(const ChunkFlow&) = delete;

    // Reader: waits for room, then queues the chunk for annotation and takes the written chunks.
    void read(ChunkPointer chunk, std::vector<ChunkPointer>& spare) {
        std::unique_lock<std::mutex> lock(_mutex);
        _room.wait(lock, [&]() { return _inFlight < _maxInFlight; });
        _toAnnotate.push_back(std::move(chunk));  // counted once queued: a failed queueing waits for nothing
        ++_inFlight;
        ++_chunksRead;
        _annotatable.notify_one();
        for (ChunkPointer& written : _written) spare.push_back(std::move(written));
        _written.clear();
    }
    // Reader: no more chunks come.
    void endOfInput() {
        std::lock_guard<std::mutex> lock(_mutex);
        _inputEnded = true;
        _annotatable.notify_all();
        _writable.notify_all();
    }
    // Annotation thread: the next chunk to annotate, or null when none will come.
    ChunkPointer nextToAnnotate() {
        std::unique_lock<std::mutex> lock(_mutex);
        _annotatable.wait(lock, [&]() { return !_toAnnotate.empty() || _inputEnded; });
        if (_toAnnotate.empty()) return nullptr;
        ChunkPointer chunk = std::move(_toAnnotate.front());
        _toAnnotate.pop_front();
        return chunk;
    }
    // Annotation thread: the chunk is ready to be written.
    void annotated(ChunkPointer chunk) {
        std::lock_guard<std::mutex> lock(_mutex);
        const uint64_t number = chunk->number;
        _annotated.emplace(number, std::move(chunk));
        if (number == _nextToWrite) _writable.notify_one();
    }
    // Writer: the annotated chunks in input order, or null after the last one.
    ChunkPointer nextToWrite() {
        std::unique_lock<std::mutex> lock(_mutex);
        _writable.wait(lock, [&]() {
            return _annotated.count(_nextToWrite) != 0 || (_inputEnded && _nextToWrite == _chunksRead);
        });
        auto found = _annotated.find(_nextToWrite);
        if (found == _annotated.end()) return nullptr;
        ChunkPointer chunk = std::move(found->second);
        _annotated.erase(found);
        ++_nextToWrite;
        return chunk;
    }
    // Writer: a chunk is written (null: dropped).
    void written(ChunkPointer chunk) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (chunk) _written.push_back(std::move(chunk));
        --_inFlight;
        _room.notify_one();
    }

private:
    std::mutex _mutex;
    std::condition_variable _room;
    std::condition_variable _annotatable;
    std::condition_variable _writable;
    std::deque<ChunkPointer> _toAnnotate;
    std::map<uint64_t, ChunkPointer> _annotated;
    std::vector<ChunkPointer> _written;
    size_t _maxInFlight;
    size_t _inFlight = 0;
    uint64_t _chunksRead = 0;
    uint64_t _nextToWrite = 0;
    bool _inputEnded = false;
};

// Reads chunks until the end marker or a failure; counts the records read.
void readLibrary(FragmentInput& input, ChunkFlow& flow, uint64_t& recordsRead) {
    try {
        BGZF* bgzf = input.file->is_bgzf ? input.file->fp.bgzf : nullptr;
        bool ended = false;
        std::vector<ChunkPointer> spare;
        OwnedChunk part;
        for (uint64_t number = 0; !ended && !TERMINATE_STATE.terminate.load(); ++number) {
            ChunkPointer chunk;
            if (spare.empty()) {
                chunk = std::make_unique<NumberedChunk>();
                chunk->number = number;
                chunk->owned.chunk.reserve(2 * GROUPS_IN_FLIGHT_CHUNK);
            } else {
                chunk = std::move(spare.back());
                spare.pop_back();
                chunk->reuse(number, input.spare);
            }
            chunk->offset = bgzf != nullptr ? static_cast<uint64_t>(bgzf_tell(bgzf)) >> 16 : 0;
            // Several chunks of the reader go together, so that the threads meet less often.
            Chunk& groups = chunk->owned.chunk;
            while (!ended && groups.size() < GROUPS_IN_FLIGHT_CHUNK) {
                readAlignedReadsChunk(part.chunk, input);
                for (AlignmentGroup& group : part.chunk) {
                    if (group.empty()) ended = true;
                    recordsRead += group.size();
                    groups.push_back(std::move(group));
                }
                part.chunk.clear();
            }
            flow.read(std::move(chunk), spare);
        }
    } catch (const std::exception& error) {
        TERMINATE_STATE.report("Reading " + input.path + ": " + error.what());
    }
    flow.endOfInput();
}

// Encodes the annotated records of the chunk as BGZF blocks at the compression level of the parts,
// in the annotation thread, so that the writer only copies bytes.
void encodeChunk(NumberedChunk& chunk, int level, std::string& raw) {
    raw.clear();
    for (const AlignmentGroup& group : chunk.owned.chunk) {
        for (const bam1_t* record : group) {
            if (!appendBamRecord(raw, record)) {
                chunk.failed = true;
                TERMINATE_STATE.report(std::string("Failed to write BAM record ") + bam_get_qname(record) +
                                       ": BAM cannot hold its read name or position");
            }
            if (chunk.firstName.empty()) chunk.firstName = bam_get_qname(record);
            ++chunk.records;
        }
        if (!group.empty()) chunk.lastName = bam_get_qname(group.back());
    }
    uint8_t block[BGZF_MAX_BLOCK_SIZE];
    for (size_t start = 0; start < raw.size(); start += BGZF_BLOCK_SIZE) {
        const size_t length = std::min<size_t>(BGZF_BLOCK_SIZE, raw.size() - start);
        size_t compressed = sizeof(block);
        if (bgzf_compress(block, &compressed, raw.data() + start, length, level) != 0) {
            throw std::runtime_error("Failed to compress annotated BAM records");
        }
        chunk.blocks.append(reinterpret_cast<const char*>(block), compressed);
    }
}

// Annotates chunks until none is left; each chunk goes on to the writer, also after a failure.
void annotateChunks(const AnnotationContext& context, sam_hdr_t* header, int level, ChunkFlow& flow) {
    std::string tcrBuffer;
    std::string bcrBuffer;
    std::string raw;
    FeatureCounts featureCounts;
    try {
        tcrBuffer.reserve(VDJ_BUFFER_BYTES);
        bcrBuffer.reserve(VDJ_BUFFER_BYTES);
    } catch (const std::exception& error) {
        TERMINATE_STATE.report(THREAD_NAME + ": " + error.what());
    }
    while (ChunkPointer chunk = flow.nextToAnnotate()) {
        try {
            if (!TERMINATE_STATE.terminate.load()) {
                annotateChunk(chunk->owned.chunk, context, header, featureCounts, tcrBuffer, bcrBuffer);
                encodeChunk(*chunk, level, raw);
                handOverFull(context.files, tcrBuffer, bcrBuffer, VDJ_BUFFER_BYTES);
            }
        } catch (const std::exception& error) {
            chunk->failed = true;
            TERMINATE_STATE.report(THREAD_NAME + ": " + error.what());
        }
        flow.annotated(std::move(chunk));
    }
    try {
        handOverFull(context.files, tcrBuffer, bcrBuffer, 1);
    } catch (const std::exception& error) {
        TERMINATE_STATE.report(THREAD_NAME + ": " + error.what());
    }
}

// One annotated part being written: the header, then the BGZF blocks of the chunks as they are,
// then the end-of-file block when it is closed.
class PartWriter {
public:
    PartWriter(const std::string& path, sam_hdr_t* header) : _path(path), _file(path, "wb") {
        if (_file.get() == nullptr) {
            throw std::runtime_error("Failed to open BAM output file: " + path + ". errno desc: " + errnoText());
        }
        if (sam_hdr_write(_file.get(), header) != 0 || flushBgzf(bgzf()) != 0) throw writeFailure();
    }
    // The compression level of the part's records.
    int level() const { return bgzf()->compress_level; }
    void write(const std::string& blocks) {
        if (bgzf_raw_write(bgzf(), blocks.data(), blocks.size()) != static_cast<ssize_t>(blocks.size())) {
            throw writeFailure();
        }
    }
    void close() { _file.close(); }

private:
    BGZF* bgzf() const { return _file.get()->fp.bgzf; }
    std::runtime_error writeFailure() const {
        const int kept = bgzfWriteError(bgzf());
        return std::runtime_error(cannotWriteMessage(_path, kept != 0 ? kept : errno));
    }

    std::string _path;
    BamHandle _file;
};

// Writes the annotated chunks in input order into the parts, the first of which is open; the paths
// of the parts written.
std::vector<std::string> writeParts(ChunkFlow& flow, sam_hdr_t* header, std::unique_ptr<PartWriter> output,
                                    PartCutter& cutter, const std::function<std::string(size_t)>& partPath,
                                    ProgressCounter& progress) {
    std::vector<std::string> parts = {partPath(1)};
    std::string lastName;
    bool failed = false;
    while (ChunkPointer chunk = flow.nextToWrite()) {
        try {
            failed = failed || chunk->failed;
            if (!failed && chunk->records > 0) {
                if (!lastName.empty() && cutter.opensPart(chunk->offset, chunk->firstName, lastName)) {
                    output->close();
                    output.reset();
                    parts.push_back(partPath(parts.size() + 1));
                    output = std::make_unique<PartWriter>(parts.back(), header);
                }
                SemaphoreGuard gate(gWriteSemaphore);
                output->write(chunk->blocks);
                lastName = chunk->lastName;
            }
            countWritten(progress, chunk->records);
        } catch (const std::exception& error) {
            failed = true;
            TERMINATE_STATE.report(THREAD_NAME + ": " + error.what());
        }
        flow.written(std::move(chunk));
    }
    if (output) output->close();
    return parts;
}

uint64_t fileSize(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

}  // namespace

void countWritten(ProgressCounter& progress, uint64_t written) {
    const uint64_t before = progress.count.fetch_add(written);
    if ((before + written) / progress.interval > before / progress.interval) {
        gLogger.info("    Processed and wrote %'lu total annotated bam records to disk", progress.count.load());
    }
}

PartCutter::PartCutter(uint64_t inputBytes, unsigned long parts) : _inputBytes(inputBytes), _parts(parts) {}

bool PartCutter::opensPart(uint64_t offset, std::string_view firstName, std::string_view lastName) {
    if (_current + 1 >= _parts || _inputBytes == 0) return false;
    const unsigned __int128 share = static_cast<unsigned __int128>(offset) * _parts / _inputBytes;
    if (share <= _current || firstName == lastName) return false;
    ++_current;
    return true;
}

AnnotatedLibrary annotateLibrary(const AnnotationContext& context, const std::string& bamPath, unsigned long threads,
                                 const std::function<std::string(size_t)>& partPath, ProgressCounter& progress) {
    gLogger.debug("    Entering annotateLibrary");
    ThreadPool pool(threads);
    BamHandle input(bamPath, "r");
    if (input.get() == nullptr) throw std::runtime_error("Cannot open the BAM file " + bamPath + ": " + errnoText());
    // The header is read and the end-of-file block checked before the pool is attached: htslib's
    // threaded reader can hang on that check when the file was cut short.
    std::unique_ptr<sam_hdr_t, HeaderDeleter> header(sam_hdr_read(input.get()));
    if (!header) throw std::runtime_error("Cannot read the BAM header of " + bamPath);
    if (bamEndOfFileMissing(input.get())) throw std::runtime_error(truncatedBamMessage(bamPath));
    if (!pool.attach(input.get())) throw std::runtime_error("Cannot decompress " + bamPath + " in threads");
    // The first part is open before any record is read: the annotation threads compress at its level.
    auto firstPart = std::make_unique<PartWriter>(partPath(1), header.get());
    const int level = firstPart->level();

    FragmentInput fragment;
    fragment.path = bamPath;
    fragment.file = input.get();
    fragment.header = header.get();
    ChunkFlow flow(2 * threads + 2);
    PartCutter cutter(fileSize(bamPath), threads);
    AnnotatedLibrary library;
    std::vector<std::thread> workers;
    std::thread reader;
    try {
        reader = std::thread(readLibrary, std::ref(fragment), std::ref(flow), std::ref(library.recordsRead));
        for (unsigned long i = 0; i < threads; ++i) {
            workers.emplace_back(annotateChunks, std::cref(context), header.get(), level, std::ref(flow));
        }
    } catch (const std::exception& error) {
        // A thread that cannot start: the reader is told to stop, and the writer below drains.
        TERMINATE_STATE.report(THREAD_NAME + ": cannot start a thread: " + error.what());
        if (!reader.joinable()) flow.endOfInput();
    }
    if (workers.empty()) {
        // Nothing annotates: the chunks the reader still hands over are dropped.
        while (ChunkPointer chunk = flow.nextToAnnotate()) {
            chunk->failed = true;
            flow.annotated(std::move(chunk));
            flow.written(flow.nextToWrite());
        }
    }
    library.parts = writeParts(flow, header.get(), std::move(firstPart), cutter, partPath, progress);
    if (reader.joinable()) reader.join();
    for (std::thread& worker : workers) worker.join();
    input.close();
    return library;
}

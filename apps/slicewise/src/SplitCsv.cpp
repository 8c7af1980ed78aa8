/*
 * Splits a CSV file into numbered chunk files, never breaking a run of consecutive rows that share
 * the key field `on_field` across two chunks. split_csv reads rows through support::csv::Reader
 * and writes each re-formatted row to the current Chunk. It starts a new chunk only where a new
 * group begins and the current chunk has grown past `target_size`. Chunk refuses to create a file
 * that already exists. ChunksOfThisCall unlinks every chunk created when split_csv leaves by an
 * exception. On success split_csv returns the chunk paths in the order written.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "slicewise/Slicewise.h"
#include "support/Csv.h"
#include "support/Files.h"

namespace slicewise {

namespace {

// The chunk that receives groups: a new file, its size counted as records are written. A chunk path
// that already names a file (a chunk of an earlier split with the same prefix) is refused: the rows
// would be appended to that split's rows.
class Chunk {
public:
    explicit Chunk(std::string path) : path_(std::move(path)) {
        // O_EXCL makes the open fail with EEXIST when the path exists, so no earlier file is
        // truncated or reused.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST)
            throw std::runtime_error("the chunk file " + path_ +
                                     " already exists, from an earlier split with the same prefix: remove it or "
                                     "choose another prefix (chunks are never appended to)");
        if (fd < 0) throw std::runtime_error("cannot create " + path_ + ": " + support::errno_text(errno));
        file_ = ::fdopen(fd, "wb");
        // No FILE owns the descriptor when fdopen fails, so it is closed here.
        if (!file_) {
            ::close(fd);
            throw std::runtime_error("cannot open " + path_ + ": " + support::errno_text(errno));
        }
    }
    // The destructor closes without reporting errors; only close() turns a failed final flush into
    // an exception.
    ~Chunk() {
        if (file_) std::fclose(file_);
    }
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;

    void write(const std::string& record) {
        if (std::fwrite(record.data(), 1, record.size(), file_) != record.size())
            throw std::runtime_error("cannot write " + path_ + ": " + support::errno_text(errno));
        size_ += record.size();
    }
    std::uintmax_t size() const { return size_; }
    // file_ is cleared before fclose so the destructor does not close the stream again, even when
    // fclose fails.
    void close() {
        std::FILE* file = file_;
        file_ = nullptr;
        if (std::fclose(file) != 0)
            throw std::runtime_error("cannot write " + path_ + ": " + support::errno_text(errno));
    }

private:
    std::string path_;
    std::FILE* file_ = nullptr;
    std::uintmax_t size_ = 0;
};

const std::string& key_of(const std::vector<std::string>& row, long on_field, const support::csv::Reader& reader,
                          const std::string& csv_fp) {
    const long size = static_cast<long>(row.size());
    // A negative index counts from the end: on_field -1 in a row of 5 fields gives at 4.
    const long at = on_field < 0 ? size + on_field : on_field;
    if (at < 0 || at >= size)
        throw std::out_of_range(csv_fp + ", line " + std::to_string(reader.line_number()) + ": no field " +
                                std::to_string(on_field) + " in a row of " + std::to_string(size) + " fields");
    // The reference points into `row`, so split_csv copies it into group_key before dropping the
    // last column.
    return row[static_cast<std::size_t>(at)];
}

// The chunks of a split that has not completed: removed when it fails.
struct ChunksOfThisCall {
    std::vector<std::string> paths;
    bool complete = false;
    // `complete` is still false only when split_csv left by an exception, and then every chunk it
    // created is unlinked.
    ~ChunksOfThisCall() {
        if (!complete)
            for (const std::string& path : paths) ::unlink(path.c_str());
    }
};

}  // namespace

std::vector<std::string> split_csv(const std::string& csv_fp, long on_field, std::uintmax_t target_size,
                                   const std::string& output_prefix, bool drop_last_column) {
    support::csv::Reader reader(csv_fp);
    ChunksOfThisCall written;
    std::vector<std::string>& split_files = written.paths;
    std::unique_ptr<Chunk> chunk;
    std::vector<std::string> row;
    std::string record;
    std::string group_key;
    bool in_group = false;
    while (reader.next(row)) {
        const std::string& key = key_of(row, on_field, reader, csv_fp);
        if (!in_group || key != group_key) {
            // The size is tested only at a group boundary, so a chunk can exceed target_size by a
            // whole group. With target 100, a chunk of exactly 100 bytes still takes the next
            // group, because the test is strictly greater.
            if (!chunk || chunk->size() > target_size) {
                if (chunk) chunk->close();
                // Chunks are numbered from 0: prefix "out" gives out.csv.0, out.csv.1 and so on.
                const std::string path = output_prefix + ".csv." + std::to_string(split_files.size());
                chunk = std::make_unique<Chunk>(path);
                // The path is recorded only after the Chunk was created, so a refused existing
                // file is never unlinked by the cleanup.
                split_files.push_back(path);
            }
            group_key = key;
            in_group = true;
        }
        // The column is dropped after the key was taken, so the key may come from the dropped
        // column.
        if (drop_last_column && !row.empty()) row.pop_back();
        record.clear();
        support::csv::append_row(record, row);
        chunk->write(record);
    }
    // The last chunk is closed before `complete` is set, so a failed final flush still removes
    // every chunk. An empty input creates no file and returns no path.
    if (chunk) chunk->close();
    written.complete = true;
    return split_files;
}

}  // namespace slicewise

#pragma once

#include <memory>
#include <string>

#include "support/Files.h"

namespace support {

// Reads the lines of a gzip-compressed (or plain) text file. Line ends ("\n", "\r\n") are
// removed. A truncated or corrupt file throws std::runtime_error naming the path; nothing is
// passed off as the whole file.
class LineReader {
public:
    explicit LineReader(std::string path);
    ~LineReader();
    LineReader(LineReader&& other) noexcept;
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line, false at the end of the file.
    bool next(std::string& line);
    // The next whole lines into `block` (emptied first, its capacity kept): the fewest that make
    // at least `min_bytes`, unless the file ends first; each line ended by "\n" as in the file (a
    // "\r" before it stays there), a last line without one given one. False when no line is left.
    // For readers that split lines themselves, without one copy per line.
    bool next_lines(std::string& block, std::size_t min_bytes);
    // Appends everything not yet read to `out`, in reads as large as `out`'s spare capacity (at least 64 KiB):
    // reserve the expected size and a little more first. The lines are not counted.
    void read_rest(std::string& out);
    const std::string& path() const { return path_; }
    std::size_t line_number() const { return line_number_; }

private:
    bool fill();
    std::size_t read_into(std::string& into, std::size_t old, std::size_t size);
    std::string path_;
    void* file_ = nullptr;  // gzFile
    std::string buffer_;
    std::size_t pos_ = 0;
    bool eof_ = false;
    std::size_t line_number_ = 0;
};

// Writes gzip-compressed text under a temporary name; commit() completes the file and renames it
// onto `path`. Without a commit the partial file is removed.
class GzipWriter {
public:
    explicit GzipWriter(std::string path, int level = 6);
    ~GzipWriter();
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    void write(std::string_view text);
    void write_line(std::string_view line) {
        write(line);
        write("\n");
    }
    // Completes the file under its temporary name (a full disk shows here), so that several files
    // can be published together; commit() then only renames.
    void complete();
    void commit();
    const std::string& temp_path() const { return file_.temp_path(); }

private:
    AtomicFile file_;
    void* gz_ = nullptr;  // gzFile
};

}  // namespace support

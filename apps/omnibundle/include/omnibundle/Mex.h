#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "omnibundle/AnnData.h"

// Reading of MEX archives: zip archives holding a gzip Matrix Market matrix with its gzip
// barcode and feature lists. Members are read from the archive as streams; nothing is unpacked.
namespace omnibundle::mex {

// An open zip archive; throws std::runtime_error naming the path when it cannot be opened.
class Archive {
public:
    explicit Archive(const std::string& path);
    ~Archive();
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    const std::string& path() const { return path_; }
    bool contains(const std::string& member) const;
    void* handle() const { return zip_; }

private:
    std::string path_;
    void* zip_ = nullptr;  // zip_t
};

// The inflated bytes of one gzip member (several gzip members in a row are read as one stream).
class GzipMemberReader {
public:
    GzipMemberReader(const Archive& archive, const std::string& member);
    ~GzipMemberReader();
    GzipMemberReader(const GzipMemberReader&) = delete;
    GzipMemberReader& operator=(const GzipMemberReader&) = delete;

    // Fills `out` with up to `size` bytes; 0 at the end. A truncated or corrupt member throws.
    std::size_t read(char* out, std::size_t size);
    // "archive:member", for messages.
    const std::string& name() const { return name_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    std::string name_;
};

// Whole lines of a gzip member, without their line ends ("\n" or "\r\n").
class MemberLines {
public:
    MemberLines(const Archive& archive, const std::string& member);
    bool next(std::string& line);
    std::size_t line_number() const { return line_number_; }
    const std::string& name() const { return reader_.name(); }

private:
    GzipMemberReader reader_;
    std::string buffer_;
    std::size_t pos_ = 0;
    bool eof_ = false;
    std::size_t line_number_ = 0;
};

// The member's lines, each stripped of white space at both ends.
std::vector<std::string> read_names(const Archive& archive, const std::string& member);
// The first two tab-separated fields of every line; a line with fewer fields is an error.
std::vector<std::pair<std::string, std::string>> read_two_columns(const Archive& archive, const std::string& member);

enum class ValueKind { UInt32, Float32, UInt8 };

// Reads a "coordinate integer|real|pattern general" Matrix Market member into compressed
// sparse rows with sorted column indices, duplicates summed. With `transpose` the rows of the
// result are the file's columns. Values must fit `kind`: whole non-negative numbers up to
// 2^32-1 (UInt32) or 255 (UInt8). Size, entry count and bounds are checked; faults throw
// std::runtime_error naming the member and line.
Csr read_matrix(const Archive& archive, const std::string& member, ValueKind kind, bool transpose);

}  // namespace omnibundle::mex

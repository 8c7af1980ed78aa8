#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "slicewise/Slicewise.h"
#include "support/Csv.h"
#include "support/Files.h"

namespace slicewise {

namespace {

// The chunk that receives groups: opened for appending, its size taken from the disk once and
// then counted as records are written.
class Chunk {
public:
    explicit Chunk(std::string path) : path_(std::move(path)) {
        file_ = std::fopen(path_.c_str(), "abe");
        if (!file_) throw std::runtime_error("cannot open " + path_ + ": " + support::errno_text(errno));
        struct stat st {};
        if (::fstat(::fileno(file_), &st) != 0) {
            std::fclose(file_);
            throw std::runtime_error("cannot tell the size of " + path_ + ": " + support::errno_text(errno));
        }
        size_ = static_cast<std::uintmax_t>(st.st_size);
    }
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
    const long at = on_field < 0 ? size + on_field : on_field;
    if (at < 0 || at >= size)
        throw std::out_of_range(csv_fp + ", line " + std::to_string(reader.line_number()) + ": no field " +
                                std::to_string(on_field) + " in a row of " + std::to_string(size) + " fields");
    return row[static_cast<std::size_t>(at)];
}

}  // namespace

std::vector<std::string> split_csv(const std::string& csv_fp, long on_field, std::uintmax_t target_size,
                                   const std::string& output_prefix, bool drop_last_column) {
    support::csv::Reader reader(csv_fp);
    std::vector<std::string> split_files;
    std::unique_ptr<Chunk> chunk;
    std::vector<std::string> row;
    std::string record;
    std::string group_key;
    bool in_group = false;
    while (reader.next(row)) {
        const std::string& key = key_of(row, on_field, reader, csv_fp);
        if (!in_group || key != group_key) {
            if (!chunk || chunk->size() > target_size) {
                if (chunk) chunk->close();
                split_files.push_back(output_prefix + ".csv." + std::to_string(split_files.size()));
                chunk = std::make_unique<Chunk>(split_files.back());
            }
            group_key = key;
            in_group = true;
        }
        if (drop_last_column && !row.empty()) row.pop_back();
        record.clear();
        support::csv::append_row(record, row);
        chunk->write(record);
    }
    if (chunk) chunk->close();
    return split_files;
}

}  // namespace slicewise

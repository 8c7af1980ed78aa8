/*
 * Joins several cell annotation tables into one new temporary file that holds only the rows of the
 * wanted cells. Each public overload turns its cells (texts, integers or the index labels of a
 * series) into one set of text labels and calls combine. combine reads the tables in turn and
 * keeps each row whose first field is in the set. It pads short rows to the seven fields of the
 * header before writing them. TemporaryTable owns the output file and deletes it unless keep()
 * succeeds, so an exception at any step leaves no file behind.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <unordered_set>

#include "slicewise/Slicewise.h"
#include "support/Csv.h"
#include "support/Files.h"
#include "support/PyText.h"

namespace slicewise {

namespace {

using CellSet = std::unordered_set<std::string>;

// A new file in the temporary folder, removed unless kept.
class TemporaryTable {
public:
    // TMPDIR unset or empty falls back to /tmp; mkostemps replaces the six X's and leaves the
    // 4-character ".csv" suffix in place, and O_CLOEXEC keeps the descriptor out of child
    // processes.
    TemporaryTable() {
        const char* folder = std::getenv("TMPDIR");
        std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/cell_annot_XXXXXX.csv";
        const int fd = ::mkostemps(pattern.data(), 4, O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot create a temporary table: " + support::errno_text(errno));
        path_ = pattern;
        file_ = ::fdopen(fd, "wb");
        if (!file_) {
            ::close(fd);
            ::unlink(path_.c_str());
            throw std::runtime_error("cannot open " + path_);
        }
    }
    // Runs on every exit, including an exception from combine, and removes the file unless keep()
    // marked it kept.
    ~TemporaryTable() {
        if (file_) std::fclose(file_);
        if (!kept_) ::unlink(path_.c_str());
    }
    TemporaryTable(const TemporaryTable&) = delete;
    TemporaryTable& operator=(const TemporaryTable&) = delete;

    void write(const std::string& record) {
        if (std::fwrite(record.data(), 1, record.size(), file_) != record.size())
            throw std::runtime_error("cannot write " + path_ + ": " + support::errno_text(errno));
    }
    // file_ is cleared before fclose, so the destructor never closes it twice; if fclose fails,
    // kept_ stays false and the destructor removes the file.
    std::string keep() {
        std::FILE* file = file_;
        file_ = nullptr;
        if (std::fclose(file) != 0)
            throw std::runtime_error("cannot write " + path_ + ": " + support::errno_text(errno));
        kept_ = true;
        return path_;
    }

private:
    std::string path_;
    std::FILE* file_ = nullptr;
    bool kept_ = false;
};

std::string combine(const std::vector<std::string>& cell_annot_csvs, const CellSet& wanted) {
    const std::size_t width = mol_annot_header.size();
    TemporaryTable out;
    std::vector<std::string> row;
    for (const auto& path : cell_annot_csvs) {
        support::csv::Reader reader(path);
        while (reader.next(row)) {
            // Matching is on the exact text of the first field, so "007" does not match a cell
            // given as the integer 7, and empty rows are skipped.
            if (row.empty() || !wanted.count(row[0])) continue;
            if (row.size() > width)
                throw std::invalid_argument(path + ", line " + std::to_string(reader.line_number()) + ": a row of " +
                                            std::to_string(row.size()) + " fields, more than the " +
                                            std::to_string(width) + " of a cell annotation");
            // Shorter rows get empty fields, so a five-field row gains two and every output row
            // has seven.
            row.resize(width);
            out.write(support::csv::format_row(row));
        }
    }
    return out.keep();
}

}  // namespace

std::string combine_cell_annot_csvs_and_drop_undesired_cells(const std::vector<std::string>& cell_annot_csvs,
                                                             const std::vector<std::string>& desired_cells) {
    return combine(cell_annot_csvs, CellSet(desired_cells.begin(), desired_cells.end()));
}

std::string combine_cell_annot_csvs_and_drop_undesired_cells(const std::vector<std::string>& cell_annot_csvs,
                                                             const std::vector<long long>& desired_cells) {
    CellSet wanted;
    // Integers become plain decimal text, such as 42 to "42", to compare with the first field.
    for (long long cell : desired_cells) wanted.insert(std::to_string(cell));
    return combine(cell_annot_csvs, wanted);
}

std::string combine_cell_annot_csvs_and_drop_undesired_cells(const std::vector<std::string>& cell_annot_csvs,
                                                             const LabelledSeries& desired_cells) {
    CellSet wanted;
    // Only the index labels matter; the values of the series are ignored.
    for (const auto& label : desired_cells.index) wanted.insert(support::py_str(label));
    return combine(cell_annot_csvs, wanted);
}

}  // namespace slicewise

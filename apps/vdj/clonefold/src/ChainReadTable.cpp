#include <sys/stat.h>

#include <array>
#include <stdexcept>
#include <string>

#include "clonefold/Clonefold.h"
#include "support/GzipLines.h"

namespace clonefold {

namespace {

constexpr std::size_t kFields = 5;

bool parse_cell_index(std::string_view text, std::uint32_t& value) {
    if (text.empty() || text.size() > 10) return false;
    std::uint64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (number > UINT32_MAX) return false;
    value = static_cast<std::uint32_t>(number);
    return true;
}

[[noreturn]] void bad_line(const std::string& path, std::size_t line_number, const std::string& what) {
    throw std::runtime_error("Invalid VDJ valid-reads line " + std::to_string(line_number) + " of " + path + ": " +
                             what);
}

// Plain files are read into an arena of about their own size; compressed ones grow it as they go.
std::size_t plain_size(const std::string& path) {
    struct stat info {};
    if (path.ends_with(".gz") || stat(path.c_str(), &info) != 0) return 0;
    return static_cast<std::size_t>(info.st_size);
}

}  // namespace

ChainReadTable read_chain_read_table(const std::string& path) {
    ChainReadTable table;
    support::LineReader reader(path);
    table.arena.reserve(plain_size(path));
    std::string line;
    while (reader.next(line)) {
        if (line.empty()) continue;
        std::array<FieldRef, kFields> fields;
        std::size_t count = 0;
        std::size_t start = 0;
        const std::uint64_t base = table.arena.size();
        for (std::size_t at = 0; at <= line.size(); ++at) {
            if (at < line.size() && line[at] != '|') continue;
            if (count == kFields) {
                count = kFields + 1;
                break;
            }
            if (at - start > UINT32_MAX) bad_line(path, reader.line_number(), "field too long");
            fields[count++] = FieldRef{base + start, static_cast<std::uint32_t>(at - start)};
            start = at + 1;
        }
        if (count != kFields)
            bad_line(path, reader.line_number(),
                     "expected 5 fields separated by \"|\" (Cell_Index|UMI|Chain_Type|Seq|Qual)");
        ChainRead row;
        const std::string_view cell = std::string_view(line).substr(fields[0].offset - base, fields[0].length);
        if (!parse_cell_index(cell, row.cell_index))
            bad_line(path, reader.line_number(),
                     "Cell_Index '" + std::string(cell) + "' is not an unsigned 32-bit number");
        const std::string_view chain = std::string_view(line).substr(fields[2].offset - base, fields[2].length);
        if (chain.find('/') != std::string_view::npos || chain.find('\0') != std::string_view::npos)
            bad_line(path, reader.line_number(), "Chain_Type '" + std::string(chain) + "' holds '/' or NUL");
        row.umi = fields[1];
        row.chain_type = fields[2];
        row.seq = fields[3];
        row.qual = fields[4];
        table.arena.append(line);
        table.rows.push_back(row);
    }
    return table;
}

}  // namespace clonefold

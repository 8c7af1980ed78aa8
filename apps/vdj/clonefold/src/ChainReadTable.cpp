/*
 * Loads a VDJ valid-read file whole into one arena and parses each line into a ChainRead whose
 * fields are offsets into that arena. load_text maps a non-empty regular plain file read-only, or
 * else reads and decompresses the file through LineReader. read_chain_read_table then splits lines
 * and "|" fields in place, checks the field count, cell index and chain type, and throws naming
 * the file and line. The table's storage keeps the arena alive, so its field spans stay valid only
 * while that storage is held.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <string>

#include "clonefold/Clonefold.h"
#include "support/Files.h"
#include "support/GzipLines.h"

namespace clonefold {

namespace {

constexpr std::size_t kFields = 5;

bool parse_cell_index(std::string_view text, std::uint32_t& value) {
    // Ten digits cannot overflow 64 bits, so the 32-bit range is checked once after the loop:
    // "4294967296" fails; leading zeros pass.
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

// The whole text of `path` as the table's arena: a plain file is mapped read-only (its pages come from the page
// cache, neither copied nor zeroed); a gzip file (by its first two bytes) is decompressed into memory.
void load_text(const std::string& path, ChainReadTable& table) {
    struct stat info {};
    // Only a regular file is opened here: a pipe is read once, by the reader below.
    const bool regular = ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
    const auto size = regular ? static_cast<std::size_t>(info.st_size) : 0;
    if (regular) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + support::errno_text(errno));
        // The mapping keeps the file in use, so the descriptor is closed at once; a failed mapping
        // also falls back to the reader.
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        ::close(fd);
        if (map != MAP_FAILED) {
            const auto* bytes = static_cast<const unsigned char*>(map);
            // Files shorter than two bytes are taken as plain text.
            if (size < 2 || bytes[0] != 0x1f || bytes[1] != 0x8b) {
                // The last holder of storage unmaps the whole mapped size.
                table.storage =
                    std::shared_ptr<const void>(map, [size](const void* at) { ::munmap(const_cast<void*>(at), size); });
                table.arena = std::string_view(static_cast<const char*>(map), size);
                return;
            }
            ::munmap(map, size);
        }
    }
    auto text = std::make_shared<std::string>();
    text->reserve(size + (1 << 17));
    support::LineReader(path).read_rest(*text);
    // Moving the shared pointer does not move the string, so the arena's view stays valid.
    table.arena = *text;
    table.storage = std::move(text);
}

}  // namespace

// The file is read whole into the arena and its lines are parsed in place: the fields are spans of the arena.
ChainReadTable read_chain_read_table(const std::string& path) {
    ChainReadTable table;
    load_text(path, table);
    const std::string_view all = table.arena;
    std::size_t line_number = 0;
    for (std::size_t begin = 0; begin < all.size();) {
        const std::size_t newline = all.find('\n', begin);
        const std::size_t next = newline == std::string_view::npos ? all.size() : newline + 1;
        std::size_t end = newline == std::string_view::npos ? all.size() : newline;
        // Blank lines are counted too, so error messages give the file's own line number.
        ++line_number;
        if (end > begin && all[end - 1] == '\r') --end;
        const std::string_view line = all.substr(begin, end - begin);
        const std::size_t base = begin;
        begin = next;
        // Blank lines, or lines holding only "\r", yield no row.
        if (line.empty()) continue;
        std::array<FieldRef, kFields> fields;
        std::size_t count = 0;
        for (std::size_t start = 0;;) {
            // A missing bar maps to the line end, so the last field runs to the end of the line.
            const std::size_t bar = std::min(line.find('|', start), line.size());
            // A bar after the fifth field marks a sixth: count is set past five so the check below
            // fails, as for "1|A|TRA|S|Q|x".
            if (count == kFields) {
                count = kFields + 1;
                break;
            }
            // A field's length must fit FieldRef's 32-bit length.
            if (bar - start > UINT32_MAX) bad_line(path, line_number, "field too long");
            // Offsets are taken from the arena's start, not the line's, so table.text can resolve
            // them.
            fields[count++] = FieldRef{base + start, static_cast<std::uint32_t>(bar - start)};
            if (bar == line.size()) break;
            start = bar + 1;
        }
        if (count != kFields)
            bad_line(path, line_number, "expected 5 fields separated by \"|\" (Cell_Index|UMI|Chain_Type|Seq|Qual)");
        ChainRead row;
        const std::string_view cell = table.text(fields[0]);
        if (!parse_cell_index(cell, row.cell_index))
            bad_line(path, line_number, "Cell_Index '" + std::string(cell) + "' is not an unsigned 32-bit number");
        const std::string_view chain = table.text(fields[2]);
        if (chain.find('/') != std::string_view::npos || chain.find('\0') != std::string_view::npos)
            bad_line(path, line_number, "Chain_Type '" + std::string(chain) + "' holds '/' or NUL");
        row.umi = fields[1];
        row.chain_type = fields[2];
        row.seq = fields[3];
        row.qual = fields[4];
        table.rows.push_back(row);
    }
    return table;
}

}  // namespace clonefold

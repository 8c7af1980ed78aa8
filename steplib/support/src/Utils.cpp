/*
 * Assorted helpers: loading run metadata that must be a JSON object, rounding reals for output,
 * looking up text inside values, joining files through an AtomicFile, reading FASTA header ids and
 * locating control FASTA files.
 */
#include "support/Utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <stdexcept>

#include "support/Files.h"
#include "support/PyText.h"

#ifndef SUPPORT_CONTROLS_DIR
#define SUPPORT_CONTROLS_DIR "controls"
#endif

namespace support::utils {

Value parse_metadata(const std::string& path) {
    Value metadata = json_load_file(path);
    if (!metadata.is_dict()) throw std::invalid_argument(path + ": the run metadata is not a JSON object");
    return metadata;
}

// Finite values are rounded to three places with py_round; NaN and infinities pass through
// unchanged.
double clean_up_decimal(double x) { return std::isfinite(x) ? py_round(x, 3) : x; }

List clean_up_decimals(const List& values) {
    List out;
    out.reserve(values.size());
    // Only real-kind items are rounded; ints, texts and other kinds are copied as they are.
    for (const Value& value : values) out.push_back(value.is_real() ? Value(clean_up_decimal(value.as_real())) : value);
    return out;
}

// A text value matches by substring, a list only through an item equal to the whole text. Non-text
// list items are skipped, and any other kind throws.
bool contains_text(const Value& value, std::string_view text) {
    if (value.is_text()) return value.as_text().find(text) != std::string::npos;
    if (value.is_list()) {
        for (const auto& item : value.as_list())
            if (item.is_text() && item.as_text() == text) return true;
        return false;
    }
    throw std::invalid_argument(std::string("cannot look for a text in a value of kind ") + value.kind_name());
}

LineReader quick_gzip_open(const std::string& path) { return LineReader(path); }

int cpu_count() {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when the count is unknown, so at least 1 is always returned.
    return online > 0 ? static_cast<int>(online) : 1;
}

// The check is case-sensitive, so "x.GZ" does not match.
bool gz_file_ext_search(std::string_view path) { return path.size() >= 3 && path.substr(path.size() - 3) == ".gz"; }

// The first name is the output and the rest are inputs, copied byte for byte in order through a 1
// MiB buffer. Writes go through AtomicFile, and commit is reached only after every input has been
// read and written; any error throws before it. With only an output name, commit runs with nothing
// written.
std::string concate_files(const std::vector<std::string>& output_then_inputs) {
    if (output_then_inputs.empty()) throw std::invalid_argument("concate_files: no output name given");
    AtomicFile out(output_then_inputs[0]);
    std::vector<char> buf(1 << 20);
    for (std::size_t i = 1; i < output_then_inputs.size(); ++i) {
        const std::string& input = output_then_inputs[i];
        // The 'e' in the mode is the glibc close-on-exec extension.
        std::FILE* in = std::fopen(input.c_str(), "rbe");
        if (!in) throw std::runtime_error("cannot open " + input + ": " + errno_text(errno));
        std::size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
            if (std::fwrite(buf.data(), 1, n, out.stream()) != n) {
                std::fclose(in);
                throw std::runtime_error("cannot write " + out.temp_path() + ": " + errno_text(errno));
            }
        }
        // A zero return from fread means either end of file or an error; ferror tells the two
        // apart.
        const bool failed = std::ferror(in);
        std::fclose(in);
        if (failed) throw std::runtime_error("cannot read " + input);
    }
    out.commit();
    return output_then_inputs[0];
}

std::vector<std::string> get_fasta_headers(const std::string& path) {
    LineReader reader(path);
    std::vector<std::string> ids;
    std::string line;
    while (reader.next(line)) {
        // The id is the text after '>' up to the first whitespace, so ">chr1 human" gives "chr1"
        // and a bare ">" gives "".
        if (line.empty() || line[0] != '>') continue;
        std::size_t end = 1;
        while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
        ids.push_back(line.substr(1, end - 1));
    }
    return ids;
}

std::string get_control(const std::string& name, const std::string& folder) {
    // Names containing '/' or starting with '.' are refused, so the name cannot reach another
    // folder or a hidden file. For example, "phix" with an empty folder looks for
    // SUPPORT_CONTROLS_DIR + "/phix.fasta", which must be a regular file.
    if (name.empty() || name.find('/') != std::string::npos || name[0] == '.')
        throw std::invalid_argument("no control named '" + name + "'");
    const std::string path = (folder.empty() ? std::string(SUPPORT_CONTROLS_DIR) : folder) + "/" + name + ".fasta";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw std::invalid_argument("no control file for '" + name + "' (looked for " + path + ")");
    return path;
}

}  // namespace support::utils

#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/GzipLines.h"
#include "support/PackageLogger.h"
#include "support/Value.h"

namespace support::utils {

// Wraps a step function: records its start, and its run time when it returns or fails.
template <typename F>
auto node_timer(std::string name, F function) {
    return [name = std::move(name), function = std::move(function)](auto&&... args) -> decltype(auto) {
        struct Timer {
            const std::string& name;
            std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
            ~Timer() {
                const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                char buf[64];
                std::snprintf(buf, sizeof(buf), "%.3f", s);
                log::info(name + " ran for " + buf + " seconds");
            }
        } timer{name};
        log::info("Running " + name);
        return function(std::forward<decltype(args)>(args)...);
    };
}

// The run metadata (a JSON object) as an ordered mapping; throws naming the path when the file
// cannot be read or holds no object.
Value parse_metadata(const std::string& path);
// Whether a metadata value (a text or a list of texts, such as "Assay") holds `text`: a part of a
// text, an element of a list.
bool contains_text(const Value& value, std::string_view text);

// Tidies the reals of a statistics row: finite reals rounded to 3 decimal places (py_round);
// integers, texts and non-finite reals unchanged, every value keeping its kind.
double clean_up_decimal(double x);
List clean_up_decimals(const List& values);

// Scoped reader of the lines of a gzip file.
LineReader quick_gzip_open(const std::string& path);

// Whether a path names a gzip-compressed file (by its ".gz" extension).
inline constexpr std::string_view GZ_FILE_EXT = R"(\.gz$)";
bool gz_file_ext_search(std::string_view path);

// The number of processors the operating system reports as online (at least 1).
int cpu_count();

// Writes the contents of the inputs, in order, to the output named first; returns that name.
std::string concate_files(const std::vector<std::string>& output_then_inputs);

// The record identifiers of a (plain or gzip) FASTA file: header text after ">" up to the first blank.
std::vector<std::string> get_fasta_headers(const std::string& path);

// Path of the FASTA file of a control: a sample-tags version, "vdj-human-tcr", "vdj-human-bcr",
// "vdj-mouse-tcr", "vdj-mouse-bcr" or "phix", in `folder` (the shipped controls when empty).
// Throws std::invalid_argument for a name without a control file.
std::string get_control(const std::string& name, const std::string& folder = "");

}  // namespace support::utils

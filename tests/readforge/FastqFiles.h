/*
 * Builds FASTQ text with predictable read names, one repeated base per read and all-'I' qualities,
 * and writes it as plain text, gzip or BGZF, so the reader tests can feed the same records in each
 * format.
 */
#pragma once

#include <htslib/bgzf.h>
#include <zlib.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

// Writers of small FASTQ inputs for the reader tests.
enum class Compression { Plain, Gzip, Bgzf };

// Names read i as the prefix followed by i, so fastqText("R1", 0, 1, 4) gives "@R10
// c\nAAAA\n+\nIIII\n"; the base cycles through A, C, G and T with i.
inline std::string fastqText(const std::string& prefix, size_t first, size_t count, size_t length = 20) {
    std::string text;
    for (size_t i = first; i < first + count; ++i) {
        std::string sequence(length, "ACGT"[i % 4]);
        text += "@" + prefix + std::to_string(i) + " c\n" + sequence + "\n+\n" + std::string(length, 'I') + "\n";
    }
    return text;
}

inline void writeCompressed(const std::string& path, const std::string& text, Compression compression) {
    if (compression == Compression::Plain) {
        std::ofstream(path, std::ios::binary) << text;
    } else if (compression == Compression::Gzip) {
        gzFile file = gzopen(path.c_str(), "wb");
        gzwrite(file, text.data(), static_cast<unsigned>(text.size()));
        gzclose(file);
    } else {
        BGZF* file = bgzf_open(path.c_str(), "w");
        const bool written = bgzf_write(file, text.data(), text.size()) >= 0;
        // A failed BGZF write still closes the file before the runtime_error naming the path is
        // thrown.
        if (bgzf_close(file) != 0 || !written) throw std::runtime_error("cannot write " + path);
    }
}

#pragma once

#include <htslib/bgzf.h>
#include <htslib/sam.h>

#include <stdexcept>
#include <string>

// A BAM file ends with an empty end-of-file block. One cut at a block boundary reads as a shorter,
// valid-looking file, so every reader of a BAM checks that block before trusting the records.

// True when `file` is a BAM whose end-of-file block is missing. Inputs that cannot be checked
// (pipes) and other formats count as complete. Call it before a thread pool is attached.
inline bool bamEndOfFileMissing(htsFile* file) {
    return hts_get_format(file)->format == bam && bgzf_check_EOF(file->fp.bgzf) == 0;
}

// The error for a BAM that lacks its end-of-file block.
inline std::string truncatedBamMessage(const std::string& path) {
    return "The BAM file " + path + " is truncated: its end-of-file block is missing";
}

// Throws std::runtime_error when the BAM at `path` cannot be opened or lacks its end-of-file block.
inline void requireCompleteBam(const std::string& path) {
    htsFile* file = hts_open(path.c_str(), "r");
    if (file == nullptr) throw std::runtime_error("Cannot open the BAM file " + path);
    const bool missing = bamEndOfFileMissing(file);
    hts_close(file);
    if (missing) throw std::runtime_error(truncatedBamMessage(path));
}

#pragma once

#include <cstdint>
#include <string>

#include "ContigRecords.h"

// Cuts a read into the part aligned to the contig and the soft clips that overhang the contig's
// first base (only when `refStart` is 0) or its last base (only when the alignment ends at
// `contigLength`). `refStart` is 0-based. Substrings are clamped to the read; characters of the
// CIGAR text that are neither digits, letters nor '=' are ignored.
ContigAlnRecord parseCigar(const std::string& readName, const std::string& readSeq, uint64_t refStart,
                           const std::string& cigar, uint64_t contigLength);

// Reads a SAM or BAM file of reads aligned to the contigs and adds to `contigs`, per contig,
// the accepted alignment records (flags 0x4, 0x10 and 0x800 clear) and the distinct molecule
// identifiers (third comma-separated field of the read name). With `extend`, also keeps one
// ContigAlnRecord per accepted record and per usable forward-strand SA entry. Failures are logged;
// nothing is raised, and what was counted before a failure stays.
void parseBam(const std::string& path, ContigMap& contigs, bool extend);

#pragma once

#include <string>
#include <vector>

#include "ContigRecords.h"

// The contig rebuilt as the partial-order-alignment consensus of the contig and the aligned parts
// of its reads, with the consensus of the left overhangs in front and that of the right
// overhangs behind (each only when some read overhangs that end). Local alignment, match 1,
// mismatch -1, gap open -6, gap extend -4; every sequence weighs 1. Raises what the alignment
// library raises; callers first check the input with consensusInputIsAscii.
std::string consensusWithExtension(const std::vector<ContigAlnRecord>& records, const std::string& contigSequence);

// True when the contig and every part of its reads holds only bytes below 0x80, which is what
// the alignment library can index safely.
bool consensusInputIsAscii(const std::vector<ContigAlnRecord>& records, const std::string& contigSequence);

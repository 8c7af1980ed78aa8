#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

// One read pair on its way through the annotation passes. The pipeline creates it, fills the
// sequence fields and deletes it once the pair is written or dropped; the Annotator cuts and
// annotates r2_name and keeps the insert/linker combinations that pass 1 left possible.
struct ReadPairQueueElement {
    std::string r1_sequence;
    std::string r1_quality;
    std::string r2_name;
    std::string r2_sequence;
    std::string r2_quality;
    // ATAC only: the index read (already reverse-complemented for a "Reverse" orientation).
    std::string index_sequence;
    std::string index_quality;
    // insert index -> linker-combination indices still possible after pass 1.
    std::map<size_t, std::vector<size_t>> potential_insert_linker_combinations;
};

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// A molecule: cell index, gene number and the 64-bit code of its UMI.
struct MoleculeKey {
    uint64_t cell = 0;
    uint32_t gene = 0;
    uint64_t umi = 0;
    bool operator==(const MoleculeKey&) const = default;
};

struct MoleculeKeyHash {
    size_t operator()(const MoleculeKey& key) const {
        return (static_cast<uint64_t>(key.gene) * 2) ^ key.cell ^ (key.umi * 4);
    }
};

// Text hashing that also takes views, so lookups need not build strings.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

template <typename Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

// Cell field as a number: each character taken as a digit, nothing rejected, empty gives 0.
uint64_t cellNumber(std::string_view field);

// Corrected UMIs per molecule, from the corrected-molecule lines "cell,gene,umi,corrected umi".
struct CorrectedMolsTable {
    TextMap<uint32_t> geneIds;  // gene name -> number, in order of first appearance
    std::unordered_map<MoleculeKey, uint64_t, MoleculeKeyHash> molecules;  // -> code of the corrected UMI

    // Adds the lines of each file; the first line for a molecule wins. A file that cannot be opened
    // or read raises InputReadError.
    void fill(const std::vector<std::string>& paths);
    void addLine(std::string_view line);
};

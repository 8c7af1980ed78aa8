/*
 * Builds the lookup of corrected UMIs from corrected-molecule lines. Each line's gene gets a
 * number the first time it is seen, and the line's cell number, gene number and UMI code form the
 * key under which the corrected UMI code is stored.
 */
#include "CorrectedMolsTable.h"

#include "DnaCode.h"
#include "LineReader.h"

uint64_t cellNumber(std::string_view field) {
    uint64_t value = 0;
    for (const char c : field) value = value * 10 + static_cast<uint64_t>(static_cast<unsigned char>(c) - '0');
    return value;
}

void CorrectedMolsTable::addLine(std::string_view line) {
    std::array<size_t, 3> commas;
    if (line.empty()) return;
    requireFourFields(line, commas);
    const auto [first, second, third] = commas;
    const std::string_view gene = line.substr(first + 1, second - first - 1);
    auto found = geneIds.find(gene);
    // The new number is the map's size before insertion, so genes are numbered 0, 1, 2 in order of
    // first appearance.
    if (found == geneIds.end()) found = geneIds.emplace(std::string(gene), static_cast<uint32_t>(geneIds.size())).first;
    const MoleculeKey key{cellNumber(line.substr(0, first)), found->second,
                          encodeDNAStr(line.substr(second + 1, third - second - 1))};
    molecules.try_emplace(key, encodeDNAStr(line.substr(third + 1)));
}

void CorrectedMolsTable::fill(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) forEachLine(path, [this](std::string_view line) { addLine(line); });
}

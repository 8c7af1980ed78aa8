/*
 * Writes and reads back the cell annotation at the end of a read name. It has two layouts: ATAC
 * names get two tab-separated tags, and all others get ";"-separated fields.
 * appendReadNameAnnotation builds either layout. parseReadNameAnnotation first looks for the tag
 * layout and falls back to the semicolon layout only when the cell tag is absent.
 */
#include "ReadNameAnnotation.h"

#include <algorithm>
#include <charconv>

#include "Constants.h"

void appendReadNameAnnotation(std::string& name, std::string_view cellKey, uint64_t cellIndex, std::string_view umi,
                              bool atac) {
    // Non-ATAC example: key "1-2-3", index 42 and UMI "ACGT" append ";1-2-3;42;ACGT", and an empty
    // key appends ";42;ACGT".
    const std::string index = std::to_string(cellIndex);
    if (atac) {
        name += '\t';
        name += TAG_CL_NAME + ":Z:";
        if (!cellKey.empty()) {
            name += cellKey;
            name += ';';
        }
        name += index;
        name += '\t';
        name += TAG_UMI_NAME + ":Z:";
        name += umi;
    } else {
        if (!cellKey.empty()) {
            name += ';';
            name += cellKey;
        }
        name += ';';
        name += index;
        name += ';';
        name += umi;
    }
}

namespace {

std::optional<uint64_t> parseNumber(std::string_view text) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number followed by other characters, such as "42x", is refused because end must reach the
    // end of the text, and an overflowing value is refused because error is then set.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// "cellKey;index" or "index", as the cell field of either form holds it.
bool parseCellField(std::string_view field, ReadNameAnnotation& annotation) {
    // rfind makes the index the last ";" piece, so any earlier semicolons stay inside the cell
    // key.
    const size_t split = field.rfind(';');
    const auto index = parseNumber(split == std::string_view::npos ? field : field.substr(split + 1));
    if (!index) return false;
    annotation.cellIndex = *index;
    if (split != std::string_view::npos) annotation.cellKey = std::string(field.substr(0, split));
    return true;
}

}  // namespace

std::optional<ReadNameAnnotation> parseReadNameAnnotation(std::string_view name) {
    ReadNameAnnotation annotation;
    const std::string cellTag = "\t" + TAG_CL_NAME + ":Z:";
    const std::string umiTag = "\t" + TAG_UMI_NAME + ":Z:";
    const size_t cellAt = name.find(cellTag);
    if (cellAt != std::string_view::npos) {
        // The UMI tag is searched for only after the cell tag, so the cell field lies between the
        // two.
        const size_t umiAt = name.find(umiTag, cellAt + cellTag.size());
        if (umiAt == std::string_view::npos) return std::nullopt;
        const std::string_view cellField = name.substr(cellAt + cellTag.size(), umiAt - cellAt - cellTag.size());
        if (!parseCellField(cellField, annotation)) return std::nullopt;
        std::string_view umi = name.substr(umiAt + umiTag.size());
        // The UMI runs to the next tab or to the end of the name.
        annotation.umi = std::string(umi.substr(0, umi.find('\t')));
        return annotation;
    }
    // The last two ";"-separated fields are the cell index and the UMI; a third from the end, when it holds
    // "-"-joined numbers, is the cell key.
    const size_t umiSplit = name.rfind(';');
    // umiSplit 0 is refused because umiSplit - 1 would wrap around below.
    if (umiSplit == std::string_view::npos || umiSplit == 0) return std::nullopt;
    const size_t indexSplit = name.rfind(';', umiSplit - 1);
    if (indexSplit == std::string_view::npos) return std::nullopt;
    const auto index = parseNumber(name.substr(indexSplit + 1, umiSplit - indexSplit - 1));
    if (!index) return std::nullopt;
    annotation.cellIndex = *index;
    annotation.umi = std::string(name.substr(umiSplit + 1));
    // The same guard keeps indexSplit - 1 from wrapping. A name with only two fields leaves
    // cellKey empty.
    if (indexSplit > 0) {
        const size_t keySplit = name.rfind(';', indexSplit - 1);
        if (keySplit != std::string_view::npos) {
            const std::string_view key = name.substr(keySplit + 1, indexSplit - keySplit - 1);
            // Only digits and dashes with exactly two dashes count as a key, as in "12-3-40". Any
            // other third field belongs to the read name, and cellKey stays empty.
            if (!key.empty() && key.find_first_not_of("0123456789-") == std::string_view::npos &&
                std::count(key.begin(), key.end(), '-') == 2) {
                annotation.cellKey = std::string(key);
            }
        }
    }
    return annotation;
}

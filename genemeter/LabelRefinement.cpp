/*
 * Turns feature labels from alignment tags into gene names and decides a read's type and its
 * Targeted-assay limits. removeSubgroup strips the ambiguity wrapper and a leading category
 * prefix, and updateAssignment builds on it to refine VDJ labels. The read type comes from a
 * gene-name suffix and selects the start-position and match-length limits that the two targeted
 * checks apply.
 */
#include "LabelRefinement.h"

#include <cerrno>
#include <system_error>
#include <vector>

#include "BamRecords.h"
#include "Util.h"

namespace {

const std::vector<std::string>& subgroups() {
    static const std::vector<std::string> SUBGROUPS = {"introns_", "antisense_exons_", "antisense_introns_"};
    return SUBGROUPS;
}

struct TargetedLimits {
    uint64_t lastStart;
    uint32_t minimumMatches;
};

// Limits per read type; VDJ reads pass whatever they are.
const TargetedLimits* targetedLimits(const std::string& readType) {
    // The fields are lastStart then minimumMatches, so an mRNA read must start at position 1 to 5
    // and have at least 37 matched bases.
    static const TargetedLimits MRNA{5, 37};
    static const TargetedLimits EPITAG{15, 25};
    static const TargetedLimits SAMPLE_TAG{29, 40};
    if (readType == READ_TYPE_MRNA) return &MRNA;
    if (readType == READ_TYPE_EPITAG) return &EPITAG;
    if (readType == READ_TYPE_SAMPLE_TAG) return &SAMPLE_TAG;
    if (readType == READ_TYPE_VDJ) return nullptr;
    // Any type other than the four constants throws, so both checks below require a known read
    // type.
    throw std::system_error(errno, std::generic_category(), "Unknown read type: '" + readType + "'");
}

}  // namespace

std::string removeSubgroup(const std::string& label) {
    std::string result = label;
    // Example: '__introns_GENE' loses '__' at the else branch to become 'introns_GENE', and the
    // loop below then strips 'introns_' to leave 'GENE'.
    if (strStartsWith(result, "__ambiguous")) {
        result = substrReplace(result, "__ambiguous", "", -1);
        result = substrReplace(result, "[", "", -1);
        result = substrReplace(result, "]", "", -1);
    } else if (strStartsWith(result, "__")) {
        result = substrReplace(result, "__", "", -1);
    }
    for (const std::string& subgroup : subgroups()) {
        if (strStartsWith(result, subgroup)) result = substrReplace(result, subgroup, "", 1);
    }
    return result;
}

std::pair<std::string, bool> updateAssignment(const std::string& label, bool strip,
                                              const std::map<std::string, std::string>& replacements) {
    std::string result;
    if (strip) {
        result = removeSubgroup(label);
        result = substrReplace(result, "ReverseCONSTANT", "", -1);
        result = substrReplace(result, "ForwardCONSTANT", "", -1);
    } else {
        result = label;
        for (const auto& [feature, gene] : replacements) result = substrReplace(result, feature, gene, -1);
    }
    // The result is compared with the original text, so a replacement map that leaves the label
    // unchanged reports false, and the caller rewrites the tag only on true.
    const bool changed = result != label;
    return {std::move(result), changed};
}

bool uniqueChainType(const std::set<std::string>& features) {
    // The set must be non-empty because begin() is dereferenced. The suffix comes from the first,
    // alphabetically smallest, feature; e.g. {"A|IGH", "B|IGH"} gives suffix "IGH" and true.
    const std::vector<std::string> fields = strSplit(*features.begin(), '|');
    const std::string suffix = fields.empty() ? std::string() : fields.back();
    for (const std::string& feature : features) {
        if (!strEndsWith(feature, suffix)) return false;
    }
    return true;
}

const std::string& getReadTypeFromGeneName(const std::string& geneName) {
    // A name with none of the three suffixes counts as mRNA.
    if (strEndsWith(geneName, "stAbO")) return READ_TYPE_SAMPLE_TAG;
    if (strEndsWith(geneName, "pAbO")) return READ_TYPE_EPITAG;
    if (strEndsWith(geneName, "VDJ")) return READ_TYPE_VDJ;
    return READ_TYPE_MRNA;
}

bool checkTargetedStartPosition(uint64_t start, const std::string& readType) {
    const TargetedLimits* limits = targetedLimits(readType);
    // The start is 1-based; e.g. an epitag read starting at 16 fails because lastStart is 15. VDJ
    // reads have no limits and pass both checks.
    return limits == nullptr || (start >= 1 && start <= limits->lastStart);
}

bool checkReadAlignmentLengthMatch(const bam1_t* record, const std::string& readType) {
    const TargetedLimits* limits = targetedLimits(readType);
    return limits == nullptr || bamCigarOperationSum(record, 'M') >= limits->minimumMatches;
}

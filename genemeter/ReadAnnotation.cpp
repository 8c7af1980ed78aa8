/*
 * Turns the alignment records of one read into a gene name and an alignment status, tags the last
 * record, feeds LibraryMetrics and writes the read to the valid-reads, sample-tag or VDJ FASTQ
 * output. annotateRecord walks every record of the group into one shared GroupState, collecting
 * distinct features when the read has several alignments. summariseGroup then builds the final
 * status, such as 'alignment:2_feature:A:MAcorrected'. annotateR2 adds cell and UMI tags, runs the
 * Targeted checks and routes the read by what LibraryMetrics::update returns.
 */
#include "ReadAnnotation.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>

#include "Constants.h"
#include "GenemeterState.h"
#include "LabelRefinement.h"
#include "ReadName.h"
#include "Util.h"

namespace {

const std::string PLACEHOLDER = "*";
const std::string NOT_UNIQUE_LABEL = "__alignment_not_unique";
const std::string NOT_UNIQUE = "alignment_not_unique";
const std::string STATUS_UNIQUE = "1";
const std::string STATUS_UNALIGNED = "x";

int64_t alignmentCount(const bam1_t* record) {
    const uint8_t* tag = bam_aux_get(record, TAG_NUMBER_ALIGNMENTS);
    // A record without the alignment-count tag counts as aligned once.
    return tag == nullptr ? 1 : bam_aux2i(tag);
}

std::string_view referenceName(const sam_hdr_t* header, const bam1_t* record) {
    // Unmapped records (tid below 0) have no reference name, and the empty view then fails the
    // PhiX and ERCC prefix tests.
    if (record->core.tid < 0) return {};
    const char* name = sam_hdr_tid2name(header, record->core.tid);
    return name == nullptr ? std::string_view() : std::string_view(name);
}

// Working values of one group.
struct GroupState {
    // Gene and status stay '*' unless a step sets them; e.g. a multi-aligned read with two non-VDJ
    // features keeps gene '*'.
    std::string geneName = PLACEHOLDER;
    std::string status = PLACEHOLDER;
    std::string label;
    bool labelChanged = false;
    int64_t alignments = 0;
    // An ordered set: duplicates across alignments collapse, and features are kept in alphabetical
    // order for joining.
    std::set<std::string> features;
};

// Constant-gene features in the read's own orientation become their gene name; VDJ-only labels
// lose their category prefix and orientation words.
void refineVdjLabel(GroupState& state, const bam1_t* record) {
    // Only constant features in the record's own orientation are replaced; e.g. on a forward read
    // 'G|ForwardCONSTANTVDJ' maps to 'G'. Such a replacement, or any feature not ending in VDJ,
    // turns stripping off.
    const bool reverse = bam_is_rev(record);
    bool strip = true;
    std::map<std::string, std::string> replacements;
    for (const std::string& feature : strSplit(removeSubgroup(state.label), '+')) {
        if ((reverse && feature.find("ReverseCONSTANTVDJ") != std::string::npos) ||
            (!reverse && feature.find("ForwardCONSTANTVDJ") != std::string::npos)) {
            replacements[feature] = feature.substr(0, feature.find('|'));
            strip = false;
        }
        if (!strEndsWith(feature, "VDJ")) strip = false;
    }
    std::tie(state.label, state.labelChanged) = updateAssignment(state.label, strip, replacements);
}

void multiMappingStep(GroupState& state) {
    // Multi-aligned records add their feature to the set, and the not-unique label adds a marker.
    // Other '__' labels add nothing.
    if (state.label == NOT_UNIQUE_LABEL) state.features.insert(NOT_UNIQUE);
    if (!strStartsWith(state.label, "__")) state.features.insert(state.label);
}

void uniqueStep(GroupState& state, std::string_view reference, const std::unordered_set<std::string>& headerSet,
                bool excludeIntronicReads) {
    // A real feature label names the gene directly. Otherwise a reference listed in headerSet
    // names it, and any remaining '__' label becomes the status without its leading underscores.
    if (!strStartsWith(state.label, "__")) {
        state.geneName = state.label;
        state.status = STATUS_UNIQUE;
    } else if (!headerSet.empty() && headerSet.count(std::string(reference)) != 0) {
        state.geneName = reference;
        state.status = STATUS_UNIQUE;
    } else {
        // substr(10) drops '__introns_', so '__introns_GENE' gives gene 'GENE' when intronic reads
        // count; the status 'introns_GENE' is set either way.
        if (!excludeIntronicReads && strStartsWith(state.label, "__introns")) state.geneName = state.label.substr(10);
        state.status = state.label.substr(2);
    }
}

void annotateRecord(GroupState& state, const sam_hdr_t* header, const bam1_t* record,
                    const std::unordered_set<std::string>& headerSet, bool excludeIntronicReads) {
    state.alignments = alignmentCount(record);
    const std::string_view reference = referenceName(header, record);
    // Only a flag equal to BAM_FUNMAP alone counts here; a record with further flags set is not
    // treated as unmapped-only.
    const bool unmappedOnly = record->core.flag == BAM_FUNMAP;
    // PhiX and ERCC control references bypass the feature tag: the reference name becomes both
    // label and gene, and a single spliced alignment (N in the CIGAR) counts as unaligned.
    if (reference.starts_with(STRING_PHIX174) || reference.starts_with("ERCC-00")) {
        state.label = reference;
        state.geneName = reference;
        state.labelChanged = false;
        if (state.alignments > 1) {
            multiMappingStep(state);
        } else {
            state.status = unmappedOnly || bamCigarContains(record, 'N') ? STATUS_UNALIGNED : STATUS_UNIQUE;
        }
        return;
    }
    state.label = getStringTag(record, TAG_FEATURE);
    // Only labels mentioning VDJ are refined; all others leave labelChanged false, so no feature
    // tag is rewritten.
    if (state.label.find("VDJ") != std::string::npos) {
        refineVdjLabel(state, record);
    } else {
        state.labelChanged = false;
    }
    // The state is shared across the group's records, so for label, gene and status the last
    // record wins, while features accumulate across all of them.
    if (state.alignments > 1) {
        multiMappingStep(state);
    } else if (unmappedOnly) {
        state.status = STATUS_UNALIGNED;
    } else {
        uniqueStep(state, reference, headerSet, excludeIntronicReads);
    }
}

void summariseGroup(GroupState& state, bam1_t* last) {
    // For a single alignment, both placeholder tags are written, the feature tag is rewritten only
    // when VDJ refinement changed the label, and the status stays as annotateRecord left it.
    if (state.alignments <= 1) {
        setStringTag(last, TAG_TRANSCRIPT_NAME, PLACEHOLDER);
        setStringTag(last, TAG_FRAGMENT_LENGTH, PLACEHOLDER);
        if (state.labelChanged) setStringTag(last, TAG_FEATURE, state.label);
        return;
    }
    const std::string prefix = "alignment:" + std::to_string(state.alignments) + "_feature:";
    // When only the not-unique marker was collected, the status becomes 'alignment_not_unique',
    // which LibraryMetrics files under Not_Unique.
    if (state.features.size() == 1 && *state.features.begin() == NOT_UNIQUE) {
        state.status = NOT_UNIQUE;
        return;
    }
    if (state.features.empty()) {
        // E.g. three alignments carrying only '__' labels other than the not-unique one give
        // 'alignment:3_feature:0'.
        state.status = prefix + "0";
        return;
    }
    const std::string members = join(state.features, "+");
    state.status = prefix + members;
    // When every feature is VDJ and all share one chain suffix, the joined features become the
    // gene and VDJMAcorrected counts as mapped. Otherwise VDJMixed keeps the 'alignment' prefix
    // and counts as Not_Unique.
    const bool allVdj = std::all_of(state.features.begin(), state.features.end(),
                                    [](const std::string& feature) { return strEndsWith(feature, "VDJ"); });
    if (allVdj) {
        if (uniqueChainType(state.features)) {
            state.geneName = members;
            state.status += ":VDJMAcorrected";
        } else {
            state.status += ":VDJMixed";
        }
    } else if (state.features.size() == 1) {
        state.geneName = members;
        state.status += ":MAcorrected";
    }
}

// First '_'-separated field of the last '|'-separated field of the gene name.
std::string chainSegment(const std::string& geneName) {
    // rfind's npos plus one wraps to 0, so a name without '|' is used whole; e.g. 'X|TRB_1' gives
    // 'TRB'.
    const std::string lastField = geneName.substr(geneName.rfind('|') + 1);
    return lastField.substr(0, lastField.find('_'));
}

}  // namespace

ReadAssignment assignAlignmentGroup(const sam_hdr_t* header, AlignmentGroup& group,
                                    const std::unordered_set<std::string>& headerSet, bool excludeIntronicReads) {
    GroupState state;
    for (const bam1_t* record : group) annotateRecord(state, header, record, headerSet, excludeIntronicReads);
    summariseGroup(state, group.back());
    return {std::move(state.geneName), std::move(state.status)};
}

void annotateR2(AssayType assay, const sam_hdr_t* header, AlignmentGroup& group,
                const std::unordered_set<std::string>& headerSet, LibraryMetrics& metrics, ReadAnnotationFiles& files,
                std::string& tcrBuffer, std::string& bcrBuffer, bool excludeIntronicReads, bool vdjCellCalling) {
    // An empty group has no last record to tag or to take the read name from.
    if (group.empty()) return;
    ReadAssignment state = assignAlignmentGroup(header, group, headerSet, excludeIntronicReads);
    bam1_t* last = group.back();

    std::string cellIndex;
    std::string umi;
    // Cell index and UMI come from the read name of the last record.
    getCellIndexAndUMIFromQName(cellIndex, umi, last);
    const std::string& readType = getReadTypeFromGeneName(state.geneName);
    std::string epitagUmi;
    // Epitag records are tagged with the antibody UMI, and all other records with the R1 UMI.
    if (readType == READ_TYPE_EPITAG) {
        epitagUmi = extractEpitagUMI(last);
        addCellUmiBamTags(group, cellIndex, epitagUmi);
    } else {
        addCellUmiBamTags(group, cellIndex, umi);
    }

    bool passesTargetedChecks = true;
    TargetedChecks checks;
    const bool targeted = assay == AssayType::TARGETED;
    if (targeted) {
        // BAM positions are 0-based, so adding 1 gives the 1-based start that the limits use. A
        // reverse-strand read fails the combined check even when both single checks pass, and the
        // single results still feed the sample-tag counters.
        checks.correctStart = checkTargetedStartPosition(static_cast<uint64_t>(last->core.pos) + 1, readType);
        checks.alignmentLength = checkReadAlignmentLengthMatch(last, readType);
        passesTargetedChecks = checks.correctStart && checks.alignmentLength && !bam_is_rev(last);
    }
    const UpdateResult result = metrics.update(umi, state.geneName, state.status, epitagUmi, passesTargetedChecks,
                                               targeted ? &checks : nullptr);
    // Only useful reads produce output; all other reads are only counted.
    if (!result.isUseful) return;

    if (readType == READ_TYPE_VDJ) {
        // VDJ reads without a chain type, because no VDJ version is set or the gene ends in
        // neither BVDJ nor TVDJ, are dropped.
        std::string* buffer = result.chainType == "TCR" ? &tcrBuffer : result.chainType == "BCR" ? &bcrBuffer : nullptr;
        if (buffer == nullptr) return;
        *buffer += "@" + cellIndex + "|" + umi + "|" + chainSegment(state.geneName) + "\n" +
                   getForwardSequenceString(last) + "\n+\n" + getForwardQualityString(last) + "\n";
        return;
    }
    std::string geneName = state.geneName;
    // In Targeted runs, mRNA gene names keep only the part before the first '|', and this
    // shortened name also selects the valid-reads part file.
    if (targeted && readType == READ_TYPE_MRNA) geneName = geneName.substr(0, geneName.find('|'));
    const std::string line = cellIndex + "," + umi + "," + geneName + "," + epitagUmi + "\n";
    if (result.isSampleTag) {
        files.writeSampleTagValidReads(line);
    } else if (!vdjCellCalling) {
        files.writeValidReads(line, geneName);
    }
}

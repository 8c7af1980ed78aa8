#pragma once

#include <htslib/sam.h>

#include <string>
#include <unordered_set>

#include "BamRecords.h"
#include "LibraryMetrics.h"
#include "ReadAnnotationFiles.h"

// Gene name and alignment status of one labelled alignment group; sets the TR, TF and (for a
// refined label) XF tags of its last record.
struct ReadAssignment {
    std::string geneName;
    std::string status;
};
ReadAssignment assignAlignmentGroup(const sam_hdr_t* header, AlignmentGroup& group,
                                    const std::unordered_set<std::string>& headerSet, bool excludeIntronicReads);

// Turns one labelled alignment group into the read's annotation: gene name and alignment status,
// the TR/TF/XF/CB/MR tags, the library counters, and a valid-read line or a VDJ read record.
void annotateR2(AssayType assay, const sam_hdr_t* header, AlignmentGroup& group,
                const std::unordered_set<std::string>& headerSet, LibraryMetrics& metrics, ReadAnnotationFiles& files,
                std::string& tcrBuffer, std::string& bcrBuffer, bool excludeIntronicReads, bool vdjCellCalling);

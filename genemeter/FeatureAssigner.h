#pragma once

#include <htslib/sam.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "IntervalTree.h"
#include "Logger.h"

// Labels written into the XF tag for records without a single gene feature.
inline const std::string STRING_NO_FEATURE = "__no_feature";
inline const std::string STRING_NOT_ALIGNED = "__not_aligned";
inline const std::string STRING_INTERGENIC = "__intergenic";
inline const std::string STRING_AMBIGUOUS = "__ambiguous";

// One GTF text line split in place; the texts point into the line buffer.
struct GTFLine {
    const char* seqname = "";
    const char* source = "";
    const char* feature = "";
    uint64_t start = 0;
    uint64_t end = 0;
    double score = 0.0;
    char strand = '\0';
    uint64_t frame = 0;
    const char* attributes = "";
};

// Splits a GTF line (modified in place, cut at its first '#'); false when it carries no record.
bool parseGtfLine(GTFLine& line, char* text);
// Value of one attribute of the line's attribute column, empty when absent.
std::string getGtfAttribute(const GTFLine& line, const char* name);

// Per-fragment tallies of the outcomes of feature assignment.
struct FeatureCounts {
    uint64_t noFeature = 0;
    uint64_t ambiguous = 0;
    uint64_t notAligned = 0;
    uint64_t spare = 0;
    uint64_t introns = 0;
    uint64_t antisenseExons = 0;
    uint64_t antisenseIntrons = 0;
    uint64_t intergenic = 0;
};

// Feature trees hold the interned id of the feature name; ids ascend with the byte-wise order of
// the names, so sorting ids sorts names.
using FeatureId = uint32_t;
using FeatureTree = IntervalTree<unsigned long, FeatureId>;
using ContigTreeMap = std::map<std::string, FeatureTree, std::less<>>;

// The trees of one feature kind: features of '+' lines, and of every other stranded line.
struct FeatureTreePair {
    ContigTreeMap forward;
    ContigTreeMap reverse;
};

struct AnnotationStep {
    bool antisense;
    std::string category;
    const FeatureTreePair* trees;
};

using FeatureModifier = std::function<void(std::string& kind, std::string& name, const GTFLine& line,
                                           const std::vector<std::string>& vdjPrefixes,
                                           const std::unordered_set<std::string>& cGenes, Logger& logger)>;

void noopModifyFeature(std::string& kind, std::string& name, const GTFLine& line,
                       const std::vector<std::string>& vdjPrefixes, const std::unordered_set<std::string>& cGenes,
                       Logger& logger);
void vdjModifyFeature(std::string& kind, std::string& name, const GTFLine& line,
                      const std::vector<std::string>& vdjPrefixes, const std::unordered_set<std::string>& cGenes,
                      Logger& logger);

// Genemeter's model of the gene annotation: interval trees of gene and exon features by kind,
// strand and contig, and the schedule in which reads are looked up in them. Built once from the
// GTF, then only read (by all annotation threads at once).
class FeatureAssigner {
public:
    // Also writes the gene names and ids of the GTF as JSON into `geneInfoPath`.
    FeatureAssigner(const std::string& gtfPath, const std::string& vdjVersion, Logger& logger,
                    const std::string& geneInfoPath = "gtf.gene_info.json");
    FeatureAssigner(const FeatureAssigner&) = delete;
    FeatureAssigner& operator=(const FeatureAssigner&) = delete;

    // Sets the record's XF tag to its feature label and counts the outcome.
    void assignFeature(FeatureCounts& counts, bam1_t* record, const sam_hdr_t* header) const;

    const std::map<std::string, FeatureTreePair>& featureTrees() const { return _featureTrees; }
    const std::vector<AnnotationStep>& annotationSchedule() const { return _annotationSchedule; }
    const std::unordered_set<std::string>& cGenes() const { return _cGenes; }
    const std::set<std::string, std::less<>>& contigs() const { return _contigs; }
    const std::string& featureName(FeatureId id) const { return _featureNames[id]; }

private:
    void _setCGenesAndVDJPrefix(const std::string& vdjVersion, std::vector<std::string>& vdjPrefixes,
                                std::vector<std::string>& featureKinds);
    void _parseGTFAndPopulateFeaturesTrees(const std::string& gtfPath, Logger& logger,
                                           const std::vector<std::string>& vdjPrefixes,
                                           const std::vector<std::string>& featureKinds);
    void _emitGeneNameIDJson(const std::map<std::string, std::pair<std::string, std::string>>& geneInfo,
                             const std::string& geneInfoPath, Logger& logger);
    void _buildFeatureAnnotationSchedule(bool vdj);
    std::string _geneInfoPath;
    // Sorted, distinct ids of the features that the record's M blocks overlap in one step's trees.
    void _getReadFeatures(const bam1_t* record, std::string_view contig, const FeatureTreePair& trees, bool antisense,
                          std::vector<FeatureId>& features) const;
    std::string _label(const std::vector<FeatureId>& features, const std::string& category) const;

    std::map<std::string, FeatureTreePair> _featureTrees;
    std::vector<AnnotationStep> _annotationSchedule;
    std::unordered_set<std::string> _cGenes;
    std::set<std::string, std::less<>> _contigs;
    std::vector<std::string> _featureNames;
};

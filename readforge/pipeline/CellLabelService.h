#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "Annotator.h"

// What the passes and the annotation worker need of cell label calling. The library run uses the
// Annotator behind it; tests can put a scripted caller in its place.
class CellLabelService {
public:
    virtual ~CellLabelService() = default;
    virtual const BeadSettings& getBeadSettings() const = 0;
    virtual size_t getCellLabelAndUMI(ReadPairQueueElement& element, size_t pass, CellKeyStatistics& statistics,
                                      bool includeCellKey) = 0;
    virtual void updateStatistics(const CellKeyStatistics& statistics) = 0;
    virtual void filterInsertLinkerCombinations() = 0;
    virtual void updateLogProbabilityTables(unsigned int seed) = 0;

    // A statistics object sized for the library's bead edition.
    CellKeyStatistics makeStatistics() const;
};

// The Annotator of one library behind the service.
class AnnotatorService : public CellLabelService {
public:
    AnnotatorService(const std::string& beadVersion, AssayType assay, const std::string& indexReadOrientation,
                     size_t threads)
        : _annotator(beadVersion, assay, indexReadOrientation, threads) {}

    const BeadSettings& getBeadSettings() const override { return _annotator.getBeadSettings(); }
    size_t getCellLabelAndUMI(ReadPairQueueElement& element, size_t pass, CellKeyStatistics& statistics,
                              bool includeCellKey) override {
        return _annotator.getCellLabelAndUMI(element, pass, statistics, includeCellKey);
    }
    void updateStatistics(const CellKeyStatistics& statistics) override { _annotator.updateStatistics(statistics); }
    void filterInsertLinkerCombinations() override { _annotator.filterInsertLinkerCombinations(); }
    void updateLogProbabilityTables(unsigned int seed) override { _annotator.updateLogProbabilityTables(seed); }

private:
    Annotator _annotator;
};

inline CellKeyStatistics CellLabelService::makeStatistics() const {
    const BeadSettings& settings = getBeadSettings();
    const size_t regionLength = settings._cell_label_ranges.at(2).end + settings._inserts.back().size();
    return CellKeyStatistics(settings._inserts.size(), settings._linker_combinations.size(), regionLength);
}

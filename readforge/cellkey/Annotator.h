#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "BeadSettings.h"
#include "CellKeyCaller.h"
#include "CellKeyHashTables.h"
#include "CellKeyStatistics.h"
#include "ErrorRateTable.h"
#include "Logger.h"
#include "ReadPairQueueElement.h"
#include "Util.h"

// Sets the level of the cell-label loggers ("CellKeyCaller:" and "ErrrorRateTable:").
void set_cellkey_log_level(Logger::Level level);

// Cell-label calling for one library. All annotation threads share one Annotator; each calls
// getCellLabelAndUMI with its own CellKeyStatistics and merges them with updateStatistics.
//
// Annotation codes of getCellLabelAndUMI: 0 called but the UMI is invalid; 1 called in pass 1; 2 called in
// pass 2 or 3; 3 not called, hand the pair to the next pass; 4 not callable.
class Annotator {
public:
    Annotator(const std::string& beadVersion, AssayType assayType, const std::string& indexReadOrientation,
              size_t nThreads);
    // Builds the tables from the given read structure (for example one with small label lists).
    Annotator(BeadSettings beadSettings, AssayType assayType, size_t nThreads);
    Annotator(const Annotator&) = delete;
    Annotator& operator=(const Annotator&) = delete;

    size_t getCellLabelAndUMI(ReadPairQueueElement& element, size_t pass, CellKeyStatistics& statistics,
                              bool includeCellKey) const;
    void annotateR2Header(ReadPairQueueElement& element, bool includeCellKey, const CellKeyCaller& caller) const;

    void updateStatistics(const CellKeyStatistics& statistics);
    void filterInsertLinkerCombinations();
    void updateLogProbabilityTables(unsigned int seed);
    double getProbabilityValidPartThreshold() const;

    // A CellKeyStatistics sized for this library (the size every annotation thread's statistics must have).
    CellKeyStatistics makeStatistics() const;

    const BeadSettings& getBeadSettings() const { return _bead_settings; }
    const CellKeyHashTables& getCellKeyHashTables() const { return _cell_key_hash_tables; }
    const CellKeyStatistics& getCellKeyStatistics() const { return _cell_key_statistics; }
    const ErrorRateTable& getErrorRateTable() const { return _error_rate_table; }
    AssayType getAssayType() const { return _assay_type; }

private:
    size_t _pass1(ReadPairQueueElement& element, CellKeyCaller& caller, std::string_view read,
                  CellKeyStatistics& statistics, bool includeCellKey) const;
    size_t _pass2(ReadPairQueueElement& element, CellKeyCaller& caller, std::string_view read,
                  CellKeyStatistics& statistics, bool includeCellKey) const;
    size_t _pass3(ReadPairQueueElement& element, CellKeyCaller& caller, std::string_view read,
                  CellKeyStatistics& statistics, bool includeCellKey) const;
    bool _umiAccepted(const CellKeyCaller& caller) const;

    BeadSettings _bead_settings;
    CellKeyHashTables _cell_key_hash_tables;
    CellKeyStatistics _cell_key_statistics;
    ErrorRateTable _error_rate_table;
    std::mutex _mutex;
    AssayType _assay_type;
};

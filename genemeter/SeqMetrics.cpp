/*
 * Writes a run's metrics summary file and its VDJ read-count file, taking the read-quality numbers
 * from a JSON file. readQualityMetrics loads that JSON and checks every library's block through
 * libraryBlock and requireQualityNumbers before anything is written. writeSeqMetrics later looks
 * the same blocks up again to fill the read-filtering cells. Each section is built in memory under
 * its tag, gets one row per library, and is written in METRICS_SEGMENT_ORDERING order. A failed
 * open, write or close throws std::system_error carrying errno.
 */
#include "SeqMetrics.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "Constants.h"
#include "GenemeterState.h"
#include "JsonValue.h"
#include "Util.h"

namespace {

using FileHandle = std::unique_ptr<FILE, int (*)(FILE*)>;

// Reads errno when it is called, so callers use it straight after the failing C call, before
// anything else can change errno.
std::system_error systemError(const std::string& message) {
    return std::system_error(errno, std::generic_category(), message);
}

FileHandle openForWrite(const std::string& path, const std::string& failure) {
    FileHandle file(std::fopen(path.c_str(), "w"), std::fclose);
    if (!file) throw systemError(failure);
    return file;
}

void writeText(FILE* file, const std::string& text, const std::string& failure) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file) != text.size()) throw systemError(failure);
}

// The handle is released first so that its deleter cannot close the file a second time; it is
// empty afterwards even when fclose fails.
void closeChecked(FileHandle& file, const std::string& failure) {
    FILE* raw = file.release();
    if (std::fclose(raw) != 0) throw systemError(failure);
}

// The count as a percentage of the total, written with 2 digits by doubleToStringWithPrecision;
// for example, 25 of 200 gives 12.5.
std::string percentageOfTotal(uint64_t count, uint64_t total) {
    return doubleToStringWithPrecision(static_cast<double>(count) * 100.0 / static_cast<double>(total), 2);
}

// The first twelve cells of the read-filtering row, from the library's read-quality block.
void fillReadFilteringCells(JsonValue& block, std::vector<std::string>& row) {
    // For each filter, the row holds the reads it keeps and the percentage it removes. For
    // example, total 1000 with 40 overlapping reads gives "960" and 4 in cells 1 and 2; 900 reads
    // after filtering give 10 in cell 10.
    const uint64_t total = static_cast<unsigned long>(block["Total number of reads"]);
    const auto count = [&block](const char* member) {
        return static_cast<uint64_t>(static_cast<unsigned long>(block[member]));
    };
    const uint64_t overlapping = count("Overlapping reads");
    const uint64_t shortReads = count("Short reads");
    const uint64_t lowQuality = count("Low quality score per base reads");
    const uint64_t highSnf = count("High single nucleotide frequency reads");
    const uint64_t filtered = count("Number of reads after quality filtering");
    row[0] = static_cast<std::string>(block["Total number of reads"]);
    row[1] = std::to_string(total - overlapping);
    row[2] = percentageOfTotal(overlapping, total);
    row[3] = std::to_string(total - shortReads);
    row[4] = percentageOfTotal(shortReads, total);
    row[5] = std::to_string(total - lowQuality);
    row[6] = percentageOfTotal(lowQuality, total);
    row[7] = std::to_string(total - highSnf);
    row[8] = percentageOfTotal(highSnf, total);
    row[9] = static_cast<std::string>(block["Number of reads after quality filtering"]);
    row[10] = percentageOfTotal(total - filtered, total);
    row[11] =
        doubleToStringWithPrecision(static_cast<double>(block["Percentage of Q30 bases in filtered R2 reads"]), 2);
}

// The members of a library's read-quality block that the metrics are computed from.
const char* const QUALITY_NUMBERS[] = {"Total number of reads",
                                       "Overlapping reads",
                                       "Short reads",
                                       "Low quality score per base reads",
                                       "High single nucleotide frequency reads",
                                       "Number of reads after quality filtering",
                                       "Percentage of Q30 bases in filtered R2 reads"};

// Presence is checked against keys() before indexing, so that a missing member and a member that
// is not a number get separate messages.
void requireQualityNumbers(const JsonValue& block, const std::string& library, const std::string& file) {
    const std::string where = "The Read Quality Metrics json file " + file + ", library " + library + ": ";
    if (block.type() != JsonValue::OBJECT) throw std::runtime_error(where + "the entry is not an object");
    const std::vector<std::string> present = block.keys();
    for (const char* key : QUALITY_NUMBERS) {
        if (std::find(present.begin(), present.end(), key) == present.end())
            throw std::runtime_error(where + "the value of \"" + key + "\" is missing");
        if (block[key].type() != JsonValue::NUMBER)
            throw std::runtime_error(where + "the value of \"" + key + "\" is not a number");
    }
}

// A "Read Quality Metrics" entry that is not an object, and an out_of_range from either lookup,
// both give the same missing-library message. A library entry that is present but wrong is
// reported by requireQualityNumbers.
JsonValue libraryBlock(const JsonValue& qualityMetrics, const std::string& library, const std::string& file) {
    const std::string missing = "The Read Quality Metrics json file " + file +
                                " is missing information for the library: " + library +
                                ", cannot create the metrics summary file !";
    JsonValue block;
    try {
        const JsonValue& libraries = qualityMetrics["Read Quality Metrics"];
        if (libraries.getTypeString() != "object") throw std::runtime_error(missing);
        block = libraries[library];
    } catch (const std::out_of_range&) {
        throw std::runtime_error(missing);
    }
    requireQualityNumbers(block, library, file);
    return block;
}

}  // namespace

// Each block is validated here and then discarded, so a bad file fails before any output is
// opened.
QualityMetrics readQualityMetrics(const std::string& file, const std::vector<std::string>& libraryNames) {
    QualityMetrics quality{file, JsonValue()};
    const std::string cause = loadJsonFileNamingCause(quality.json, file);
    if (!cause.empty()) throw std::runtime_error("Could not load qualityMetricsFile: " + file + ": " + cause);
    for (const std::string& library : libraryNames) libraryBlock(quality.json, library, file);
    return quality;
}

void writeSeqMetrics(const std::string& metricsPath, const std::string& vdjCountsPath, const std::string& header,
                     std::vector<LibraryMetrics>& metrics, const std::vector<std::string>& libraryNames,
                     const QualityMetrics& quality) {
    FileHandle metricsFile = openForWrite(metricsPath, "Could not open metricsFile: " + metricsPath + " for write");
    FileHandle vdjCountsFile =
        openForWrite(vdjCountsPath, "Could not open vdjCountsFile: " + vdjCountsPath + " for write");
    writeText(metricsFile.get(), header, "Failed to write header to metrics file : " + metricsPath);

    // Each section starts with its tag line and its column-header line; the rows are appended
    // below them.
    std::map<std::string, std::string> sections;
    for (const auto& [tag, section] : METRICS_SEGMENT_COLUMN_HEADER_MAP) {
        sections[tag] = tag + "\n" + join(section.second, ",") + "\n";
    }
    // libraryNames is read with at(), so a list shorter than metrics throws std::out_of_range.
    for (size_t i = 0; i < metrics.size(); ++i) {
        const std::string& name = libraryNames.at(i);
        JsonValue block = libraryBlock(quality.json, name, quality.file);
        JsonValue relative = metrics[i].calculateRelativeMetrics(block);
        const std::vector<std::string> present =
            relative.getTypeString() == "object" ? relative.keys() : std::vector<std::string>();
        for (const auto& [tag, section] : METRICS_SEGMENT_COLUMN_HEADER_MAP) {
            const std::string& key = section.first;
            const size_t columns = section.second.size();
            // Cells without a value stay "NA", and the last cell always holds the library name.
            std::vector<std::string> row(columns, "NA");
            row.back() = name;
            if (std::find(present.begin(), present.end(), key) != present.end()) {
                size_t cell = 0;
                // Surplus values would overwrite the library name: they are dropped.
                for (JsonValue& value : relative[key]) {
                    // Stops once only the name cell is left; with 5 columns, at most 4 values are
                    // copied.
                    if (cell + 1 >= columns) break;
                    row[cell++] = static_cast<std::string>(value);
                }
            }
            // In the filter_stats row, the first twelve cells come from the quality block and
            // replace any relative metrics already there.
            if (key == "filter_stats") fillReadFilteringCells(block, row);
            sections[tag] += join(row, ",") + "\n";
        }
    }

    // The totals come from the last entry, the combined row, so metrics must not be empty.
    const uint64_t bcrTotal = metrics.back().vdjBcrFilteredReads.load();
    const uint64_t tcrTotal = metrics.back().vdjTcrFilteredReads.load();
    const std::string vdjCounts =
        "{\n\t\"BCR\": " + std::to_string(bcrTotal) + ",\n\t\"TCR\": " + std::to_string(tcrTotal) + "\n}";
    gLogger.info("Count of valid reads aligned to BCR gene segments: %lu\n", bcrTotal);
    gLogger.info("Count of valid reads aligned to TCR gene segments: %lu\n", tcrTotal);
    writeText(vdjCountsFile.get(), vdjCounts, "Failed to write to the vdjCountsFile: " + vdjCountsPath);
    // at() throws if the ordering names a tag that has no section.
    for (const std::string& tag : METRICS_SEGMENT_ORDERING) {
        writeText(metricsFile.get(), sections.at(tag), "Failed to write to the metricsFile: " + metricsPath);
    }
    closeChecked(metricsFile, "Failed to close metricsFile: " + metricsPath);
    closeChecked(vdjCountsFile, "Failed to close vdjCountsFile: " + vdjCountsPath);
    // The count file is removed only after both files have been written and closed, so write or
    // close failures are still reported.
    if (bcrTotal == 0 && tcrTotal == 0) std::filesystem::remove(vdjCountsPath);
}

/*
 * Runs one Readforge job: parses arguments, validates input files and names, completes the
 * configuration from the YAML file and defaults, groups file pairs by library, runs each library
 * in turn and writes the metrics. Thresholds and thread counts are settled before per-file
 * defaults and grouping, and leftovers of stopped runs are cleared before the genome is loaded.
 * With alignment on and no extra sequences, one STAR genome is loaded into shared memory for all
 * libraries through SharedGenome, whose removal is registered as the interruption's last action.
 * Metrics go to a file and to stderr even when a library was skipped.
 */
#include "Readforge.h"

#include <htslib/hts.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "Config.h"
#include "Constants.h"
#include "Interruption.h"
#include "LibraryRun.h"
#include "ParseArguments.h"
#include "ProcessFlags.h"
#include "StarSharedGenome.h"
#include "ThreadBudget.h"
#include "WriteFailure.h"
#include "runAligner.h"

namespace {

// Lower bound that fixThreadBudget enforces on the total thread count.
constexpr unsigned long MINIMUM_THREADS = 8;

// The STAR genome held in shared memory for all libraries; removed on every way out of the run.
class SharedGenome {
public:
    // The removal is registered before the load starts, so an interruption during the load also
    // removes the segment. The lambda captures a copy of the index path rather than this.
    explicit SharedGenome(std::string index) : _index(std::move(index)) {
        gLogger.info("Loading STAR genome to memory");
        const std::string loaded = _index;
        interruption::setLastAction([loaded]() { removeSTARIndexFromMem(loaded); });
        try {
            loadSTARIndexToMem(_index);
        } catch (const ForeignGenomeSegment&) {
            // What sits in the genome's place is not this run's: it stays for its owner to remove.
            _loaded = false;
            interruption::setLastAction({});
            throw;
        } catch (...) {
            // A load that failed or was killed can leave a partial segment the next run would attach to.
            remove();
            throw;
        }
    }
    // Covers early returns and exceptions after construction. Failures are logged, not rethrown,
    // because an exception leaving a destructor would terminate the program.
    ~SharedGenome() {
        try {
            remove();
        } catch (const std::exception& e) {
            gLogger.critical("Failed to remove the STAR genome from memory: %s", e.what());
        }
    }
    SharedGenome(const SharedGenome&) = delete;
    SharedGenome& operator=(const SharedGenome&) = delete;

    // Clears _loaded and the interruption action before removing, so a second call does nothing.
    // runReadforge calls it after all libraries, and the destructor's later call is then a no-op.
    void remove() {
        if (!_loaded) {
            return;
        }
        _loaded = false;
        interruption::setLastAction({});
        gLogger.info("Removing STAR genome from memory");
        removeSTARIndexFromMem(_index);
    }

private:
    std::string _index;
    // True after a successful construction; false once removed or when the segment belonged to
    // someone else.
    bool _loaded = true;
};

// Reports every problem before failing: empty lists, a count mismatch, each missing R1/R2 file
// (pairs walked last to first) and each unreadable extra-sequence file. Returns true only when all
// checks pass. exists() takes an error_code, so an inaccessible path counts as missing instead of
// throwing.
bool checkInputFiles(const ReadforgeConfiguration& config) {
    if (config.r1Fastqs.empty() || config.r2Fastqs.empty()) {
        if (config.r1Fastqs.empty()) {
            gLogger.critical("No R1 files present");
        }
        if (config.r2Fastqs.empty()) {
            gLogger.critical("No R2 files present");
        }
        return false;
    }
    if (config.r1Fastqs.size() != config.r2Fastqs.size()) {
        gLogger.critical("The number of read pair files R1 (%lu) is not equal to R2 (%lu)", config.r1Fastqs.size(),
                         config.r2Fastqs.size());
        return false;
    }
    bool allPresent = true;
    for (size_t i = config.r1Fastqs.size(); i-- > 0;) {
        for (const auto& [path, read] : {std::pair{&config.r1Fastqs[i], "R1"}, std::pair{&config.r2Fastqs[i], "R2"}}) {
            std::error_code error;
            if (!std::filesystem::exists(*path, error)) {
                gLogger.critical("The following %s file does not exist: %s", read, path->c_str());
                allPresent = false;
            }
        }
    }
    // A missing extra-sequence file would otherwise leave its sequences out of the genome unnoticed.
    for (const std::string& path : config.extraSeqs) {
        std::ifstream file(path);
        std::error_code error;
        // If the stream opened, the failure is that the path is not a regular file; otherwise
        // errno from the open gives the reason.
        if (!file || !std::filesystem::is_regular_file(path, error)) {
            gLogger.critical("The extra sequence file \"%s\" cannot be read: %s", path.c_str(),
                             file ? "not a regular file" : std::strerror(errno));
            allPresent = false;
        }
    }
    if (!allPresent) {
        gLogger.critical(
            "A problem was encountered with the input reads files, please review the log messages and take the "
            "appropriate corrective action.");
    }
    return allPresent;
}

// Fills only the thresholds still at their "not given" value from the "Readforge" section, so
// command-line values win. The maximum mismatch uses its valid range instead: any value outside
// [0, 1) is replaced, so 0 counts as given. ATAC runs read their own minimum R2 length key.
void applyConfiguration(ReadforgeConfiguration& config) {
    gLogger.debug("Calling loadConfigurationFile( \"%s\" )", config.configurationFile.c_str());
    const YAML::Node document = loadConfigurationFile(config.configurationFile);
    gLogger.debug("Configuration file loaded");
    const YAML::Node section = document["Readforge"];
    if (config.r2LengthMin == 0) {
        config.r2LengthMin = configUnsigned(
            section, config.assay == AssayType::ATAC ? "Read 2 Minimum Length ATAC" : "Read 2 Minimum Length");
    }
    if (config.qualityScoreMin == 0.0) {
        config.qualityScoreMin = configDouble(section, "Read Minimum Quality Score");
    }
    if (config.r1SNFMax == 0.0) {
        config.r1SNFMax = configDouble(section, "Read 1 Max Single Nucleotide Frequency");
    }
    if (config.r2SNFMax == 0.0) {
        config.r2SNFMax = configDouble(section, "Read 2 Max Single Nucleotide Frequency");
    }
    if (config.minimumOverlap == 0) {
        config.minimumOverlap = configUnsigned(section, "Minimum Read Overlap");
    }
    if (config.maximumPercentMismatch < 0.0 || config.maximumPercentMismatch >= 1.0) {
        config.maximumPercentMismatch = configDouble(section, "Maximum Percent Mismatch");
    }
}

// 0 means all online processors; e.g. on a 4-core machine this gives 4, which is then raised to
// MINIMUM_THREADS (8) with a warning.
void fixThreadBudget(ReadforgeConfiguration& config) {
    gLogger.debug("The maximum number of threads is presently %lu", config.threads);
    if (config.threads == 0) {
        config.threads = static_cast<uint64_t>(sysconf(_SC_NPROCESSORS_ONLN));
        gLogger.debug("The maximum number of threads has been updated to %lu", config.threads);
    }
    if (config.threads < MINIMUM_THREADS) {
        gLogger.warning(
            "The minium number of threads needed for Readforge is %lu. Updating the number of threads to %lu.",
            MINIMUM_THREADS, MINIMUM_THREADS);
        config.threads = MINIMUM_THREADS;
    }
}

// Pads each per-file list up to the number of R1 files and keeps the entries already given.
// Missing library names come from the R1 file name, bead versions default to V1 and orientations
// to "Reverse", with an orientation warning only for ATAC. Library names must be complete before
// grouping and the name checks.
void fillPerFileDefaults(ReadforgeConfiguration& config) {
    const size_t pairs = config.r1Fastqs.size();
    for (size_t i = config.libraries.size(); i < pairs; ++i) {
        gLogger.warning("No library name specified for readfile: %s, will build one using the filename",
                        config.r1Fastqs[i].c_str());
        config.libraries.push_back(getLibraryName(config.r1Fastqs[i]));
    }
    for (size_t i = config.beadVersions.size(); i < pairs; ++i) {
        gLogger.warning("No bead version specified for readfile: %s, defaulting to: %s", config.r1Fastqs[i].c_str(),
                        STRING_BEAD_VERSION_V1.c_str());
        config.beadVersions.push_back(STRING_BEAD_VERSION_V1);
    }
    for (size_t i = config.indexReadOrientations.size(); i < pairs; ++i) {
        if (config.assay == AssayType::ATAC) {
            gLogger.warning("No index read orientation specified for readfile: %s, defaulting to: Reverse",
                            config.r1Fastqs[i].c_str());
        }
        config.indexReadOrientations.push_back("Reverse");
    }
}

// Per-library view of the configuration: file pairs in input order, plus one bead version and one
// orientation per library.
struct LibraryGroups {
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> filePairs;
    std::map<std::string, std::string> beadVersions;
    std::map<std::string, std::string> indexReadOrientations;
};

// File pairs sharing a library name are merged under one key, and the bead version and orientation
// of the last such pair win. Each new library gets a zeroed metrics entry built in place in the
// map.
LibraryGroups groupLibraries(const ReadforgeConfiguration& config, std::map<std::string, ReadQualityMetrics>& metrics) {
    LibraryGroups groups;
    for (size_t i = 0; i < config.r1Fastqs.size(); ++i) {
        const std::string& library = config.libraries[i];
        gLogger.debug(
            "Loading the following file pair to the library group:\n\tBeadVersion: %s\n\tLibrary: %s\n\tR1: %s\n\tR2: "
            "%s",
            config.beadVersions[i].c_str(), library.c_str(), config.r1Fastqs[i].c_str(), config.r2Fastqs[i].c_str());
        groups.filePairs[library].emplace_back(config.r1Fastqs[i], config.r2Fastqs[i]);
        groups.beadVersions[library] = config.beadVersions[i];
        groups.indexReadOrientations[library] = config.indexReadOrientations[i];
        if (metrics.find(library) == metrics.end()) {
            gLogger.debug("Initializing the metrics for library: %s", library.c_str());
            metrics.emplace(std::piecewise_construct, std::forward_as_tuple(library), std::forward_as_tuple());
        }
    }
    return groups;
}

// file_size without an error_code throws on failure, but checkInputFiles has already required each
// path to be a readable regular file. A list of only empty files becomes empty, which lets the
// shared genome be loaded.
void dropEmptyExtraSequences(ReadforgeConfiguration& config) {
    std::vector<std::string> kept;
    for (const std::string& path : config.extraSeqs) {
        if (std::filesystem::file_size(path) != 0) {
            kept.push_back(path);
        }
    }
    config.extraSeqs = kept;
}

// Writes the metrics document to a temporary file beside it and renames it on success.
bool writeMetricsFile(const std::string& path, AssayType assay, std::map<std::string, ReadQualityMetrics>& metrics) {
    gLogger.info("Opening the metrics file");
    const std::string temporary = path + ".tmp";
    FILE* file = fopen(temporary.c_str(), "w");
    if (file == nullptr) {
        gLogger.critical("Failed to open the metrics file: %s (%s)", path.c_str(), strerror(errno));
        return false;
    }
    gLogger.debug("Calling writeReadQualityMetrics()");
    // errno is cleared so a failed write reports the cause left by writeReadQualityMetrics,
    // captured before fclose can change it. A close failure after a good write uses fclose's
    // errno.
    errno = 0;
    const bool written = writeReadQualityMetrics(file, assay, metrics);
    const int writeError = written ? 0 : errno;
    const int closed = fclose(file);
    if (!written || closed != 0) {
        gLogger.critical("%s", cannotWriteMessage(temporary, written ? errno : writeError).c_str());
    }
    // The rename happens only after a complete write and close, so the final path never holds a
    // partial document. On any failure the temporary file is deleted.
    if (!written || closed != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    gLogger.debug("Wrote metrics out to file");
    return true;
}

}  // namespace

// Applies one level to this logger and to the aligner and utility loggers.
void setMessageLevel(Logger::Level level) {
    gLogger.level = level;
    set_run_aligner_log_level(level);
    set_util_log_level(level);
}

// Returns 1 on a configuration or input error, a failed or skipped library, or a metrics-file
// failure. It returns 0 only when every library completed and the file was written.
int runReadforge(int argc, char** argv) {
    static const std::string METRICS_FILENAME = "ReadQualityMetrics.json";
    // The user's numeric locale serves the %'lu grouped numbers in log lines; writeJSON switches
    // to "C" when writing metrics.
    setlocale(LC_NUMERIC, "");
    hts_set_log_level(HTS_LOG_ERROR);

    interruption::handleStopSignals("Readforge");
    ReadforgeConfiguration config;
    parseReadforgeArguments(config, argc, argv);
    if (!config.messageLevel.empty()) {
        setMessageLevel(Logger::getLevelFromString(config.messageLevel, Logger::INFO));
    }
    gLogger.info("Beginning Readforge Configuration");
    if (!checkInputFiles(config)) {
        return 1;
    }
    applyConfiguration(config);
    fixThreadBudget(config);
    fillPerFileDefaults(config);
    if (config.performAlignment && !isSafeOutsideName(config.runName)) {
        gLogger.critical("The run name \"%s\" cannot be used to name output files", config.runName.c_str());
        return 1;
    }
    // Rejects bead versions with no MIN_R1_LENGTH entry and library names unfit for output file
    // names before any library runs.
    for (size_t i = 0; i < config.r1Fastqs.size(); ++i) {
        if (MIN_R1_LENGTH.count(config.beadVersions[i]) == 0) {
            gLogger.critical("The bead version \"%s\" of %s is not one of V1, Nova and NovaV2",
                             config.beadVersions[i].c_str(), config.r1Fastqs[i].c_str());
            return 1;
        }
        if (!isSafeOutsideName(config.libraries[i])) {
            gLogger.critical("The library name \"%s\" cannot be used to name output files",
                             config.libraries[i].c_str());
            return 1;
        }
    }
    std::map<std::string, ReadQualityMetrics> libraryMetrics;
    LibraryGroups groups = groupLibraries(config, libraryMetrics);
    dropEmptyExtraSequences(config);
    try {
        // Each library's leftovers are cleared before the genome is loaded; a runtime_error from
        // any of them ends the run with status 1.
        for (const auto& group : groups.filePairs) {
            removeLeftoversOfStoppedRun(group.first, config);
        }
    } catch (const std::runtime_error& e) {
        gLogger.critical("%s", e.what());
        return 1;
    }

    std::unique_ptr<SharedGenome> genome;
    // With extra sequences or without alignment, genome stays null and no shared removal happens
    // at the end.
    if (config.extraSeqs.empty() && config.performAlignment) {
        genome = std::make_unique<SharedGenome>(config.index);
    }
    signal(SIGUSR1, signalFailedToStartAligner);
    signal(SIGPIPE, signalSTARAlignmentFailed);

    bool libraryFailed = false;
    for (auto& [library, filePairs] : groups.filePairs) {
        const std::string beadVersion = groups.beadVersions[library];
        const std::string orientation = groups.indexReadOrientations[library];
        // Without alignment and with no reader/annotation count given, all threads go to reading
        // and annotation. This writes config, so later libraries see the value too.
        if (!config.performAlignment && config.readerAnnotationThreads == 0) {
            config.readerAnnotationThreads = config.threads;
        }
        // Recomputed for each library because the split depends on its bead version and number of
        // file pairs.
        unsigned long bgzf = 0, reader = 0, annotation = 0, alignment = 0, compression = 0;
        setReadforgeThreads(bgzf, reader, annotation, alignment, compression, config, beadVersion, filePairs.size(),
                            gLogger);
        gLogger.debug("Processing %lu reads files for library group %s", filePairs.size(), library.c_str());
        const LibraryOutcome outcome =
            alignReadsByLibrary(library, beadVersion, orientation, filePairs, config, libraryMetrics[library],
                                compression, alignment, annotation, reader, bgzf, config.index);
        // A failed library ends the run at once, with later libraries unprocessed and no metrics
        // written. A skipped one is remembered and the loop continues.
        if (outcome == LibraryOutcome::Failed) {
            return 1;
        }
        libraryFailed = libraryFailed || outcome == LibraryOutcome::Skipped;
    }
    gLogger.info("Processing of all libraries has completed");
    // Removed before metrics are written; the destructor's call then does nothing.
    if (genome) {
        genome->remove();
    }
    const bool metricsWritten = writeMetricsFile(METRICS_FILENAME, config.assay, libraryMetrics);
    // The stderr copy's result is ignored; only the file write decides the exit status.
    writeReadQualityMetrics(stderr, config.assay, libraryMetrics);
    gLogger.debug("Wrote metrics out to stderr");
    if (!metricsWritten || libraryFailed) {
        gLogger.critical("Readforge did not complete every library; see the messages above.");
        return 1;
    }
    gLogger.info("Readforge has completed");
    return 0;
}

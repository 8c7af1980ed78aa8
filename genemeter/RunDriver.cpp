#include "RunDriver.h"

#include <algorithm>
#include <clocale>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <unordered_set>
#include <vector>

#include "AnnotationThread.h"
#include "BamEndOfFile.h"
#include "CommandLine.h"
#include "FastaHeaders.h"
#include "FeatureAssigner.h"
#include "GenemeterState.h"
#include "Interruption.h"
#include "JsonValue.h"
#include "LibraryMetrics.h"
#include "ReadAnnotationFiles.h"
#include "RunOutputs.h"
#include "SeqMetrics.h"
#include "TableSorts.h"
#include "Util.h"

namespace {

// The fragment folder that runs splitting their input through files left behind when killed.
const std::string TMP_DIR = "FeatureCountsTmpDir";
const std::string COMBINED_STATS = "Combined_stats";

// Where the run base name came from: a null member names the run "null", as a missing one does.
enum class BaseNameSource { GIVEN, MISSING, NULL_VALUE };

// Facts of the run taken from the run metadata.
struct RunMetadata {
    std::string vdjVersion;
    std::string sampleTagsVersion;
    bool vdjCellCalling = false;
    std::string runBaseName = "null";
    BaseNameSource baseNameSource = BaseNameSource::MISSING;
};

std::string stringMember(JsonValue& metadata, const char* key) {
    JsonValue& member = metadata[key];
    return member.getTypeString() == "string" ? static_cast<std::string>(member) : std::string();
}

bool hasMember(JsonValue& metadata, const char* key) {
    if (metadata.getTypeString() != "object") return false;
    const std::vector<std::string> keys = metadata.keys();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

RunMetadata readRunMetadata(JsonValue& metadata, const std::string& path) {
    RunMetadata run;
    run.vdjVersion = stringMember(metadata, "VDJ_Version");
    run.sampleTagsVersion = stringMember(metadata, "Sample_Tags_Version");
    run.vdjCellCalling = stringMember(metadata, "Putative_Cell_Calling_Data") == "VDJ";
    if (hasMember(metadata, "Run_Base_Name")) {
        // A number names the run by its text, null by "null"; a list, an object or a truth value names nothing.
        const std::string type = metadata["Run_Base_Name"].getTypeString();
        if (type == "null") {
            run.baseNameSource = BaseNameSource::NULL_VALUE;
            return run;
        }
        if (type != "string" && type != "number") {
            throw std::runtime_error("Run_Base_Name in the run metadata file " + path + " is of the type " + type +
                                     ", neither a text nor a number");
        }
        run.runBaseName = static_cast<std::string>(metadata["Run_Base_Name"]);
        run.baseNameSource = BaseNameSource::GIVEN;
    }
    return run;
}

// Why the BAM file, whose name does not begin with the run base name and '_', gives no library.
std::string unknownLibraryMessage(const std::string& bamPath, const RunMetadata& run, const std::string& metadataPath) {
    const std::string start =
        "The name of the BAM file " + bamPath + " does not begin with \"" + run.runBaseName + "_\"";
    switch (run.baseNameSource) {
        case BaseNameSource::MISSING:
            return start + ": the run metadata file " + metadataPath +
                   " lacks Run_Base_Name, which names the run and begins the name of each BAM file";
        case BaseNameSource::NULL_VALUE:
            return start + ": the Run_Base_Name of the run metadata file " + metadataPath +
                   " is null, and Run_Base_Name names the run and begins the name of each BAM file";
        case BaseNameSource::GIVEN:
            break;
    }
    return start + " (the Run_Base_Name of " + metadataPath + " and '_'), so its library cannot be told";
}

// The header lines of the metrics file, checked before any work is done.
std::string outputHeaderText(JsonValue& metadata, const std::string& path) {
    const std::string type = hasMember(metadata, "Output_Header") ? metadata["Output_Header"].getTypeString() : "";
    if (type != "array" && type != "object") {
        throw std::runtime_error("Output_Header in the run metadata file " + path + " is missing or not a list");
    }
    std::string header;
    // Each line is the text of its value, a number's included.
    for (JsonValue& line : metadata["Output_Header"]) header += static_cast<std::string>(line) + "\n";
    return header;
}

// Every input BAM is complete and gives a library of its own with a usable name.
// Returns the library names.
std::vector<std::string> checkInputBams(const std::vector<std::string>& bamPaths, const RunMetadata& run,
                                        const std::string& metadataPath) {
    const std::string& runBaseName = run.runBaseName;
    std::map<std::string, std::string> bamOfLibrary;
    std::vector<std::string> libraries;
    for (const std::string& bamPath : bamPaths) {
        // The library name follows the run base name in the file name: another name gives no library.
        if (!std::filesystem::path(bamPath).filename().string().starts_with(runBaseName + "_")) {
            throw std::runtime_error(unknownLibraryMessage(bamPath, run, metadataPath));
        }
        requireCompleteBam(bamPath);
        const std::string library = libraryNameFromBamPath(bamPath, runBaseName);
        if (!isSafeOutsideName(library)) {
            throw std::runtime_error("The library name \"" + library + "\" of " + bamPath +
                                     " cannot be used to name output files");
        }
        const auto [known, added] = bamOfLibrary.emplace(library, bamPath);
        if (!added) {
            throw std::runtime_error("The BAM files " + known->second + " and " + bamPath + " give the same library " +
                                     library + ": each library may be given once");
        }
        libraries.push_back(library);
    }
    return libraries;
}

const std::string GENE_INFO_JSON = "gtf.gene_info.json";

// The name of the log archive (made by the valid-read table sort) for a prefix, with `ending`
// before the archive's own extension.
std::string logArchiveName(const std::string& prefix, const std::string& ending = "") {
    return prefix + "_Genemeter_Logs" + ending + ".tar.gz";
}

// Every file and folder the run writes (logs aside), each under its temporary name until the run
// is published. What an earlier run in the folder published under these names stays until then, with
// the annotated BAM files of these libraries that an earlier run with more threads wrote.
void addRunOutputs(RunOutputs& outputs, const std::string& prefix, const std::vector<std::string>& libraries,
                   unsigned long threads) {
    outputs.addScratch(TMP_DIR);
    outputs.addScratch(partialName(GENE_INFO_JSON) + ".tmp");
    outputs.add(GENE_INFO_JSON);
    for (const std::string& library : libraries) {
        outputs.addEarlierNumbered(library + ".annotated.", ".bam");
        for (unsigned long n = 1; n <= threads; ++n) outputs.add(library + ".annotated." + std::to_string(n) + ".bam");
    }
    // Each table is written and sorted under its temporary name and compressed into that name + ".gz".
    auto addTable = [&outputs](const std::string& table) {
        outputs.addScratch(partialName(table));
        outputs.addScratch(partialName(table) + TABLE_SORTING_SUFFIX);
        outputs.add(partialName(table) + ".gz", table + ".gz");
    };
    for (uint64_t part = 0; part < ReadAnnotationFiles::mNumParts; ++part) {
        addTable(prefix + "_Sorted_Valid_Reads.csv." + std::to_string(part));
    }
    addTable(prefix + "_SampleTag_Sorted_Valid_Reads.csv.0");
    outputs.add(prefix + "_VDJ_TCR_Valid_Reads.fastq.gz");
    outputs.add(prefix + "_VDJ_BCR_Valid_Reads.fastq.gz");
    outputs.add(logArchiveName(prefix, PARTIAL_SUFFIX), logArchiveName(prefix));
    outputs.add(prefix + "_SeqMetrics.csv");
    outputs.add(std::string("num_vdj_reads.json"));
}

void logTerminationMessages() {
    gLogger.critical("Encountered critical error(s) in the annotation threads. Exiting...");
    std::lock_guard<std::mutex> lock(TERMINATE_STATE.mutex);
    gLogger.critical("Failure messages: ");
    for (const std::string& message : TERMINATE_STATE.messages) gLogger.critical("    %s", message.c_str());
}

// Everything that lives for the whole run.
struct Run {
    GenemeterSettings settings;
    RunMetadata metadata;
    std::unique_ptr<ReadAnnotationFiles> files;
    std::unordered_set<std::string> headerSet;
    std::unique_ptr<FeatureAssigner> featureAssigner;
    std::vector<LibraryMetrics> metricsList;
    std::vector<std::string> libraryNames;

    LibraryMetrics newMetrics() const {
        return LibraryMetrics(metadata.sampleTagsVersion, settings.assay, settings.umiOption,
                              settings.excludeIntronicReads, metadata.vdjVersion);
    }
};

// Reads, annotates and writes one BAM file in one pass; false when an annotation thread failed.
bool processLibrary(Run& run, const std::string& bamPath) {
    const unsigned long threads = run.settings.threads;
    gLogger.info("Bam file: %s", bamPath.c_str());
    const std::string library = libraryNameFromBamPath(bamPath, run.metadata.runBaseName);
    // The record count is known only once the file has been read: the parts are cut by position in
    // the compressed file instead, each at the start of a read name.
    gLogger.info("Reading the BAM file once, annotating in %lu threads and writing up to %lu parts", threads, threads);
    LibraryMetrics metrics = run.newMetrics();
    gLogger.info("Starting annotation for library: %s", library.c_str());
    ProgressCounter progress;
    const AnnotationContext context{run.settings.assay,
                                    run.headerSet,
                                    metrics,
                                    *run.files,
                                    *run.featureAssigner,
                                    run.settings.excludeIntronicReads,
                                    run.metadata.vdjCellCalling};
    const AnnotatedLibrary annotated = annotateLibrary(
        context, bamPath, threads,
        [&library](size_t n) { return partialName(library + ".annotated." + std::to_string(n) + ".bam"); }, progress);
    gLogger.info("Number of reads in BAM file: %lu", annotated.recordsRead);
    if (annotated.parts.size() != threads) {
        gLogger.warning("    The number of fragment files (%lu) is less thanthe number of fragments requested (%lu)",
                        annotated.parts.size(), threads);
    }
    gLogger.info("    Processed and wrote %'lu total annotated bam records to disk", progress.count.load());
    gLogger.info("    Total phiX reads identified: %lu", metrics.phixReads.load());
    if (TERMINATE_STATE.terminate.load()) {
        logTerminationMessages();
        return false;
    }
    // Every record read must have been written.
    if (progress.count.load() != annotated.recordsRead) {
        gLogger.critical("Annotated %lu records, but read %lu from %s", progress.count.load(), annotated.recordsRead,
                         bamPath.c_str());
        return false;
    }
    run.metricsList.push_back(metrics);
    run.libraryNames.push_back(library);
    gLogger.info("Finished annotation for library: %s", library.c_str());
    return true;
}

int run(int argc, const char* const* argv) {
    Run run;
    run.settings = parseGenemeterArguments(argc, argv);
    JsonValue metadata;
    if (const std::string cause = loadJsonFileNamingCause(metadata, run.settings.metadataFile); !cause.empty()) {
        gLogger.critical("Failed to load the run metadata file: %s: %s", run.settings.metadataFile.c_str(),
                         cause.c_str());
        return 1;
    }
    run.metadata = readRunMetadata(metadata, run.settings.metadataFile);
    if (!isSafeOutsideName(run.metadata.runBaseName)) {
        gLogger.critical("The run base name \"%s\" cannot be used to name output files",
                         run.metadata.runBaseName.c_str());
        return 1;
    }
    const std::string header = outputHeaderText(metadata, run.settings.metadataFile);
    // Every input is checked before any BAM is read.
    getFastaHeaders(run.headerSet, run.settings.extraSequences);
    const std::vector<std::string> libraries =
        checkInputBams(run.settings.bamFiles, run.metadata, run.settings.metadataFile);
    std::vector<std::string> qualityBlocks = libraries;
    qualityBlocks.push_back(COMBINED_STATS);
    const QualityMetrics quality = readQualityMetrics(run.settings.qualityMetricsFile, qualityBlocks);
    const std::string& prefix = run.metadata.runBaseName;
    std::vector<std::string> inputs = run.settings.bamFiles;
    inputs.insert(inputs.end(), run.settings.extraSequences.begin(), run.settings.extraSequences.end());
    inputs.insert(inputs.end(), {run.settings.metadataFile, run.settings.gtfFile, run.settings.transcriptLengthFile,
                                 run.settings.qualityMetricsFile});
    RunOutputs outputs(inputs);
    addRunOutputs(outputs, prefix, libraries, run.settings.threads);
    gLogger.info("Building the feature assigner");
    run.featureAssigner = std::make_unique<FeatureAssigner>(run.settings.gtfFile, run.metadata.vdjVersion, gLogger,
                                                            partialName(GENE_INFO_JSON));
    run.files = std::make_unique<ReadAnnotationFiles>(prefix, PARTIAL_SUFFIX);

    for (const std::string& bamPath : run.settings.bamFiles) {
        if (!processLibrary(run, bamPath)) return 1;
    }

    const unsigned long threads = run.settings.threads;
    gLogger.info("Sorting the output CSVs using %lu threads", threads);
    run.files->sortValidReadsFiles(threads);
    run.files->closeSortAndCompressSampleTagValidReads(threads);
    run.files->finish();

    gLogger.info("Writing aggregate summary metrics");
    LibraryMetrics combined = run.newMetrics();
    for (const LibraryMetrics& library : run.metricsList) combined += library;
    run.metricsList.push_back(combined);
    run.libraryNames.push_back(COMBINED_STATS);
    writeSeqMetrics(partialName(prefix + "_SeqMetrics.csv"), partialName("num_vdj_reads.json"), header, run.metricsList,
                    run.libraryNames, quality);
    outputs.publish();
    gLogger.info("Genemeter has completed");
    return 0;
}

}  // namespace

std::string libraryNameFromBamPath(const std::string& bamPath, const std::string& runBaseName) {
    const size_t slash = bamPath.rfind('/');
    const std::string fileName = slash == std::string::npos ? bamPath : bamPath.substr(slash + 1);
    const std::string library = getLibraryName(fileName.substr(runBaseName.size() + 1));
    return library.size() < 8 ? library : library.substr(0, library.size() - 8);
}

int runGenemeter(int argc, const char* const* argv) {
    std::setlocale(LC_NUMERIC, "");
    interruption::handleStopSignals("Genemeter");
    gLogger.info("Started Genemeter");
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        gLogger.critical("%s", error.what());
    } catch (...) {
        gLogger.critical("Unknown error");
    }
    return 1;
}

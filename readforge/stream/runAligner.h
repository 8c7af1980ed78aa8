#pragma once

#include <string>
#include <vector>

#include "Logger.h"
#include "Util.h"

// Outputs are written under their name with this suffix and renamed when the run succeeds.
inline const std::string UNFINISHED_SUFFIX = ".tmp";

// The BAM of a library's alignment (SAM when the alignment is not compressed), and the scratch
// folder STAR makes for it.
inline std::string alignedBamName(const std::string& runName, const std::string& library) {
    return runName + "_" + library + "_Aligned.out.bam";
}
inline std::string alignedSamName(const std::string& runName, const std::string& library) {
    return runName + "_" + library + "_Aligned.out.sam";
}
inline std::string starScratchFolder(const std::string& runName, const std::string& library) {
    return runName + "_" + library + "__STARtmp";
}

// Level of the aligner driver's logger "Run Aligner:".
void set_run_aligner_log_level(Logger::Level level);

// Load the STAR genome of an index into shared memory (in a child process group that a stop signal
// ends before the genome is removed), or remove it; std::runtime_error on failure.
void loadSTARIndexToMem(const std::string& indexDirectory);
void removeSTARIndexFromMem(const std::string& indexDirectory);

// Unpacks an index archive into the target directory; returns the first subdirectory it holds.
std::string untarAlignmentIndex(const std::string& archivePath, const std::string& targetDirectory);

// Settings of one aligner run, as the library run passes them.
struct AlignerCommandSettings {
    std::string r2File;
    std::string alignmentIndexDir;
    std::vector<std::string> extraSeqs;
    std::string outputPrefix;
    unsigned long threads = 1;
    unsigned long outputCompressionThreads = 1;
    bool compressAlignment = true;
    std::vector<std::string> starParams;
    bool useSTARLong = false;
};

// STAR's mapping options when no STAR parameters are given; given ones replace all of them. The I/O
// buffers are smaller than STAR's own default: STAR's tail after the input ends is shorter, and each
// thread holds less memory.
inline const std::vector<std::string> STAR_DEFAULT_TUNING = {"--outFilterScoreMinOverLread",
                                                             "0",
                                                             "--outFilterMatchNminOverLread",
                                                             "0",
                                                             "--outFilterMultimapScoreRange",
                                                             "0",
                                                             "--clip3pAdapterSeq",
                                                             "AAAAAAAAAAAAAAAAAAAA",
                                                             "--seedSearchStartLmax",
                                                             "50",
                                                             "--outFilterMatchNmin",
                                                             "25",
                                                             "--limitOutSJcollapsed",
                                                             "2000000",
                                                             "--limitIObufferSize",
                                                             "8000000",
                                                             "12000000"};

// The aligner's program and arguments (first element the program); the BAM compressor's, which
// reads the aligner's SAM output when the alignment is compressed (empty otherwise); and those of
// the file writer at the end of the chain, which writes the output under its unfinished name and
// reports a failed write with the file and the cause.
std::vector<std::string> starCommandLine(const AlignerCommandSettings& settings);
std::vector<std::string> bamCompressorCommandLine(const AlignerCommandSettings& settings);
std::vector<std::string> alignmentFileWriterCommandLine(const AlignerCommandSettings& settings);

// Forks the alignment management process that runs STAR (piped into samtools and dd) on the named
// pipe.
// Returns the child's process id in the parent, -1 when the fork fails; the child never returns.
int run_aligner(const std::string& r2File, const std::string& library, const std::string& alignerIndex,
                const std::vector<std::string>& extraSeqs, AssayType assay, const std::string& runName, bool isVDJ,
                unsigned long threads, unsigned long outputCompressionThreads, unsigned long maxThreads,
                bool compressAlignment, const std::vector<std::string>& starParams, bool useSTARLong);

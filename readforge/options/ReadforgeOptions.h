/*
 * Declares readforge's command-line options as one constexpr table and gives a lookup by name.
 * Each entry gives the name typed after the dashes, a value name, how a value is taken, and the
 * help text.
 */
#pragma once

#include <algorithm>
#include <iterator>
#include <string_view>

// Readforge's command-line options (its help lists them by name): the one list that its parser declares and that
// forgedriver checks the words it passes on against.
namespace readforge_options {

// Only FLAG options take no value, but every FLAG entry still has a valueName, for example is-vdj
// has IsVDJ.
enum class Takes {
    LIST,   // one value, cut at commas; a repeated option appends
    VALUE,  // one value; a repeated option keeps the last
    FLAG,   // no value
};

// A plain aggregate of string_views bound to string literals. The literals have static storage, so
// the table can be constexpr and owns no memory.
struct Option {
    std::string_view name;  // without the leading dashes
    // Don't derive valueName from name. Most follow the name in CamelCase, such as r1-fastqs
    // giving R1Fastqs, but write-stdout gives WriteToStdout.
    std::string_view valueName;
    Takes takes;
    std::string_view description;
};

// An inline constexpr variable, so every translation unit that includes the header sees this one
// table. Every name and every valueName is distinct, so find never has two matches to choose
// between. A LIST option such as star-params cuts "a,b" into two values. The "+"-delimited thread
// counts are VALUE options, so "4+8" stays one piece of text and no splitting on "+" happens here.
inline constexpr Option OPTIONS[] = {
    {"r1-fastqs", "R1Fastqs", Takes::LIST, "A comma separated list of R1 Fastq files."},
    {"r2-fastqs", "R2Fastqs", Takes::LIST, "A comma separated list of R2 Fastq files."},
    {"library", "Libraries", Takes::LIST,
     "A comma separated list of library names associated with the input read files."},
    {"bead-versions", "BeadVersions", Takes::LIST,
     "A comma separated list of bead versions associated with the input read files."},
    {"index-read-orientations", "IndexReadOrientations", Takes::LIST,
     "A comma separated list of index read orientations associated with the input read files."},
    {"star-params", "STARParams", Takes::LIST,
     "A comma separated list of additional mapping related command line arguments to pass to STAR"},
    {"config", "Configuration", Takes::VALUE, "A configuration file for the parameter values."},
    {"r2-length-min", "R2LengthMin", Takes::VALUE, "The minimum length that the R2 read is expected to be."},
    {"quality-score-min", "QualityScoreMin", Takes::VALUE, "The minimum mean base quality score expected of any read."},
    {"r1-snf-max", "R1SNFMax", Takes::VALUE, "The maximum single nucleotide frequency for R1."},
    {"r2-snf-max", "R2SNFMax", Takes::VALUE, "The maximum single nucleotide frequency for R2."},
    {"minimum-overlap", "MinimumOverlap", Takes::VALUE,
     "The minimum number of bases shared between R1 and R2 before they are considered overlapping."},
    {"maximum-percent-mismatch", "MaximumPercentMismatch", Takes::VALUE,
     "When reads are detected to overlap, this is the maximum percent mismatch of bases in addition to the minimum "
     "number of matching bases."},
    {"acceptable-percent-mismatch", "AcceptablePercentMismatch", Takes::VALUE,
     "The percent mismatch considered acceptable for read overlap detection."},
    {"index", "Index", Takes::VALUE, "The path to the aligner reference index."},
    {"extra-seqs", "ExtraSeqs", Takes::LIST, "A comma separated list of files of extra sequences"},
    {"assay", "Assay", Takes::VALUE, "The assay that was used in the experiment to produce the reads files."},
    {"run-name", "RunName", Takes::VALUE, "The name of this run."},
    {"is-vdj", "IsVDJ", Takes::FLAG, "Flag that the input reads are from VDJ."},
    {"threads", "Threads", Takes::VALUE, "The maximum number of threads allowed for all operations."},
    {"pipeline", "Pipeline", Takes::LIST,
     "The relevant reads and associated library and bead version are present in the given JSON file."},
    {"seed", "Seed", Takes::VALUE, "Seed value for the PRNG."},
    {"message-level", "MessageLevel", Takes::VALUE, "The message level to output to logs."},
    {"include-cell-key", "IncludeCellKey", Takes::FLAG,
     "Flag that the cell key should be included in the output annotated fastqs."},
    {"disable-alignment", "DisableAlignment", Takes::FLAG, "Flag that only annotation should be performed."},
    {"write-paired-end", "WritePairedEnd", Takes::FLAG,
     "Flag that both R1 and R2 CB and UMI annotated fastq records are written. By default only the R2 record is "
     "written."},
    {"write-stdout", "WriteToStdout", Takes::FLAG,
     "Flag that the annotated fastq records are written to standard out. By default the records are either written "
     "to disk (if --disable-alignment) or to a named pipe otherwise."},
    {"disable-alignment-compression", "DisableAlignmentCompression", Takes::FLAG,
     "Flag that annotation and alignment should be performed, but do not compress the output from alignment."},
    {"bgzf-threads", "BGZFThreads", Takes::VALUE, "The number of threads used to compress annotated reads."},
    {"reader-annotation-threads", "ReaderAnnotationThreads", Takes::VALUE,
     "The number of threads for reading input and annotation. The value can either be a single number, or two "
     "numbers delimited by a '+'. In the case of the delimited value, the first number is the number of threads for "
     "reading in data, and the second number is the number of threads for annotating the reads."},
    {"alignment-compression-threads", "AlignmentCompressionThreads", Takes::VALUE,
     "The number of threads for alignment and compression. The value can either be a single number, or two numbers "
     "delimited by a '+'. In the case of the delimited value, the first number is the number of threads for "
     "alignment, and the second number is the number of threads for compressing the aligned reads."},
    {"validate-read-names", "ValidateReadNames", Takes::FLAG,
     "Validate that the read names are the same between read-pairs."},
    {"write-filtered-read-pairs", "WriteFilteredReadPairs", Takes::FLAG,
     "Flag that read pairs that fail quality filtering ought to be written to a separate file."},
    {"use-star-long", "UseSTARLong", Takes::FLAG,
     "Flag that Readforge should use STARLong due to long reads (>650bp) in the input."},
};

// The option of this name (without dashes), or nullptr.
inline const Option* find(std::string_view name) {
    // A linear scan with exact, case-sensitive comparison. "seed" finds its entry, while "--seed"
    // and "Seed" find nothing.
    const auto* found = std::find_if(std::begin(OPTIONS), std::end(OPTIONS),
                                     [name](const Option& option) { return option.name == name; });
    // A hit points into the static table and stays valid for the whole program.
    return found == std::end(OPTIONS) ? nullptr : found;
}

}  // namespace readforge_options

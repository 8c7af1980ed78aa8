#pragma once

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/Value.h"

// The reference step of a run: checks the reference inputs, stops at the first inconsistency, and
// leaves in the working folder the reference folder (unpacked, or built for a targeted panel with
// its STAR index), the combined FASTA, the transcript lengths, prepared peaks and the gene lists.
namespace genomegate {

inline constexpr const char* REFERENCE_ARCHIVE_TOP_LEVEL_DIR = "Halvard_Corvane_Reference_Files";
// Where the genome FASTA of a reference folder given in the working folder (whose files are not the
// run's to write) is indexed: a link to the FASTA with its ".fai" and ".gzi" beside it.
inline constexpr const char* GENOME_FASTA_INDEX_FOLDER = "genome_fasta_index";
// The run's extra sequences, combined to be added to the reference GTF.
inline constexpr const char* COMBINED_EXTRA_SEQ = "combined_extra_seq.fasta";

// An operation asked for a mode the step does not handle.
class NotImplementedError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// ----- FASTA records -----

struct FastaRecord {
    std::string id;           // header text after ">" up to the first white space
    std::string description;  // the whole header text after ">"
    std::string seq;
};

std::vector<FastaRecord> read_fasta(const std::string& path);
// Headers are ">" + id when the description is empty or equal to the id; sequences 60 bases a line.
void write_fasta(const std::vector<FastaRecord>& records, const std::string& path);

// The records of the files in order, each description cut to its id; written to `out_fp` when given.
std::vector<FastaRecord> combine_fastas(const std::vector<std::string>& fasta_list, const std::string& out_fp = "");
bool fasta_is_empty_check(const std::string& fp);
// Repairs Epitag ids and tails, drops exact repeats and writes the records sorted by id; stops the
// run (SystemExit 1) on empty sequences or conflicting ids and sequences.
std::string fasta_duplicate_check(std::vector<FastaRecord>& fasta_sequence_records, const std::string& out_fp);
// Writes the file's records with every id ending in "|pAbO" into the working folder under the
// file's base name; returns that absolute path.
std::string fasta_epitag_check(const std::string& fp);
// Why a record name cannot name a sequence, gene and transcript of an annotation row (a quote, a
// backslash, a ';', a control character, or no name at all); empty when it can.
std::string unfit_annotation_name(const std::string& id);
struct FastaHeader {
    std::string id;
    std::size_t line = 0;  // 1-based line of the header
};
// The record names of a (plain or gzip) FASTA file with their lines; refuses a FASTQ file.
std::vector<FastaHeader> fasta_headers(const std::string& path);
// Refuses (std::invalid_argument naming the file and line) a FASTQ file, a record name that
// unfit_annotation_name rejects and one holding ',' (no gene name may hold it).
void check_reference_fasta(const std::string& path);
bool valid_targets_for_cell_call(const std::optional<std::string>& fp, int putative_cell_call);

// ----- annotation -----

std::string create_gtf(const std::string& extra_fasta, const std::string& target_file = "extraGTF.gtf",
                       const std::string& biotype_attribute_name = "gene_biotype");
std::string update_gtf(const std::string& gtf_annotation, const std::string& extra_fasta);
// Writes the transcript lengths to `lengths_path`; returns the sequence names of every feature line.
std::set<std::string> parse_gtf(const std::string& annotation,
                                const std::string& lengths_path = "transcript_length.json");
// Refuses a reference annotation without a feature line, and an extra sequence of `fastas` named
// like a genome contig: a sequence name of `gtf` or a line of `contig_list` (STAR's chrName.txt,
// when there). Errors name the file and line; a file of `fastas` written under a temporary name is
// named by its name in `shown_names` (same order), when given.
void check_extra_sequence_names(const std::string& gtf, const std::string& contig_list,
                                const std::vector<std::string>& fastas,
                                const std::vector<std::string>& shown_names = {});

// ----- indexes -----

// Refuses (std::invalid_argument) a STAR index folder without the files STAR loads: SA, Genome,
// SAindex and chrNameLength.txt.
void check_star_index(const std::string& folder);

// Suffix-array index size STAR needs for a genome of `total_bases`: min(14, log2(bases)/2 - 1), at least 1.
int star_sa_index_bases(long long total_bases);
std::string prepare_STAR_index(const std::string& fasta, const std::string& gtf, const std::string& star_idx);
// Runs STAR with `argv` (a genome generation) and waits. A failed build throws the runner's CalledProcessError with
// why at the end of its message: the last lines of STAR's log, and the free space of each file system STAR writes
// to, when it started and when it ended, the one it could not write named with "No space left on device".
void run_star_build(const std::vector<std::string>& argv);

// ----- the driver -----

struct ReferenceOptions {
    int putative_cell_call = 0;
    std::vector<std::string> targeted_reference;  // empty: not given
    std::string reference_archive;                // empty: not given
    std::vector<std::string> epitag_reference;
    std::vector<std::string> supplemental_reference;
    bool target_analysis = false;
    std::vector<std::string> assay;
    std::string sample_tags_version;
    std::string predefined_peaks;
    std::string vdj_version;
    std::string controls_folder;  // the user's control FASTAs (<name>.fasta); empty: the shipped ones
};

// Options from the map that cli() returns (None and empty values count as not given).
ReferenceOptions reference_options(const support::Dict& options);

// The assay words in their known spelling ("WTA", "Targeted", "ATAC"), read in any letter case as
// the other programs read them; an unknown word is refused (std::invalid_argument naming it).
std::vector<std::string> known_assays(const std::vector<std::string>& words);

void check_reference(const ReferenceOptions& options);

// Archive branch: unpacks or accepts the reference folder, checks it and folds `fastas` into its
// GTF; returns the final GTF path.
std::string prepare_reference_archive(const std::string& reference_archive, const std::vector<std::string>& assay,
                                      const std::vector<std::string>& fastas);
// Refuses an archive whose members would land outside the working folder, are not files, folders
// or links, or do not fit in its free space (std::invalid_argument naming the member).
void check_archive_members(const std::string& reference_archive);

void prepare_predefined_peaks(const std::string& predefined_peaks, const std::set<std::string>& reference_seqnames);
// Writes "full-gene-list.json" and, for a Targeted run without target analysis, "target-gene.json",
// to the paths given.
void write_gene_lists(const std::vector<std::string>& full_gene_list, const std::vector<std::string>& assay,
                      bool target_analysis, const std::string& full_gene_list_path = "full-gene-list.json",
                      const std::string& target_gene_path = "target-gene.json");

// ----- command -----

support::Dict cli(int argc, char** argv);
// "genomegate star-index <STAR's arguments>" runs STAR as run_star_build does, for a workflow step that builds an
// index: its error output says why a build failed. The other words are genomegate's options.
int main(int argc, char** argv);

}  // namespace genomegate

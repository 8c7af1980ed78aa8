#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/Value.h"

// clonefold: UMI correction of VDJ reads per cell and chain, and the split read sets written by
// worker processes for the contig assembler.
namespace clonefold {

// ----- chain read table -----

// A field of a row: a span of the table's arena.
struct FieldRef {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};

// One line of a VDJ valid-read file: "Cell_Index|UMI|Chain_Type|Seq|Qual".
struct ChainRead {
    std::uint32_t cell_index = 0;
    FieldRef umi, chain_type, seq, qual;
};

// The rows of one file; every text field lives in one arena, the file's whole text, held by `storage` (a
// read-only mapping of a plain file, or the decompressed text of a gzip file).
struct ChainReadTable {
    std::string_view arena;
    std::shared_ptr<const void> storage;
    std::vector<ChainRead> rows;

    std::string_view text(FieldRef field) const { return {arena.data() + field.offset, field.length}; }
};

// Reads a plain or gzip file. Throws std::runtime_error naming the file (and the line for a line
// without exactly five "|" fields or with a cell index that is not an unsigned 32-bit number).
ChainReadTable read_chain_read_table(const std::string& path);

// ----- Mendix correction per (cell, chain) -----

// A (cell, chain) group: rows [begin, end) of the corrected order.
struct ReadGroup {
    std::uint32_t cell_index = 0;
    FieldRef chain_type;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t size() const { return end - begin; }
};

// The corrected chain read table: the rows with a chain type, groups in (cell, chain) byte order,
// reads of a group in input order. Row label = position in `order`.
struct CorrectedTable {
    std::vector<std::uint32_t> order;     // input row of each corrected row
    std::vector<FieldRef> corrected_umi;  // per corrected row (a span of the arena)
    std::vector<ReadGroup> groups;
};

CorrectedTable apply_mendix_to_subpopulation(const ChainReadTable& table);

// The corrected UMI of each of `umis` (one group's UMIs, sorted ascending), as a view of an equal
// element of `umis`. Throws std::logic_error for a UMI the correction leaves unmapped.
std::vector<std::string_view> mendix(const std::vector<std::string_view>& umis);

// ----- split tasks -----

struct SplitRead {
    std::uint64_t label = 0;  // row label in the run's corrected reads
    std::string_view corrected_umi, seq, qual;
};

// One (cell, chain) group bound for one split read set. Views point into the sender's storage.
struct SplitTask {
    bool is_single_read = false;
    bool append = false;  // the group was already written in this run: add to its FASTQ file
    std::uint32_t cell_index = 0;
    std::string_view chain_type;
    std::vector<SplitRead> reads;
    std::uint32_t curr_split = 0;
};

// Length-prefixed byte form of a task, and back (views into `bytes`; throws on a malformed message).
std::string encode_task(const SplitTask& task);
void append_task(std::string& out, const SplitTask& task);  // encode_task's bytes added to `out`
SplitTask decode_task(std::string_view bytes);

// Where the tasks go: the worker pool in a run, a recorder in tests.
class TaskQueue {
public:
    virtual ~TaskQueue() = default;
    virtual void put(const SplitTask& task) = 0;
    // Returns once at most `limit` tasks are still undelivered.
    virtual void wait_while_undelivered_above(std::size_t limit) = 0;
    // Returns once every task put has been written.
    virtual void join() = 0;
};

// Balance of reads over the split read sets: (label, total) in the current order.
using ReadsPerSplit = std::vector<std::pair<std::uint32_t, std::int64_t>>;

// What carries over from one file of a run to the next.
struct SplitState {
    ReadsPerSplit reads_per_split;
    std::map<std::pair<std::uint32_t, std::string>, std::uint32_t> written;  // (cell, chain) -> split
    std::uint64_t next_label = 0;                                            // row labels continue across files
    explicit SplitState(int num_splits);
};

// Tasks waiting beyond this number hold the producer back.
inline constexpr std::size_t kMaxUndeliveredTasks = 20000;

// Reads one file, corrects the UMIs of each (cell, chain) group, deals the groups over the
// split read sets and puts one task per group; returns once the queue has written them all.
void mendix_and_split(const std::string& input_file, SplitState& state, TaskQueue& queue, int num_splits);

// ----- writer -----

// The split read-set folder of a task: <sample>_Mendix_Reads_Fastq_<vdj_type>_<split>.
std::string split_folder(const std::string& sample_name, const std::string& vdj_type, std::uint32_t split);

// Writes one task into its split folder inside `folder`. Throws std::runtime_error naming the file
// on a failed open, write or close.
void write_split_task(const SplitTask& task, const std::string& vdj_type, const std::string& sample_name,
                      const std::string& folder = ".");

// ----- driver -----

struct RunValues {
    std::vector<std::string> input_file_list;
    std::string sample_name;
    std::optional<std::string> vdj_type;  // "TCR" or "IG"
};
RunValues run_values(const std::string& vdj_valid_reads);

// Worker count from CORES_ALLOCATED_PER_CWL_PROCESS (nullptr: unset). Throws
// std::invalid_argument for a value that is not an integer.
int core_count(const char* env_value);

// The folder inside the working directory where a run writes its split folders until they are
// archived: ".<sample>_<vdj_type>_split_folders.partial".
std::string staging_folder(const std::string& sample_name, const std::string& vdj_type);

// Archives every directory of the working directory and every split folder in `staging` as
// ./<d>.tar.gz (tar through pigz with `threads` threads), each under a temporary name. Once all
// are written, the archives are renamed onto their names and the split folders moved into the
// working directory (replacing folders of an earlier run). On failure nothing of it is left.
void compress_folders(const std::string& staging, int threads);

void clonefold(const std::optional<std::string>& vdj_valid_reads, std::int64_t num_splits);

support::Dict cli(int argc, char** argv);
int main(int argc, char** argv);

}  // namespace clonefold

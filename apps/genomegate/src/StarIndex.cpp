#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <exception>

#include "genomegate/Genomegate.h"
#include "support/Shell.h"

namespace genomegate {

namespace {

constexpr long long kMinReferenceLength = 1'000'000;
constexpr const char* kPaddingId = "STARReferenceCPadding";

long long total_bases(const std::vector<FastaRecord>& records) {
    long long total = 0;
    for (const auto& record : records) total += static_cast<long long>(record.seq.size());
    return total;
}

std::string join_blank(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& word : words) out += (out.empty() ? "" : " ") + word;
    return out;
}

}  // namespace

int star_sa_index_bases(long long bases) {
    if (bases <= 0) return 1;
    const auto t = static_cast<long long>(std::log2(static_cast<double>(bases)) / 2 - 1);
    return static_cast<int>(std::max(1LL, std::min(14LL, t)));
}

std::string prepare_STAR_index(const std::string& fasta, const std::string& gtf, const std::string& star_idx) {
    const long processors = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    std::vector<std::string> cmd = {"STAR",
                                    "--runMode genomeGenerate",
                                    "--runThreadN",
                                    std::to_string(processors),
                                    "--genomeDir",
                                    star_idx,
                                    "--genomeFastaFiles",
                                    fasta,
                                    "--sjdbGTFfile",
                                    gtf,
                                    "--sjdbOverhang",
                                    "100"};
    // STAR's scratch folder goes into the index folder, which is removed unless the run is published, instead of
    // the working folder.
    cmd.push_back("--outFileNamePrefix");
    cmd.push_back(star_idx + "/");
    // Without a suffix-array size fitted to the genome, STAR builds a huge index for a small panel.
    cmd.push_back("--genomeSAindexNbases");
    cmd.push_back(std::to_string(star_sa_index_bases(total_bases(read_fasta(fasta)))));
    try {
        support::shell::shell_command_log_stderr(cmd);
    } catch (const support::shell::CalledProcessError& error) {
        if (error.returncode() < 0) throw;  // ended by a signal: the run is being stopped, not to try again
        std::vector<FastaRecord> records = read_fasta(fasta);
        long long bases = total_bases(records);
        if (bases < kMinReferenceLength) {
            records.push_back(FastaRecord{kPaddingId, "", std::string(kMinReferenceLength - bases, 'C')});
            write_fasta(records, fasta);
            bases = kMinReferenceLength;
        }
        cmd.back() = std::to_string(star_sa_index_bases(bases));
        support::shell::shell_command_log_stderr(cmd);
    }
    struct stat st {};
    if (::stat((star_idx + "/SAindex").c_str(), &st) != 0)
        throw support::shell::CalledProcessError(1, join_blank(cmd), "SAindex not found, STAR failed to create index");
    return star_idx;
}

}  // namespace genomegate

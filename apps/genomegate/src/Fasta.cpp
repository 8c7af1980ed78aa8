/*
 * Reads, checks and rewrites FASTA reference files. FastaReader pulls records one at a time from
 * plain or gzip files, read_fasta gathers them, and write_fasta writes them atomically at 60 bases
 * per line with headers rebuilt by header_of. fasta_epitag_check adds a "|pAbO" suffix to ids
 * lacking one, while fasta_duplicate_check normalises that suffix's case, gives pAbO targets a
 * poly-A tail and refuses empty or conflicting sequences. fasta_headers scans header lines itself,
 * keeping line numbers, so check_reference_fasta can name the line of an unusable record name.
 */
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "KSeq.h"
#include "TextHelpers.h"
#include "genomegate/Genomegate.h"
#include "support/Constants.h"
#include "support/Errors.h"
#include "support/Files.h"
#include "support/GzipLines.h"
#include "support/PackageLogger.h"
#include "support/PyText.h"

namespace genomegate {

namespace {

// A 130-base sequence is written as lines of 60, 60 and 10 bases.
constexpr std::size_t kLineWidth = 60;
// Seven A's, added to the end of a pAbO target that does not already end with them.
constexpr std::string_view kPolyA = "AAAAAAA";

// Reads records one at a time from a plain or gzip FASTA file.
class FastaReader {
public:
    explicit FastaReader(const std::string& path) : path_(path) {
        // gzopen reads plain files as well as gzip ones; the "e" in the mode sets close-on-exec so
        // commands started later do not inherit the handle.
        gzFile handle = gzopen(path.c_str(), "rbe");
        if (!handle) throw std::runtime_error("cannot open " + path + ": " + support::errno_text(errno));
        // The stream takes the handle and closes it with gzclose; it is optional only so it can be
        // built after the open has been checked.
        stream_.emplace(handle, klibpp::gzreadChecked, klibpp::KSTREAM_BUFFER_SIZE, gzclose);
    }
    bool next(FastaRecord& record) {
        if (!(*stream_ >> kseq_)) {
            // A failed read is either the end of the file, which ends the records, or a read
            // error, which throws with the path.
            if (!stream_->endOfInput()) throw std::runtime_error("cannot read FASTA records of " + path_);
            return false;
        }
        record.id = kseq_.name;
        // Name and comment are rejoined with a space, the form that header_of writes back
        // unchanged.
        record.description = kseq_.comment.empty() ? kseq_.name : kseq_.name + " " + kseq_.comment;
        record.seq = kseq_.seq;
        return true;
    }

private:
    std::string path_;
    std::optional<klibpp::KStream> stream_;
    klibpp::KSeq kseq_;
};

std::string header_of(const FastaRecord& record) {
    // Examples with id "g1": description "g1 gene one" is written as is, "gene one" becomes "g1
    // gene one", and "g1x" (id not followed by whitespace) becomes "g1 g1x".
    if (record.description.empty() || record.description == record.id) return record.id;
    if (record.description.compare(0, record.id.size(), record.id) == 0 &&
        (record.description.size() == record.id.size() ||
         std::isspace(static_cast<unsigned char>(record.description[record.id.size()]))))
        return record.description;
    return record.id + " " + record.description;
}

// Every "|pabo", in any letter case, written "|pAbO".
std::string normalise_epitag_suffix(std::string id) {
    const std::string lower = text::lower(id);
    // Matches are found in the lower-case copy and replaced in the original at the same offsets,
    // so "CD4|PABO" becomes "CD4|pAbO".
    for (auto at = lower.find("|pabo"); at != std::string::npos; at = lower.find("|pabo", at + 5))
        id.replace(at, 5, "|pAbO");
    return id;
}

void report_conflicts(const std::vector<std::string>& dup_ids, const std::vector<std::string>& dup_seqs,
                      const std::unordered_map<std::string, std::vector<std::string>>& seqs_of_id,
                      const std::unordered_map<std::string, std::vector<std::string>>& ids_of_seq) {
    namespace log = support::log;
    if (!dup_ids.empty()) {
        log::info("The following sequence Ids are duplicated with different sequences:");
        for (const auto& id : dup_ids) {
            const auto& seqs = seqs_of_id.at(id);
            log::info("There are " + std::to_string(seqs.size()) + " different sequences for Id '" + id + "':");
            for (const auto& seq : seqs) log::info(">" + id + "\n" + seq);
        }
    }
    if (!dup_seqs.empty()) {
        log::info("The following sequences are duplicated with different ids:");
        for (const auto& seq : dup_seqs) {
            const auto& ids = ids_of_seq.at(seq);
            log::info("There are " + std::to_string(ids.size()) + " different Ids for sequence '" + seq + "':");
            for (const auto& id : ids) log::info(">" + id + "\n" + seq);
        }
    }
}

}  // namespace

std::vector<FastaRecord> read_fasta(const std::string& path) {
    FastaReader reader(path);
    std::vector<FastaRecord> records;
    FastaRecord record;
    while (reader.next(record)) records.push_back(record);
    return records;
}

void write_fasta(const std::vector<FastaRecord>& records, const std::string& path) {
    // Records go through support::AtomicFile and are committed together after the last one is
    // written.
    support::AtomicFile out(path);
    std::string text;
    for (const auto& record : records) {
        text = ">" + header_of(record) + "\n";
        for (std::size_t at = 0; at < record.seq.size(); at += kLineWidth)
            text.append(record.seq, at, kLineWidth).push_back('\n');
        out.write(text);
    }
    out.commit();
}

std::vector<FastaRecord> combine_fastas(const std::vector<std::string>& fasta_list, const std::string& out_fp) {
    std::vector<FastaRecord> records;
    for (const auto& path : fasta_list) {
        auto more = read_fasta(path);
        std::move(more.begin(), more.end(), std::back_inserter(records));
    }
    // Descriptions set to the id make header_of write bare ids, dropping any comment text.
    for (auto& record : records) record.description = record.id;
    if (!out_fp.empty()) write_fasta(records, out_fp);
    return records;
}

bool fasta_is_empty_check(const std::string& fp) {
    FastaReader reader(fp);
    FastaRecord record;
    // Only the first record is read: a file whose first record has a header but no bases still
    // counts as not empty.
    return !reader.next(record);
}

std::string fasta_duplicate_check(std::vector<FastaRecord>& fasta_sequence_records, const std::string& out_fp) {
    std::map<std::string, std::string> fasta_dict;
    std::unordered_map<std::string, std::vector<std::string>> fasta_seq_dict, fasta_id_dict;
    std::vector<std::string> dup_seq_list, dup_id_list, empty_seq_list;
    const auto contains = [](const std::vector<std::string>& list, const std::string& item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    };
    // Records are changed in place: each non-empty one gets the normalised id and, for pAbO ids,
    // the poly-A tail; records with no bases keep their id and are only collected.
    for (auto& record : fasta_sequence_records) {
        if (record.seq.empty()) {
            empty_seq_list.push_back(record.id);
            continue;
        }
        // The id is built from the whole description, so ">CD4|pabo stain" gives the id "CD4|pAbO
        // stain".
        record.id = normalise_epitag_suffix(record.description);
        // The tail is added before the maps are filled, so "ACGT" and "ACGTAAAAAAA" under pAbO ids
        // count as the same sequence.
        if (record.id.find("pAbO") != std::string::npos && !text::ends_with(record.seq, kPolyA)) record.seq += kPolyA;
        const std::string& id = record.id;
        const std::string& seq = record.seq;
        // A sequence seen before under another id is a conflict; under the same id it is not
        // recorded again.
        if (auto found = fasta_seq_dict.find(seq); found != fasta_seq_dict.end()) {
            if (!contains(found->second, id)) {
                found->second.push_back(id);
                dup_seq_list.push_back(seq);
            }
        } else {
            fasta_seq_dict.emplace(seq, std::vector<std::string>{id});
        }
        if (auto found = fasta_id_dict.find(id); found != fasta_id_dict.end()) {
            // The same id with the same sequence again is logged and kept once; with a new
            // sequence it is a conflict.
            if (contains(found->second, seq)) {
                support::log::info(
                    "Found the following duplicated sequences in the reference file(s). Only keeping one...\n>" + id +
                    "\n" + seq);
            } else {
                found->second.push_back(seq);
                dup_id_list.push_back(id);
            }
        } else {
            fasta_id_dict.emplace(id, std::vector<std::string>{seq});
            // Only the first sequence of each id enters fasta_dict, which also orders the output
            // by id.
            fasta_dict.emplace(id, seq);
        }
    }
    // Empty sequences end the run with status 1 before any conflict is reported.
    if (!empty_seq_list.empty()) {
        std::string listed, joined;
        for (const auto& id : empty_seq_list) {
            listed += (listed.empty() ? ">" : "\n>") + id;
            joined += (joined.empty() ? "" : ", ") + id;
        }
        support::log::info("There are " + std::to_string(empty_seq_list.size()) +
                           " empty sequences in the fasta file(s). The fasta sequence(s) for the following Id(s) "
                           "cannot be empty:\n" +
                           listed);
        throw support::SystemExit(1, "The fasta sequence(s) for Id(s): '" + joined + "' cannot be empty.");
    }
    if (!dup_id_list.empty() || !dup_seq_list.empty()) {
        report_conflicts(dup_id_list, dup_seq_list, fasta_id_dict, fasta_seq_dict);
        throw support::SystemExit(1,
                                  "Duplicated sequences with different Ids and/or duplicated Ids with different "
                                  "sequences found in reference file(s).");
    }
    std::vector<FastaRecord> no_dup;
    no_dup.reserve(fasta_dict.size());
    // An empty description makes header_of write just the id.
    for (auto& [id, seq] : fasta_dict) no_dup.push_back(FastaRecord{id, "", std::move(seq)});
    write_fasta(no_dup, out_fp);
    return out_fp;
}

std::string fasta_epitag_check(const std::string& fp) {
    std::vector<FastaRecord> records = read_fasta(fp);
    std::vector<FastaRecord> out;
    out.reserve(records.size());
    for (auto& record : records) {
        if (!text::ends_with(text::lower(record.id), "pabo")) {
            support::log::info("Epitag reference sequence identifier \"" + record.id +
                               "\" does not end with \"pAbO\". Appending it...");
            // An empty id would match everywhere: the suffix then goes in front of the header once.
            record.description = record.id.empty()
                                     ? "|pAbO" + record.description
                                     : text::replace_all(record.description, record.id, record.id + "|pAbO");
        }
        // The whole rewritten description becomes the id, so id "CD4" with description "CD4 stain"
        // is written as "CD4|pAbO stain".
        out.push_back(FastaRecord{record.description, "", std::move(record.seq)});
    }
    // The result goes to the working folder under the input's base name, so an input already there
    // is replaced.
    const std::string out_fp = text::join_path(text::current_folder(), text::base_name(fp));
    write_fasta(out, out_fp);
    return out_fp;
}

std::string unfit_annotation_name(const std::string& id) {
    // An empty result means the name is usable; otherwise it is the reason, ready to follow the
    // name in a sentence.
    if (id.empty()) return "has no name";
    for (const char c : id) {
        if (c == '"' || c == '\\' || c == ';')
            return std::string("holds '") + c + "', which would break its annotation row";
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "holds a control character";
    }
    return "";
}

std::vector<FastaHeader> fasta_headers(const std::string& path) {
    support::LineReader lines(path);
    std::vector<FastaHeader> headers;
    std::string line;
    bool first = true;
    while (lines.next(line)) {
        // Only the first non-empty line is tested for the '@' that starts a FASTQ record.
        if (first && !line.empty()) {
            first = false;
            if (line[0] == '@')
                throw std::invalid_argument(path + ", line " + std::to_string(lines.line_number()) +
                                            ": a FASTQ record, not a FASTA one: the reference must be FASTA");
        }
        if (line.empty() || line[0] != '>') continue;
        // The id runs from after '>' to the first whitespace; ">" alone gives an empty id, which
        // unfit_annotation_name refuses.
        std::size_t end = 1;
        while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
        headers.push_back(FastaHeader{line.substr(1, end - 1), lines.line_number()});
    }
    return headers;
}

void check_reference_fasta(const std::string& path) {
    // A comma is tested first; the first unusable name throws, naming its file and line.
    for (const auto& header : fasta_headers(path))
        if (const std::string reason = header.id.find(',') != std::string::npos
                                           ? "holds ',', which no gene name may hold"
                                           : unfit_annotation_name(header.id);
            !reason.empty())
            throw std::invalid_argument(path + ", line " + std::to_string(header.line) + ": the record name " +
                                        support::py_repr_text(header.id) + " " + reason + ".");
}

bool valid_targets_for_cell_call(const std::optional<std::string>& fp, int putative_cell_call) {
    namespace call = support::constants::PutativeCellCall;
    // A missing or empty path has no targets.
    if (!fp || fp->empty()) return false;
    for (const auto& record : read_fasta(*fp)) {
        // Returns at the first record that suits the call; the test for "pAbO" here is
        // case-sensitive, unlike fasta_epitag_check's.
        const bool protein = text::ends_with(record.id, "pAbO");
        if (putative_cell_call == call::protein_only) {
            if (protein) return true;
        } else if (putative_cell_call == call::mrna_only) {
            if (!protein) return true;
        } else if (putative_cell_call == call::mrna_and_protein || putative_cell_call == call::vdj_only) {
            // For mRNA and protein combined, and for VDJ only, any record suffices.
            return true;
        } else {
            // Other call values throw only when the file holds at least one record; with none the
            // result is false.
            throw NotImplementedError("\"" + std::to_string(putative_cell_call) +
                                      "\" is not a valid putative cell calling option");
        }
    }
    return false;
}

}  // namespace genomegate

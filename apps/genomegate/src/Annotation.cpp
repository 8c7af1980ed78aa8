/*
 * Turns extra FASTA sequences into GTF rows (a gene, transcript and exon each spanning the whole
 * sequence) and appends them to a reference annotation to make a combined GTF. Before that, it
 * refuses extra sequence names that clash with genome contigs. It also reads an annotation into
 * per-transcript exon lengths, written as JSON, and the set of sequence names. update_gtf detects
 * which biotype attribute the reference uses, writes the extra rows as a temporary piece, and
 * concatenates the two.
 */
#include <cstdio>
#include <stdexcept>
#include <unordered_map>

#include "Interruption.h"
#include "TextHelpers.h"
#include "genomegate/Genomegate.h"
#include "support/Files.h"
#include "support/Gtf.h"
#include "support/GzipLines.h"
#include "support/PyText.h"
#include "support/Utils.h"

namespace genomegate {

namespace {

constexpr const char* kSpikeIn = "spike_in_sequence";

// A record of 500 bases gets start 1 and end 500 on the "+" strand, and its id serves as sequence,
// gene, transcript and gene name.
std::string make_gtf_row(const FastaRecord& record, const char* feature, const std::string& biotype_attribute_name) {
    const std::string& id = record.id;
    return id + "\t" + kSpikeIn + "\t" + feature + "\t1\t" + std::to_string(record.seq.size()) +
           "\t.\t+\t.\tgene_id \"" + id + "\"; gene_name \"" + id + "\"; transcript_id \"" + id + "\"; " +
           biotype_attribute_name + " \"" + kSpikeIn + "\"; transcript_type \"" + kSpikeIn + "\";\n";
}

// The three rows of every record; `leading` goes in front of them.
void write_gtf_rows(const std::string& extra_fasta, const std::string& target_file,
                    const std::string& biotype_attribute_name, const std::string& leading) {
    const std::vector<FastaRecord> records = read_fasta(extra_fasta);
    // Every name is checked before any row is written.
    for (const auto& record : records)
        if (const std::string reason = unfit_annotation_name(record.id); !reason.empty())
            throw std::invalid_argument(extra_fasta + ": the record name " + support::py_repr_text(record.id) + " " +
                                        reason + ".");
    // Rows go through AtomicFile and are committed only after the last one is written.
    support::AtomicFile out(target_file);
    out.write(leading);
    for (const auto& record : records)
        for (const char* feature : {"gene", "transcript", "exon"})
            out.write(make_gtf_row(record, feature, biotype_attribute_name));
    out.commit();
}

// The first non-comment line containing either word decides; gene_type wins when both are on that
// line. With no match, gene_biotype is used.
std::string biotype_attribute_of(const std::string& gtf_annotation) {
    support::LineReader lines(gtf_annotation);
    std::string line;
    while (lines.next(line)) {
        if (!line.empty() && line[0] == '#') continue;
        if (line.find("gene_type") != std::string::npos) return "gene_type";
        if (line.find("gene_biotype") != std::string::npos) return "gene_biotype";
    }
    return "gene_biotype";
}

// Whether a non-empty file lacks its final line feed.
bool lacks_final_line_feed(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (!file) throw std::runtime_error("cannot open " + path + ": " + support::errno_text(errno));
    bool lacks = false;
    // On an empty file the seek fails, so it counts as not lacking a line feed.
    if (std::fseek(file, -1, SEEK_END) == 0) lacks = std::fgetc(file) != '\n';
    std::fclose(file);
    return lacks;
}

}  // namespace

std::string create_gtf(const std::string& extra_fasta, const std::string& target_file,
                       const std::string& biotype_attribute_name) {
    // A new file needs no leading text.
    write_gtf_rows(extra_fasta, target_file, biotype_attribute_name, "");
    return target_file;
}

std::string update_gtf(const std::string& gtf_annotation, const std::string& extra_fasta) {
    const std::string biotype = biotype_attribute_of(gtf_annotation);
    const std::string extra_gtf = "extraGTF.gtf";
    // Only a piece of the combined annotation: removed on every path, a stop signal's too.
    interruption::PartialOutputs pieces;
    pieces.add(extra_gtf);
    // A reference whose last line has no line end would glue the first extra row onto it.
    write_gtf_rows(extra_fasta, extra_gtf, biotype, lacks_final_line_feed(gtf_annotation) ? "\n" : "");

    const std::string gtf_name = text::base_name(gtf_annotation);
    // Drops the last four characters, so "genes.gtf" becomes "genes". A name of four characters or
    // fewer gives an empty base.
    const std::string gtf_basename = gtf_name.size() > 4 ? gtf_name.substr(0, gtf_name.size() - 4) : "";
    const std::string extra_name = text::base_name(extra_fasta);
    const auto dot = extra_name.rfind('.');
    // Only the last extension goes: "extra.fa" becomes "extra", and "x.fasta.gz" becomes
    // "x.fasta". The target is then "genes_with_extra.gtf".
    const std::string extra_basename = dot == std::string::npos ? extra_name : extra_name.substr(0, dot);
    const std::string target_gtf = gtf_basename + "_with_" + extra_basename + ".gtf";

    // The list starts with the target name; the reference comes before the extra rows.
    return support::utils::concate_files({target_gtf, gtf_annotation, extra_gtf});
}

void check_extra_sequence_names(const std::string& gtf, const std::string& contig_list,
                                const std::vector<std::string>& fastas, const std::vector<std::string>& shown_names) {
    // Keeps the first place each name was seen, for the error message.
    std::unordered_map<std::string, std::string> contigs;  // name -> where it was seen
    {
        support::LineReader lines(gtf);
        std::string line, last;
        bool any = false;
        while (lines.next(line)) {
            if (line.empty() || line[0] == '#') continue;
            // The rows of one contig come together: only a change of name is looked up.
            const std::string_view name = std::string_view(line).substr(0, line.find('\t'));
            // A name that reappears after another contig is looked up again, but the earlier place
            // is kept.
            if (any && name == last) continue;
            any = true;
            last.assign(name);
            if (!contigs.count(last)) contigs.emplace(last, gtf + ", line " + std::to_string(lines.line_number()));
        }
    }
    // A GTF holding only comments or blank lines is refused.
    if (contigs.empty()) throw std::invalid_argument("The reference annotation " + gtf + " holds no feature line.");
    // The contig list is read only if it can be opened, and a missing one is silently skipped.
    // try_emplace keeps the GTF's place for names that are in both.
    if (std::FILE* file = std::fopen(contig_list.c_str(), "re")) {
        std::fclose(file);
        support::LineReader lines(contig_list);
        std::string line;
        while (lines.next(line))
            if (!line.empty()) contigs.try_emplace(line, contig_list + ", line " + std::to_string(lines.line_number()));
    }
    // When shown_names is shorter than fastas, the real path is named instead.
    for (std::size_t i = 0; i < fastas.size(); ++i)
        for (const auto& header : fasta_headers(fastas[i]))
            if (const auto found = contigs.find(header.id); found != contigs.end())
                throw std::invalid_argument(
                    (i < shown_names.size() ? shown_names[i] : fastas[i]) + ", line " + std::to_string(header.line) +
                    ": the extra sequence " + support::py_repr_text(header.id) +
                    " is named like a contig of the genome (" + found->second + "): give it a name of its own.");
}

std::set<std::string> parse_gtf(const std::string& annotation, const std::string& lengths_path) {
    struct Transcript {
        std::string first_exon_id;
        std::int64_t length = 0;
    };
    // Transcripts are kept in first-seen order, so the JSON lists them by their first exon.
    // index_of gives each transcript's position.
    std::vector<std::pair<std::string, Transcript>> transcripts;
    std::unordered_map<std::string, std::size_t> index_of;
    std::set<std::string> reference_seqnames;

    support::gtf::Reader reader(annotation);
    support::gtf::Record record;
    while (reader.next(record)) {
        reference_seqnames.insert(record.seqname);
        if (record.feature != "exon") continue;
        const std::string* transcript_id = record.attribute("transcript_id");
        if (!transcript_id)
            throw std::out_of_range(annotation + ", line " + std::to_string(reader.line_number()) +
                                    ": exon line without 'transcript_id'");
        const std::string* exon_id = record.attribute("exon_id");
        const auto [at, created] = index_of.try_emplace(*transcript_id, transcripts.size());
        if (created) {
            // A first exon without exon_id is stored as "NA".
            transcripts.emplace_back(*transcript_id, Transcript{exon_id ? *exon_id : "NA", record.length()});
            continue;
        }
        Transcript& transcript = transcripts[at->second].second;
        // Only the first exon's id is compared: exons A(100), B(50), A(100) total 150.
        if (exon_id && *exon_id == transcript.first_exon_id) continue;
        transcript.length += record.length();
    }

    // Written member by member: an annotation holds too many transcripts for a linear-lookup map.
    std::string json = "{";
    // A separator is added once the text holds more than "{". An annotation without exons gives
    // "{}".
    for (const auto& [id, transcript] : transcripts)
        json += (json.size() > 1 ? ", " : "") + support::json_dumps(support::Value(id)) + ": " +
                std::to_string(transcript.length);
    support::write_text_file(lengths_path, json + "}");
    return reference_seqnames;
}

}  // namespace genomegate

/*
 * Container-level stages that write into mdata.uns. They store run metadata with reference records
 * reduced to basenames, GTF feature tables, contig lengths keyed by escaped names, and the lines
 * of a PFM file. add_gene_annotations joins three UTR feature tables through append_rows and falls
 * back to an empty UTR table if that fails.
 */
#include <stdexcept>

#include "Stages.h"
#include "omnibundle/Omnibundle.h"
#include "support/PackageLogger.h"
#include "support/PyText.h"

namespace omnibundle::stages {

namespace log = support::log;

namespace {

// Appends the rows of a table with the same columns; categorical codes must share categories.
void append_rows(Frame& target, const Frame& more) {
    target.index.insert(target.index.end(), more.index.begin(), more.index.end());
    // Columns are matched by position, not name. A differing type at a position makes std::get
    // throw, and a shorter `more` makes at() throw.
    for (std::size_t c = 0; c < target.columns.size(); ++c) {
        std::visit(
            [&](auto& values) {
                using T = std::decay_t<decltype(values)>;
                const T& added = std::get<T>(more.columns.at(c).data);
                if constexpr (std::is_same_v<T, TextColumn>) {
                    // Flags appear when either side has them, with the shorter side padded with
                    // false. For example, a target of 3 values without flags plus 2 added values
                    // flagged {true,false} gives {f,f,f,t,f}.
                    if (!values.missing.empty() || !added.missing.empty()) {
                        values.missing.resize(values.values.size(), false);
                        std::vector<bool> flags = added.missing;
                        flags.resize(added.values.size(), false);
                        values.missing.insert(values.missing.end(), flags.begin(), flags.end());
                    }
                    values.values.insert(values.values.end(), added.values.begin(), added.values.end());
                } else if constexpr (std::is_same_v<T, Categorical>) {
                    values.codes.insert(values.codes.end(), added.codes.begin(), added.codes.end());
                } else {
                    values.insert(values.end(), added.begin(), added.end());
                }
            },
            target.columns[c].data);
    }
}

}  // namespace

void add_run_inputs(MuData& mdata, support::Value& run_metadata) {
    log::info("Adding run_metadata to unstructured information");
    support::Dict& metadata = run_metadata.as_dict();
    // Mirrors Python truthiness: None, empty text, list or dict, false, 0 and 0.0 are falsy.
    const auto truthy = [](const support::Value& v) {
        return !(v.is_none() || (v.is_text() && v.as_text().empty()) || (v.is_list() && v.as_list().empty()) ||
                 (v.is_dict() && v.as_dict().empty()) || (v.is_bool() && !v.as_bool()) ||
                 (v.is_int() && v.as_int() == 0) || (v.is_real() && v.as_real() == 0));
    };
    support::Value& archive = metadata.at("Reference_Archive");
    // A truthy archive record is replaced by its "basename" entry, and a falsy one is left as is.
    if (truthy(archive)) archive = support::Value(archive.as_dict().at("basename"));
    for (const char* key : {"Epitag_Reference", "Supplemental_Reference", "Targeted_Reference"}) {
        support::Value& references = metadata.at(key);
        if (!truthy(references)) continue;
        support::List names;
        for (const support::Value& record : references.as_list()) names.push_back(record.as_dict().at("basename"));
        // Each truthy reference list becomes the list of its records' basenames.
        references = support::Value(std::move(names));
    }
    // run_metadata is edited in place, so the caller also holds the reduced form.
    mdata.uns.set("Pipeline_Inputs", run_metadata);
}

void add_gene_annotations(MuData& mdata, const std::string& gtf_file) {
    log::info("Adding Gene Annotations...");
    const GtfTable gtf = read_gtf(gtf_file);
    mdata.uns.set("gtf_genes", get_gtf_feature(gtf, "gene"));
    mdata.uns.set("gtf_exons", get_gtf_feature(gtf, "exon"));
    try {
        // Any exception while gathering or joining the UTR rows gives an empty table with five
        // text columns instead of failing the stage.
        Frame utrs = get_gtf_feature(gtf, "UTR");
        for (const char* type : {"five_prime_utr", "three_prime_utr"}) append_rows(utrs, get_gtf_feature(gtf, type));
        // Renumbers the index from 0, since the joined tables' indexes may repeat.
        for (std::size_t i = 0; i < utrs.index.size(); ++i) utrs.index[i] = std::to_string(i);
        mdata.uns.set("gtf_utrs", std::move(utrs));
    } catch (const std::exception&) {
        Frame fallback;
        for (const char* name : {"Chromosome", "Start", "End", "Strand", "gene_name"})
            fallback.set_column(name, TextColumn{});
        mdata.uns.set("gtf_utrs", std::move(fallback));
        log::info("No UTR feature avaliable in GTF");
    }
    // Unlike the UTRs, a failure here propagates to the caller.
    mdata.uns.set("gtf_transcripts", get_gtf_feature(gtf, "transcript"));
    log::info("...done adding Gene Annotations");
}

void add_contig_lengths(MuData& mdata, const std::string& path) {
    log::info("Adding genome contig lengths");
    const support::Value document = support::json_load_file(path);
    if (!document.is_dict()) throw std::runtime_error(path + " does not hold a JSON object");
    support::Dict escaped;
    std::size_t member = 0;
    for (const auto& [contig, length] : document.as_dict()) {
        // Members are counted from 1 for the error message.
        ++member;
        if (!length.is_int() || length.as_int() <= 0)
            throw std::runtime_error(path + ": member " + std::to_string(member) + ", the contig '" + contig +
                                     "', has the length " + support::py_repr(length) +
                                     ", which is not a whole number above 0");
        // Keys are escaped with quote_plus, so "chr Un" is stored as "chr+Un".
        escaped.set(quote_plus(contig), length);
    }
    mdata.uns.set("genome_contig_lengths", support::Value(std::move(escaped)));
    log::info("...done adding genome contig lengths");
}

void add_motif_pfm(MuData& mdata, const std::string& path) {
    log::info("Adding transcription factor pfm file contents");
    // Each stored line ends in "\n" whatever the file's line endings, except a final unterminated
    // line.
    mdata.uns.set("motifs_pfm", support::Value(read_lines_keep_ends(path)));
    log::info("...done adding Transcription Factor Motif PFM file contents");
}

}  // namespace omnibundle::stages

/*
 * Reads GTF records into memory and turns the records of one feature type into a Frame with
 * Chromosome, Start, End, Strand and gene_name columns, plus transcript_id for transcripts.
 * read_gtf validates coordinates and collects the sorted distinct chromosome and strand names.
 * get_gtf_feature uses those names as the category lists of its two Categorical columns. An empty
 * frame is returned as is. Otherwise exons and UTRs are merged per gene, genes are reduced to one
 * row per name, and other types are sorted by chromosome code and Start, with row labels
 * renumbered from "0" after reordering.
 */
#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>

#include "omnibundle/Omnibundle.h"

namespace omnibundle {

namespace {

std::string lowered(std::string text) {
    // Casting through unsigned char keeps std::tolower defined for bytes above 127, so
    // get_gtf_feature matches types case-insensitively: "Exon" and "EXON" both match "exon".
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

const std::vector<std::uint32_t>& uints(const Frame& frame, const std::string& name) {
    // Expects the named column to exist; std::get throws std::bad_variant_access if it holds
    // another column type.
    return std::get<std::vector<std::uint32_t>>(frame.find(name)->data);
}

const Categorical& categories(const Frame& frame, const std::string& name) {
    return std::get<Categorical>(frame.find(name)->data);
}

const TextColumn& texts(const Frame& frame, const std::string& name) {
    return std::get<TextColumn>(frame.find(name)->data);
}

// Labels are decimal row positions as strings, for example 3 rows give "0", "1", "2".
std::vector<std::string> row_labels(std::size_t rows) {
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < rows; ++i) labels.push_back(std::to_string(i));
    return labels;
}

// Replaces the frame's index with fresh consecutive labels and is used after rows are reordered or
// dropped.
Frame relabelled(Frame frame) {
    frame.index = row_labels(frame.rows());
    return frame;
}

// Rows ordered by chromosome category, then Start (ties keep their order).
Frame sorted_by_position(const Frame& frame) {
    // Comparison uses the Categorical codes, not the chromosome names, so the order follows the
    // category list given to from_texts.
    const auto& chrom = categories(frame, "Chromosome").codes;
    const auto& start = uints(frame, "Start");
    std::vector<std::size_t> order(frame.rows());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::tie(chrom[a], start[a]) < std::tie(chrom[b], start[b]);
    });
    return relabelled(frame.take_rows(order));
}

// One row per gene name (ascending), taken from its first record.
Frame unique_genes(const Frame& frame) {
    const auto& names = texts(frame, "gene_name").values;
    // emplace leaves an existing key untouched, so each name keeps the row of its first
    // occurrence. The views point into the frame's own gene_name values, which outlive the map.
    std::map<std::string_view, std::size_t> first;
    for (std::size_t i = 0; i < names.size(); ++i) first.emplace(names[i], i);
    std::vector<std::size_t> rows;
    // Iterating the map yields rows in ascending name order, and the later stable sort by position
    // keeps that order among genes sharing chromosome and Start.
    for (const auto& [name, row] : first) rows.push_back(row);
    return frame.take_rows(rows);
}

}  // namespace

GtfTable read_gtf(const std::string& path) {
    GtfTable table;
    support::gtf::Reader reader(path);
    support::gtf::Record record;
    std::set<std::string> chromosomes, strands;
    while (reader.next(record)) {
        // Start and End are stored as std::uint32_t, so coordinates must fit that range. The error
        // names the file and current line, and no table is returned for a file that fails.
        if (record.start0() < 0 || record.end < 0 || record.start0() > UINT32_MAX || record.end > UINT32_MAX)
            throw std::runtime_error(path + ":" + std::to_string(reader.line_number()) +
                                     ": a coordinate lies outside 0..4294967295");
        chromosomes.insert(record.seqname);
        strands.insert(record.strand);
        table.records.push_back(record);
    }
    // std::set yields each distinct name once in ascending order, and these vectors become the
    // category lists for Chromosome and Strand.
    table.chromosomes.assign(chromosomes.begin(), chromosomes.end());
    table.strands.assign(strands.begin(), strands.end());
    return table;
}

Frame get_gtf_feature(const GtfTable& gtf, const std::string& feature) {
    const std::string type = lowered(feature);
    const bool transcripts = type == "transcript";
    TextColumn chromosome, strand, gene_name, transcript_id;
    std::vector<std::uint32_t> start, end;
    for (const auto& record : gtf.records) {
        if (lowered(record.feature) != type) continue;
        // Records carrying neither gene_name nor gene_id are skipped, so the frame can have fewer
        // rows than matching records.
        const std::string* name = record.attribute("gene_name");
        if (!name) name = record.attribute("gene_id");
        if (!name) continue;
        chromosome.values.push_back(record.seqname);
        strand.values.push_back(record.strand);
        start.push_back(static_cast<std::uint32_t>(record.start0()));
        end.push_back(static_cast<std::uint32_t>(record.end));
        gene_name.values.push_back(*name);
        if (transcripts) {
            const std::string* id = record.attribute("transcript_id");
            // A transcript without transcript_id keeps its row with an empty value and a true
            // missing flag, so values and missing stay the same length.
            transcript_id.values.push_back(id ? *id : "");
            transcript_id.missing.push_back(id == nullptr);
        }
    }
    Frame frame;
    frame.index = row_labels(start.size());
    frame.set_column("Chromosome", Categorical::from_texts(chromosome, gtf.chromosomes));
    frame.set_column("Start", std::move(start));
    frame.set_column("End", std::move(end));
    frame.set_column("Strand", Categorical::from_texts(strand, gtf.strands));
    frame.set_column("gene_name", std::move(gene_name));
    if (transcripts) {
        // When no value is missing the mask is emptied, so the column carries no missing flags at
        // all.
        if (!transcript_id.has_missing()) transcript_id.missing.clear();
        frame.set_column("transcript_id", std::move(transcript_id));
    }
    // An empty frame keeps all its columns but skips merging and sorting.
    if (frame.rows() == 0) return frame;
    // Exon and UTR rows come back ordered by gene name, then Start, not by chromosome position
    // like the other types.
    if (type == "exon" || type == "utr") return merge_overlapping_features(frame);
    if (type == "gene") return sorted_by_position(unique_genes(frame));
    return sorted_by_position(frame);
}

Frame merge_overlapping_features(const Frame& features) {
    const auto& names = texts(features, "gene_name").values;
    const auto& start = uints(features, "Start");
    // Gene by gene in ascending name, each gene's records by Start (ties in table order).
    std::vector<std::size_t> order(features.rows());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::tie(names[a], start[a]) < std::tie(names[b], start[b]);
    });
    Frame sorted = features.take_rows(order);
    const auto& gene = texts(sorted, "gene_name").values;
    const auto& begin = uints(sorted, "Start");
    // End is copied so that each merged run can extend the last kept row's end before the column
    // is replaced.
    std::vector<std::uint32_t> end = uints(sorted, "End");
    std::vector<std::size_t> kept;
    for (std::size_t row = 0; row < sorted.rows(); ++row) {
        if (!kept.empty()) {
            const std::size_t last = kept.back();
            // A row joins the last kept interval when it has the same gene and starts at or before
            // that interval's current end, so touching intervals merge too. For one gene with
            // [10,20], [15,30], [30,40], [50,60], the result is [10,40] and [50,60]. The other
            // columns of a merged run come from its first row.
            if (gene[last] == gene[row] && begin[row] <= end[last]) {
                end[last] = std::max(end[last], end[row]);
                continue;
            }
        }
        kept.push_back(row);
    }
    // The extended ends are written for every row, but only kept rows survive take_rows.
    sorted.set_column("End", std::move(end));
    return relabelled(sorted.take_rows(kept));
}

}  // namespace omnibundle

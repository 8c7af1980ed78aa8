/*
 * Attaches peak-side inputs to the peaks modality. add_peak_sequences aligns sequences to var
 * names by Peak name. add_background_peaks requires the file's Peak column to match var names one
 * for one in order, then stores the other columns as an unsigned matrix in varm "bg_peaks".
 * add_peak_annotation checks an exact header, then expands each line's semicolon lists into one
 * row per gene under uns "atac"/"peak_annotation", keeping other entries of an existing "atac"
 * map. Malformed input throws std::runtime_error.
 */
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "Stages.h"
#include "omnibundle/Omnibundle.h"
#include "support/GzipLines.h"

namespace omnibundle::stages {

void add_peak_sequences(AnnData& peaks, const std::string& path) {
    support::table::ReadOptions options;
    options.label_column = false;
    const auto table = support::table::read_table(path, options);
    const auto* peak = table.find("Peak");
    const auto* seq = table.find("Peak_seq");
    if (!peak || !seq) throw std::runtime_error(path + " lacks the column Peak or Peak_seq");
    std::unordered_map<std::string, std::size_t> row_of;
    // emplace keeps the first row of a repeated Peak name, and later repeats are ignored.
    for (std::size_t i = 0; i < peak->size(); ++i) row_of.emplace(peak->text_of(i), i);
    TextColumn column;
    // The column follows var order. File rows naming no var peak are dropped.
    for (const std::string& name : peaks.var.index) {
        const auto found = row_of.find(name);
        const bool absent = found == row_of.end() || seq->missing[found->second];
        column.values.push_back(absent ? "" : seq->text_of(found->second));
        column.missing.push_back(absent);
    }
    // An empty missing vector stands for no missing values, the same form column_data produces.
    if (!column.has_missing()) column.missing.clear();
    peaks.var.set_column("peak_seq", std::move(column));
}

void add_background_peaks(AnnData& peaks, const std::string& path) {
    support::table::ReadOptions options;
    options.label_column = false;
    const auto table = support::table::read_table(path, options);
    const auto* peak = table.find("Peak");
    if (!peak) throw std::runtime_error(path + " lacks the column Peak");
    std::string difference;
    // A size mismatch is reported first. Otherwise the loop below stops at the first row whose
    // name differs from the var name at that position.
    if (peak->size() != peaks.n_vars())
        difference = std::to_string(peak->size()) + " peaks where the modality has " + std::to_string(peaks.n_vars());
    for (std::size_t i = 0; difference.empty() && i < peak->size(); ++i)
        if (peak->text_of(i) != peaks.var.index[i])
            difference = "row " + std::to_string(i) + " names " + peak->text_of(i) + " where the modality has " +
                         peaks.var.index[i];
    if (!difference.empty())
        throw std::runtime_error("Peak order in the ATAC background peaks csv file differs from adata.var_names (" +
                                 difference + ")");
    // Every column except Peak becomes a matrix column, in file order.
    std::vector<const support::table::TypedColumn*> columns;
    for (const auto& column : table.columns)
        if (column.name != "Peak") columns.push_back(&column);
    Dense dense;
    dense.rows = peak->size();
    dense.cols = columns.size();
    std::vector<std::uint32_t> values;
    // Values are pushed row by row, so entry (r, c) lands at index r * cols + c.
    for (std::size_t row = 0; row < dense.rows; ++row)
        for (const auto* column : columns) {
            // A Real or Text column fails on its first row, reported as line row + 2.
            if (column->kind != support::table::Kind::Int || column->ints[row] < 0 ||
                column->ints[row] > static_cast<std::int64_t>(UINT32_MAX))
                throw std::runtime_error(path + ":" + std::to_string(row + 2) + ": " + column->name + " value " +
                                         column->text_of(row) + " is not a whole number in 0..4294967295");
            values.push_back(static_cast<std::uint32_t>(column->ints[row]));
        }
    dense.values = std::move(values);
    peaks.set_varm("bg_peaks", std::move(dense));
}

void add_peak_annotation(AnnData& peaks, const std::string& path) {
    support::LineReader lines(path);
    std::string line;
    // The header must match exactly, including field order and tabs.
    if (!lines.next(line) || line != "peak\tgene\tdistance\tpeak_type")
        throw std::runtime_error(path + ":1: the header must read peak, gene, distance, peak_type (tab-separated)");
    // A peak without a nearby gene leaves gene, distance (and peak type) empty: missing values.
    TextColumn peak, gene, type;
    std::vector<std::int64_t> distance;
    std::vector<bool> no_distance;
    // Empty text counts as missing.
    const auto add_text = [](TextColumn& column, const std::string& text) {
        column.values.push_back(text);
        column.missing.push_back(text.empty());
    };
    // Always returns at least one part: "" gives one empty part, and "a;;b" gives three parts with
    // an empty middle.
    const auto split = [](const std::string& text, char separator) {
        std::vector<std::string> parts;
        std::size_t at = 0;
        while (true) {
            const std::size_t stop = text.find(separator, at);
            parts.push_back(text.substr(at, stop == std::string::npos ? std::string::npos : stop - at));
            if (stop == std::string::npos) return parts;
            at = stop + 1;
        }
    };
    while (lines.next(line)) {
        if (line.empty()) continue;
        const std::string where = path + ":" + std::to_string(lines.line_number());
        const auto fields = split(line, '\t');
        // A trailing tab makes a fifth field and throws.
        if (fields.size() != 4) throw std::runtime_error(where + ": expected 4 tab-separated fields");
        // Fields "A;B", "5;-3" and "x;y" give two rows that share the peak. Unequal list lengths
        // throw.
        const auto genes = split(fields[1], ';'), distances = split(fields[2], ';'), types = split(fields[3], ';');
        if (genes.size() != distances.size() || genes.size() != types.size())
            throw std::runtime_error(where + ": the gene, distance and peak_type lists differ in length");
        for (std::size_t i = 0; i < genes.size(); ++i) {
            // An empty distance is stored as 0 and flagged, and the flag later decides the column
            // type.
            no_distance.push_back(distances[i].empty());
            if (distances[i].empty()) {
                distance.push_back(0);
            } else {
                // Parses one value with the table reader's inference rules; anything not inferred
                // as Int throws.
                const auto column = support::table::infer_column("distance", {distances[i]}, false);
                if (column.kind != support::table::Kind::Int)
                    throw std::runtime_error(where + ": the distance " + distances[i] + " is not a whole number");
                distance.push_back(column.ints[0]);
            }
            add_text(peak, fields[0]);
            add_text(gene, genes[i]);
            add_text(type, types[i]);
        }
    }
    Frame frame;
    for (std::size_t i = 0; i < distance.size(); ++i) frame.index.push_back(std::to_string(i));
    for (TextColumn* column : {&peak, &gene, &type})
        if (!column->has_missing()) column->missing.clear();
    frame.set_column("peak", std::move(peak));
    frame.set_column("gene", std::move(gene));
    // Whole numbers while every distance is given; with a missing one, reals with NaN for it.
    if (std::find(no_distance.begin(), no_distance.end(), true) == no_distance.end()) {
        frame.set_column("distance", std::move(distance));
    } else {
        std::vector<double> reals(distance.begin(), distance.end());
        for (std::size_t i = 0; i < reals.size(); ++i)
            if (no_distance[i]) reals[i] = std::nan("");
        frame.set_column("distance", std::move(reals));
    }
    frame.set_column("peak_type", std::move(type));
    // A map already under "atac" is copied into a new map, so its other entries survive without
    // the shared map being modified. A non-map "atac" item is replaced.
    auto atac = std::make_shared<Uns>();
    if (const UnsItem* existing = peaks.uns.find("atac"))
        if (const auto* map = std::get_if<std::shared_ptr<Uns>>(existing)) *atac = **map;
    atac->set("peak_annotation", std::move(frame));
    peaks.uns.set("atac", atac);
}

}  // namespace omnibundle::stages

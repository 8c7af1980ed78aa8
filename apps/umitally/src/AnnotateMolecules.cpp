#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "BackgroundIo.h"
#include "Interruption.h"
#include "MoleculeOutputs.h"
#include "mendix_resolve/MendixResolve.h"
#include "plot/Render.h"
#include "support/Constants.h"
#include "support/Files.h"
#include "support/GzipLines.h"
#include "support/Names.h"
#include "support/PackageLogger.h"
#include "support/PyText.h"
#include "support/Utils.h"
#include "umitally/Umitally.h"

namespace umitally {

namespace {

using support::constants::UmiOptions;

// zlib's default level: level 9 takes several times as long on these repetitive lines, for files
// only a quarter smaller.
constexpr int kGzipLevel = 6;
constexpr std::uint64_t kProgressEvery = 10'000'000;
constexpr std::string_view kUnassignedGene = "*";
constexpr std::string_view kEpitagSuffix = "|pAbO";
// The cut-off of a bioproduct without depth correction.
const support::Value kNoCutoff{0};

// The four fields of a valid-read line: Cell_Label, Molecular_Label, Gene, AbUMI.
struct ValidRead {
    std::string_view cell, umi, gene, ab_umi;
};

ValidRead split_valid_read(std::string_view line, const std::string& path, std::size_t line_number) {
    std::string_view fields[4];
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        const std::size_t comma = line.find(',', start);
        if ((comma == std::string_view::npos) != (i == 3))
            throw std::runtime_error(path + " line " + std::to_string(line_number) +
                                     ": a valid read needs 4 comma-separated fields: '" + std::string(line) + "'");
        fields[i] = line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        start = comma + 1;
    }
    return {fields[0], fields[1], fields[2], fields[3]};
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The text that identifies a molecule within a cell.
void umi_key(const ValidRead& read, UmiOptions option, bool is_epitag, std::string& key) {
    switch (option) {
        case UmiOptions::bead_umi:
            key.assign(read.umi);
            return;
        case UmiOptions::ab_umi:
            key.assign(is_epitag && !read.ab_umi.empty() ? read.ab_umi : read.umi);
            return;
        case UmiOptions::combined_ab_bead_umi:
            key.assign(read.umi);
            key.append(read.ab_umi);
            return;
    }
}

UmiOptions checked_umi_option(int umi_option) {
    if (umi_option < 0 || umi_option > 2)
        throw std::invalid_argument("umi_option must be 0, 1 or 2, not " + std::to_string(umi_option));
    return static_cast<UmiOptions>(umi_option);
}

// Reads per UMI key of one cell group, keys in the order first met.
class UmiTally {
public:
    void add(const std::string& key) {
        if (!counts_.empty() && counts_.back().first == key) {
            ++counts_.back().second;
            return;
        }
        if (counts_.size() < kIndexFrom) {
            for (auto& entry : counts_)
                if (entry.first == key) return void(++entry.second);
        } else {
            if (index_.empty())
                for (std::size_t i = 0; i < counts_.size(); ++i) index_.emplace(counts_[i].first, i);
            auto [it, added] = index_.emplace(key, counts_.size());
            if (!added) return void(++counts_[it->second].second);
        }
        counts_.emplace_back(key, 1);
    }
    const mendix_resolve::UmiCounts& counts() const { return counts_; }
    void clear() {
        counts_.clear();
        index_.clear();
    }

private:
    static constexpr std::size_t kIndexFrom = 16;
    mendix_resolve::UmiCounts counts_;
    std::unordered_map<std::string, std::size_t> index_;
};

struct Molecule {
    std::uint32_t cell;  // index into the bioproduct's cells
    std::string umi;
    std::int64_t raw_read_count;
    std::int64_t mendix_read_count;
    std::string parent_umi;
};

// One pass over one valid-read table.
class MoleculeAnnotator {
public:
    MoleculeAnnotator(UmiOptions umi_option, bool wta_assay, bool sampletag_reads, const std::string& name,
                      const std::string& suffix, const OutputPaths& paths)
        : umi_option_(umi_option),
          wta_assay_(wta_assay),
          sampletag_reads_(sampletag_reads),
          name_(name),
          suffix_(suffix),
          molecule_table_(paths.molecule_table, kGzipLevel),
          corrected_(paths.corrected_molecules, kGzipLevel),
          cell_summary_(paths.cell_summary, kGzipLevel) {
        for (const BackgroundGzipWriter* file : {&molecule_table_, &corrected_, &cell_summary_})
            temporaries_.add(file->temp_path());
    }

    void add(const ValidRead& read) {
        if (!in_bioproduct_ || read.gene != biop_name_) {
            finish_bioproduct();
            start_bioproduct(read.gene);
        }
        if (skip_bioproduct_) return;
        if (!in_cell_ || read.cell != cell_name_) {
            finish_cell_group();
            start_cell_group(read.cell);
        }
        umi_key(read, umi_option_, is_epitag_, key_);
        tally_.add(key_);
    }

    // Completes the last bioproduct, its plots and the three gzip files, all still under their
    // temporary names.
    void finish() {
        finish_bioproduct();
        for (BackgroundGzipWriter* out : {&molecule_table_, &corrected_, &cell_summary_}) out->end();
        plots_.finish();
        molecule_table_.complete();
        corrected_.complete();
        cell_summary_.complete();
    }
    // Renames the three gzip files and the plots onto their final names, recording each in `published`.
    void publish(const OutputPaths& paths, support::PublishedTogether& published) {
        molecule_table_.commit();
        published.add(paths.molecule_table);
        corrected_.commit();
        published.add(paths.corrected_molecules);
        cell_summary_.commit();
        published.add(paths.cell_summary);
        plot_files_.commit();
    }

    const std::vector<std::pair<std::string, BioproductStats>>& stats() const { return biop_stats_; }
    std::int64_t bioproduct_count() const { return biop_count_; }
    std::int64_t total_molecules() const { return total_mol_; }
    std::int64_t molecules_corrected() const { return num_mols_corrected_; }

private:
    void start_bioproduct(std::string_view gene) {
        in_bioproduct_ = true;
        biop_name_.assign(gene);
        skip_bioproduct_ = gene == kUnassignedGene;
        in_cell_ = false;
        if (skip_bioproduct_) return;
        is_epitag_ = ends_with(gene, kEpitagSuffix);
        ++biop_count_;
        cells_.clear();
        cell_index_.clear();
        sievex_counts_.clear();
        summaries_.clear();
        molecules_.clear();
        auto [it, added] = stats_index_.emplace(biop_name_, biop_stats_.size());
        if (added)
            biop_stats_.emplace_back(biop_name_, BioproductStats{});
        else
            biop_stats_[it->second].second = BioproductStats{};
        current_stats_ = it->second;
        sievex_correct_ = wta_assay_ ? is_epitag_ : true;
        keep_molecules_ = sievex_applies(sampletag_reads_, sievex_correct_);
    }

    void start_cell_group(std::string_view cell) {
        in_cell_ = true;
        cell_name_.assign(cell);
        auto [it, added] = cell_index_.emplace(cell_name_, static_cast<std::uint32_t>(cells_.size()));
        if (added) {
            cells_.push_back(cell_name_);
            sievex_counts_.emplace_back();
            summaries_.emplace_back();
        }
        cell_ = it->second;
    }

    // Phase 1 of a cell group: its UMIs become molecules, corrected unless the table holds sample tags.
    void finish_cell_group() {
        if (!in_cell_) return;
        in_cell_ = false;
        if (sampletag_reads_) {
            for (const auto& [key, count] : tally_.counts()) add_molecule({cell_, key, count, count, {}});
        } else {
            for (auto& record : mendix_resolve::seq_error_correction(tally_.counts()))
                add_molecule({cell_, std::move(record.umi), record.raw_read_count, record.mendix_read_count,
                              std::move(record.parent_umi)});
        }
        tally_.clear();
    }

    // A molecule is kept for phase 2 when the bioproduct's cut-off is yet to be found. Otherwise the
    // cut-off is 0 whatever the molecules are, and the molecule is accounted at once, in the same
    // order and with the same result as in phase 2.
    void add_molecule(Molecule&& m) {
        if (keep_molecules_) {
            if (m.parent_umi.empty()) sievex_counts_[m.cell].push_back(m.mendix_read_count);
            molecules_.push_back(std::move(m));
        } else {
            account(m, kNoCutoff);
        }
    }

    void finish_bioproduct() {
        finish_cell_group();
        if (!in_bioproduct_ || skip_bioproduct_) return;
        in_bioproduct_ = false;
        noisefloor::ValidCounters counters;
        for (std::size_t c = 0; c < cells_.size(); ++c)
            if (!sievex_counts_[c].empty()) counters.emplace_back(cells_[c], std::move(sievex_counts_[c]));
        const support::Dict sievex_result =
            process_sievex(counters, sampletag_reads_, sievex_correct_, name_, suffix_, biop_name_, draw_);
        // Phase 2: the cut-off applied to every molecule kept, and the accounting.
        const support::Value& min_depth = sievex_result.at("minDepth");
        for (const Molecule& m : molecules_) account(m, min_depth);
        close_bioproduct(sievex_result);
    }

    // One molecule after the cut-off, in the statistics, its cell's summary and the corrected molecules.
    void account(const Molecule& m, const support::Value& min_depth) {
        BioproductStats& stats = biop_stats_[current_stats_].second;
        const std::int64_t sievex_read_count = sievex_adjust(min_depth, m.mendix_read_count);
        CellSummary& summary = summaries_[m.cell];
        stats.raw_reads += m.raw_read_count;
        summary.raw_reads += m.raw_read_count;
        stats.sievex_reads += sievex_read_count;
        summary.sievex_reads += sievex_read_count;
        ++stats.raw_molecules;
        ++summary.raw_molecules;
        if (m.mendix_read_count != 0) {
            ++stats.mendix_molecules;
            ++summary.mendix_molecules;
            if (m.mendix_read_count > 1) {
                stats.mendix_reads_non_singleton += m.mendix_read_count;
                ++stats.mendix_molecules_non_singleton;
                summary.mendix_reads_non_singleton += m.mendix_read_count;
            }
        }
        if (sievex_read_count != 0) {
            ++stats.sievex_molecules;
            ++summary.sievex_molecules;
        }
        if (!m.parent_umi.empty()) {
            ++num_mols_corrected_;
            corrected_.write_fields({cells_[m.cell], biop_name_, m.umi, m.parent_umi});
        }
    }

    // The summary lines and the statistics of the bioproduct, all its molecules accounted.
    void close_bioproduct(const support::Dict& sievex_result) {
        const support::Value& min_depth = sievex_result.at("minDepth");
        const std::string& status = sievex_result.at("status").as_text();
        BioproductStats& stats = biop_stats_[current_stats_].second;
        for (std::size_t c = 0; c < cells_.size(); ++c)
            cell_summary_.write_line(cell_summary_line(cells_[c], biop_name_, summaries_[c]));

        stats.raw_seq_depth = seq_depth(stats.raw_reads, stats.raw_molecules, "Bioproduct " + biop_name_);
        stats.mendix_seq_depth = seq_depth(stats.raw_reads, stats.mendix_molecules,
                                           "Bioproduct " + biop_name_ + " after the Mendix correction");
        stats.sievex_status = status;
        if (status == "not_applicable") {
            stats.sievex_applied = false;
        } else {
            stats.sievex_min_depth = min_depth;
            stats.sievex_seq_depth = seq_depth(stats.sievex_reads, stats.sievex_molecules,
                                               "Bioproduct " + biop_name_ + " after the Sievex cut-off");
        }
        total_mol_ += stats.raw_molecules;
    }

    const UmiOptions umi_option_;
    const bool wta_assay_;
    const bool sampletag_reads_;
    const std::string name_, suffix_;
    // The temporaries of the three files, removed by a stop signal too (they are renamed when published).
    interruption::PartialOutputs temporaries_;
    BackgroundGzipWriter molecule_table_, corrected_, cell_summary_;
    // The plots of accepted fits are drawn on a thread of their own, one after another, and published
    // with the other outputs.
    support::StagedFiles plot_files_;
    using Plot = std::pair<plot::Figure, std::string>;
    BackgroundConsumer<Plot> plots_{[this](Plot& p) { plot_files_.add(p.second, plot::png_image(p.first)); }, 2};
    const noisefloor::FigureSink draw_ = [this](plot::Figure figure, const std::string& path) {
        plots_.put({std::move(figure), path});
    };

    // The bioproduct in progress.
    bool in_bioproduct_ = false, skip_bioproduct_ = false, is_epitag_ = false, sievex_correct_ = false;
    std::string biop_name_;
    std::vector<std::string> cells_;  // first-seen order
    std::unordered_map<std::string, std::uint32_t> cell_index_;
    std::vector<std::vector<std::int64_t>> sievex_counts_;  // per cell: Mendix reads of its surviving molecules
    std::vector<CellSummary> summaries_;                    // per cell
    bool keep_molecules_ = false;                           // the cut-off is found once all are known
    std::vector<Molecule> molecules_;                       // those kept for phase 2
    std::size_t current_stats_ = 0;

    // The cell group in progress.
    bool in_cell_ = false;
    std::string cell_name_;
    std::uint32_t cell_ = 0;
    UmiTally tally_;
    std::string key_;

    // The whole table.
    std::vector<std::pair<std::string, BioproductStats>> biop_stats_;
    std::unordered_map<std::string, std::size_t> stats_index_;
    std::int64_t biop_count_ = 0, total_mol_ = 0, num_mols_corrected_ = 0;
};

// The Assay value (a text or a list of texts) in upper case; any other value unchanged.
support::Value upper_case(const support::Value& value) {
    const auto upper = [](std::string text) {
        for (char& c : text)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return text;
    };
    if (value.is_text()) return support::Value(upper(value.as_text()));
    if (!value.is_list()) return value;
    support::List items;
    for (const auto& item : value.as_list())
        items.push_back(item.is_text() ? support::Value(upper(item.as_text())) : item);
    return support::Value(std::move(items));
}

// "WTA" for an Assay that names it, "Targeted" for one that names that, in any letter case, as
// the other programs of the system read an assay; anything else is refused.
std::string known_assay(const support::Value& assay, const std::string& metadata_file) {
    const support::Value upper = upper_case(assay);
    if (support::utils::contains_text(upper, "WTA")) return "WTA";
    if (support::utils::contains_text(upper, "TARGETED")) return "Targeted";
    throw std::runtime_error(metadata_file + ": the Assay of the run metadata (" + support::py_repr(assay) +
                             ") is neither WTA nor Targeted, in any letter case");
}

// The plots an earlier run on this table may have drawn: those named for its name and suffix, but for the plots of
// another table of the working folder whose name and suffix lengthen these ("run1_3_0_A" is gene A of run1_3's part 0,
// not gene 0_A of run1's part 3), known by that table's bioproduct statistics.
std::vector<std::string> earlier_plots(const std::string& name, const std::string& suffix) {
    std::vector<std::string> plots = noisefloor::sievex_plots_present(name, suffix);
    const std::string own = name + "_" + suffix + "_";
    constexpr std::string_view kStats = "_bioproduct_stats.", kStatsEnd = ".json";
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        const std::string file = entry.path().filename().string();
        const std::size_t at = file.rfind(kStats);
        const std::size_t suffix_at = at + kStats.size();
        if (at == std::string::npos || !file.ends_with(kStatsEnd) || file.size() < suffix_at + kStatsEnd.size())
            continue;
        const std::string other = file.substr(0, at) + "_" +
                                  file.substr(suffix_at, file.size() - kStatsEnd.size() - suffix_at) + "_";
        if (other.size() <= own.size() || !other.starts_with(own)) continue;
        std::erase_if(plots, [&](const std::string& plot) {
            return std::filesystem::path(plot).filename().string().starts_with(other);
        });
    }
    return plots;
}

void annotate_molecules_pass(const std::string& valid_annot, int umi_option, const std::string& metadata_file,
                             const std::string& name, const std::string& suffix, bool sampletag_reads) {
    const UmiOptions option = checked_umi_option(umi_option);
    const support::Value metadata = support::utils::parse_metadata(metadata_file);
    if (!metadata.as_dict().contains("Assay"))
        throw std::runtime_error(metadata_file + ": the run metadata has no Assay");
    const std::string assay = known_assay(metadata.as_dict().at("Assay"), metadata_file);
    support::check_outside_name("table name", name);
    const OutputPaths paths = output_paths(name, suffix);

    BackgroundLineReader table(support::utils::quick_gzip_open(valid_annot));
    MoleculeAnnotator annotator(option, assay == support::constants::WTA, sampletag_reads, name, suffix, paths);
    std::string_view line;
    std::uint64_t reads = 0;
    while (table.next(line)) {
        if (line.empty()) continue;
        annotator.add(split_valid_read(line, valid_annot, table.line_number()));
        if (++reads % kProgressEvery == 0) support::log::info("    Read " + std::to_string(reads) + " valid reads");
    }
    annotator.finish();

    // Every output or none: all are complete under temporary names (a full disk shows there)
    // before the first is renamed, and a failure takes back what was renamed. The plots an earlier
    // run left for bioproducts this run does not draw go once this run is published.
    support::StagedFiles json_files;
    json_files.add(paths.bioproduct_stats, bioproduct_stats_json(annotator.stats()));
    json_files.add(paths.run_totals, run_totals_json(annotator.total_molecules(), annotator.molecules_corrected()));
    std::vector<std::string> plots_of_earlier_runs = earlier_plots(name, suffix);
    // A stop signal comes before the publishing or after it, never in between.
    interruption::runUninterrupted([&] {
        support::PublishedTogether published;
        published.may_write(std::move(plots_of_earlier_runs));
        json_files.commit();
        annotator.publish(paths, published);
        published.complete();
    });
    support::log::info("    Ran molecule correction on " + std::to_string(annotator.bioproduct_count()) +
                       " bioproducts");
}

}  // namespace

void annotate_molecules(const std::string& valid_annot, int umi_option, const std::string& metadata_file,
                        const std::string& name, const std::string& suffix, bool sampletag_reads) {
    support::utils::node_timer("annotate_molecules", annotate_molecules_pass)(valid_annot, umi_option, metadata_file,
                                                                              name, suffix, sampletag_reads);
}

}  // namespace umitally

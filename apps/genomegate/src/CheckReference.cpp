/*
 * Turns a run's reference options into the checked inputs and files that later steps read.
 * reference_options reads the options into a ReferenceOptions, and check_reference then checks the
 * assays, controls folder and FASTA inputs. It combines and deduplicates the FASTAs and adds the
 * sample-tag and VDJ control FASTAs. It then prepares either the reference archive (WTA or ATAC)
 * or a targeted panel with its own STAR index, and writes the gene lists. Every file written goes
 * through the one TemporaryFiles object, and publish is called only as the last step.
 */
#include <algorithm>
#include <array>
#include <filesystem>
#include <stdexcept>

#include "TemporaryFiles.h"
#include "TextHelpers.h"
#include "genomegate/Genomegate.h"
#include "support/Constants.h"
#include "support/Files.h"
#include "support/PackageLogger.h"
#include "support/PyText.h"
#include "support/Utils.h"

namespace genomegate {

namespace {

namespace call = support::constants::PutativeCellCall;
namespace fs = std::filesystem;

// The same reference folder name the archive preparation uses; a panel run builds it itself and
// refuses to start if it exists.
const std::string kTop = REFERENCE_ARCHIVE_TOP_LEVEL_DIR;

bool has(const std::vector<std::string>& list, std::string_view item) {
    // Exact, case-sensitive match: assay words only match here after known_assays has put them in
    // their canonical spelling.
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Shared by the per-file warning in check_reference and by dropped_note, so both give the same
// advice.
constexpr const char* kReadableFastas =
    "only uncompressed FASTA files whose names end in .fasta or .fa (in any letter case) are read; unpack a "
    "compressed one (gzip -d) first.";

// A FASTA input is taken when the text after the last "." of its path reads fasta or fa.
bool is_fasta_path(const std::string& path) {
    // The last dot of the whole path is used: "panel.FA" gives "fa" and is taken, "panel.fa.gz"
    // gives "gz" and is not, and "dir.fa/panel" gives "fa/panel" and is not.
    const auto dot = path.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string extension = text::lower(path.substr(dot + 1));
    return extension == "fasta" || extension == "fa";
}

// Keeps the input order and any repeats.
std::vector<std::string> fasta_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> selected;
    for (const auto& path : paths)
        if (is_fasta_path(path)) selected.push_back(path);
    return selected;
}

// Links and "." or ".." are resolved, so two spellings of one file compare equal even when the
// file does not exist yet.
bool same_file(const std::string& a, const std::string& b) {
    std::error_code ignored;
    return fs::weakly_canonical(a, ignored) == fs::weakly_canonical(b, ignored);
}

// The checked copies of the Epitag files land in the working folder under their base names: two
// of one name, or a copy onto another input, would lose records without a word. All are checked
// before the first copy is written.
std::vector<std::string> checked_epitag_files(const std::vector<std::string>& epitag_inputs,
                                              const std::vector<std::string>& other_inputs, TemporaryFiles& outputs) {
    const std::string folder = text::current_folder();
    std::vector<std::string> others = other_inputs;
    others.insert(others.end(), epitag_inputs.begin(), epitag_inputs.end());
    // This first loop only checks, so a clash found for a later input leaves no copy of an earlier
    // one written.
    for (std::size_t i = 0; i < epitag_inputs.size(); ++i) {
        const std::string& input = epitag_inputs[i];
        const std::string copy = text::join_path(folder, text::base_name(input));
        // Only earlier inputs are compared, so each pair is checked once; the same file listed
        // twice is allowed.
        for (std::size_t j = 0; j < i; ++j)
            if (text::base_name(epitag_inputs[j]) == text::base_name(input) && !same_file(epitag_inputs[j], input))
                throw std::invalid_argument("The Epitag reference files '" + epitag_inputs[j] + "' and '" + input +
                                            "' share the name " + text::base_name(input) +
                                            " and would overwrite each other's checked copy.");
        // others also holds the Epitag inputs, so a copy landing on another Epitag input is
        // refused, while a copy onto its own input is skipped by the first test.
        for (const auto& other : others)
            if (!same_file(other, input) && same_file(copy, other))
                throw std::invalid_argument("The checked copy of the Epitag reference file '" + input +
                                            "' would overwrite the reference file '" + other + "'.");
    }
    std::vector<std::string> copies;
    for (const auto& input : epitag_inputs) {
        // An input in the working folder is rewritten in place: it is the user's, and stays.
        const std::string copy = text::join_path(folder, text::base_name(input));
        // An input already in the working folder is not registered as written, so it is never
        // removed with the run's files.
        if (!same_file(copy, input)) outputs.add_written(copy);
        // What fasta_epitag_check returns stands in for the input from here on.
        copies.push_back(fasta_epitag_check(input));
    }
    return copies;
}

// Matched in any letter case; an unknown word gives no controls and no error, so a run goes on
// without VDJ control FASTAs.
std::vector<std::string> vdj_controls(const std::string& vdj_version) {
    const std::string v = text::lower(vdj_version);
    if (v == "human" || v == "hs") return {"vdj-human-tcr", "vdj-human-bcr"};
    if (v == "humantcr") return {"vdj-human-tcr"};
    if (v == "humanbcr") return {"vdj-human-bcr"};
    if (v == "mouse" || v == "mm") return {"vdj-mouse-tcr", "vdj-mouse-bcr"};
    if (v == "mousetcr") return {"vdj-mouse-tcr"};
    if (v == "mousebcr") return {"vdj-mouse-bcr"};
    return {};
}

// The files that were not read, for a message that says why no target was found.
std::string dropped_note(const std::vector<std::string>& dropped) {
    // Nothing is added when no file was dropped; with "a.gz" and "b.txt" dropped the list reads
    // 'a.gz', 'b.txt'.
    if (dropped.empty()) return "";
    std::string names;
    for (const auto& path : dropped) names += (names.empty() ? "'" : ", '") + path + "'";
    return " The reference file(s) " + names + " were not read: " + kReadableFastas;
}

void check_targets_for_cell_call(const ReferenceOptions& o, const std::optional<std::string>& deduplicated_fasta,
                                 const std::vector<std::string>& dropped) {
    // A WTA run is checked only for protein-only calling; otherwise a Targeted run is checked
    // unless calling is VDJ-only.
    if (has(o.assay, "WTA") && o.putative_cell_call == call::protein_only) {
        if (!valid_targets_for_cell_call(deduplicated_fasta, o.putative_cell_call))
            throw std::invalid_argument("No targets found for the protein-only cell calling method! Aborting..." +
                                        dropped_note(dropped));
    } else if (o.putative_cell_call != call::vdj_only && has(o.assay, "Targeted")) {
        if (!valid_targets_for_cell_call(deduplicated_fasta, o.putative_cell_call)) {
            // Only the mRNA-only and protein-only calls get a name in the message.
            const std::string mode = o.putative_cell_call == call::mrna_only      ? "mRNA-only"
                                     : o.putative_cell_call == call::protein_only ? "protein-only"
                                                                                  : "";
            throw std::invalid_argument("No targets found for the " + mode + " cell calling method! Aborting..." +
                                        dropped_note(dropped));
        }
    }
}

// The path of a control FASTA, its record names checked as the run's own FASTA files are.
std::string checked_control(const std::string& name, const std::string& folder) {
    std::string path = support::utils::get_control(name, folder);
    // Controls pass the same record-name check as the user's FASTA files before being used.
    check_reference_fasta(path);
    return path;
}

// Case-insensitive substring, so "phiX174" counts as PhiX.
bool is_phix(const std::string& id) { return text::upper(id).find("PHIX") != std::string::npos; }

std::set<std::string> prepare_targeted_panel(std::vector<std::string>& fastas, std::vector<std::string>& full_gene_list,
                                             const std::string& controls_folder, TemporaryFiles& outputs) {
    // PhiX is added only when no gene id names it yet; its record ids join the gene list, from
    // which write_gene_lists later leaves them out.
    if (std::none_of(full_gene_list.begin(), full_gene_list.end(), is_phix)) {
        const std::string phix = checked_control("phix", controls_folder);
        fastas.push_back(phix);
        const auto ids = support::utils::get_fasta_headers(phix);
        full_gene_list.insert(full_gene_list.end(), ids.begin(), ids.end());
    }
    // The panel's reference folder is built under a temporary name and published with the run's other files.
    if (fs::exists(fs::symlink_status(kTop)))
        throw std::runtime_error("cannot create " + kTop +
                                 ": it exists already; a panel run builds it anew, in a "
                                 "fresh working folder");
    // The folder is made under the path that outputs.add hands back, so it takes its real name
    // only when the run is published.
    const std::string top = outputs.add(kTop);
    fs::create_directory(top);
    const std::string star_index_dir = top + "/star_index";
    fs::create_directory(star_index_dir);
    const std::string combined_reference_fasta_fp = top + "/combined_panel.fa";
    const std::string combined_reference_gtf_fp = top + "/combined_panel.gtf";
    support::log::info("Combining reference FASTAs...");
    // Order matters: the GTF is built from the combined FASTA, and the STAR index needs both
    // files.
    combine_fastas(fastas, combined_reference_fasta_fp);
    support::log::info("Building GTF...");
    create_gtf(combined_reference_fasta_fp, combined_reference_gtf_fp);
    std::set<std::string> reference_seqnames =
        parse_gtf(combined_reference_gtf_fp, outputs.add("transcript_length.json"));
    support::log::info("Building STAR index...");
    prepare_STAR_index(combined_reference_fasta_fp, combined_reference_gtf_fp, star_index_dir);
    support::log::info("...done");
    return reference_seqnames;
}

std::string json_text_list(const std::vector<std::string>& texts) {
    // out.size() > 1 means an item already follows the "[", so ["a", "b"] is written with one
    // separator.
    std::string out = "[";
    for (const auto& t : texts) out += (out.size() > 1 ? ", " : "") + support::json_dumps(support::Value(t));
    return out + "]";
}

}  // namespace

ReferenceOptions reference_options(const support::Dict& options) {
    // An option set to None reads as an empty list or empty text.
    const auto texts = [&](const char* key) {
        const support::Value& value = options.at(key);
        return value.is_none() ? std::vector<std::string>{} : value.as_texts();
    };
    const auto text_of = [&](const char* key) {
        const support::Value& value = options.at(key);
        return value.is_none() ? std::string() : value.as_text();
    };
    ReferenceOptions o;
    o.putative_cell_call = static_cast<int>(options.at("putative_cell_call").as_int());
    o.targeted_reference = texts("targeted_reference");
    o.reference_archive = text_of("reference_archive");
    o.epitag_reference = texts("epitag_reference");
    o.supplemental_reference = texts("supplemental_reference");
    o.target_analysis = options.at("target_analysis").as_bool();
    o.assay = texts("assay");
    o.sample_tags_version = text_of("sample_tags_version");
    o.predefined_peaks = text_of("predefined_peaks");
    o.vdj_version = text_of("vdj_version");
    // controls_folder is the only key read only when present; otherwise the default in
    // ReferenceOptions stays.
    if (options.contains("controls_folder")) o.controls_folder = text_of("controls_folder");
    return o;
}

void write_gene_lists(const std::vector<std::string>& full_gene_list, const std::vector<std::string>& assay,
                      bool target_analysis, const std::string& full_gene_list_path,
                      const std::string& target_gene_path) {
    // Sorted and deduplicated, so both output files list genes in one stable order.
    std::vector<std::string> deduplicated(full_gene_list);
    std::sort(deduplicated.begin(), deduplicated.end());
    deduplicated.erase(std::unique(deduplicated.begin(), deduplicated.end()), deduplicated.end());
    std::vector<std::string> gene_list;
    // Targeted runs without target analysis also get a map from each record id to its gene name.
    if (has(assay, "Targeted") && !target_analysis) {
        std::string target_gene = "{";
        for (const auto& gene : deduplicated) {
            const std::string lower = text::lower(gene);
            // The id stays whole when it ends in pabo or stabo in any case, or in "VDJ" exactly;
            // otherwise the name is cut at the first '|', so "CD4|ENSG0001" gives "CD4".
            const bool whole =
                text::ends_with(lower, "pabo") || text::ends_with(lower, "stabo") || text::ends_with(gene, "VDJ");
            const std::string gene_name = whole ? gene : gene.substr(0, gene.find('|'));
            target_gene += (target_gene.size() > 1 ? ", " : "") + support::json_dumps(support::Value(gene)) + ": " +
                           support::json_dumps(support::Value(gene_name));
            // PhiX ids stay in the map but not in the gene list.
            if (!is_phix(gene)) gene_list.push_back(gene_name);
        }
        std::sort(gene_list.begin(), gene_list.end());
        gene_list.erase(std::unique(gene_list.begin(), gene_list.end()), gene_list.end());
        // target-gene.json gets content only in this branch.
        support::write_text_file(target_gene_path, target_gene + "}");
    } else {
        std::copy_if(deduplicated.begin(), deduplicated.end(), std::back_inserter(gene_list),
                     [](const std::string& id) { return !is_phix(id); });
    }
    support::write_text_file(full_gene_list_path, json_text_list(gene_list));
}

std::vector<std::string> known_assays(const std::vector<std::string>& words) {
    static constexpr std::array<std::string_view, 3> kKnown = {"WTA", "Targeted", "ATAC"};
    // An empty assay list is refused, not taken as no assay.
    if (words.empty())
        throw std::invalid_argument("No assay given (--assay): the known assays are WTA, Targeted, ATAC.");
    std::vector<std::string> assays;
    for (const auto& word : words) {
        const auto known = std::find_if(kKnown.begin(), kKnown.end(),
                                        [&](std::string_view name) { return text::lower(name) == text::lower(word); });
        if (known == kKnown.end())
            throw std::invalid_argument("Unknown assay " + support::py_repr_text(word) +
                                        " (--assay): the known assays are WTA, Targeted, ATAC, in any letter case.");
        // The canonical spelling is kept in the given order, repeats included: "wta" becomes
        // "WTA".
        assays.emplace_back(*known);
    }
    return assays;
}

void check_reference(const ReferenceOptions& given) {
    // Nothing of a run that fails or is stopped stays: its files are published at its end.
    TemporaryFiles outputs;
    outputs.may_write_every_file();
    ReferenceOptions o = given;
    // Every later assay test relies on this normalised list.
    o.assay = known_assays(given.assay);
    if (!o.controls_folder.empty() && !fs::is_directory(o.controls_folder))
        throw std::invalid_argument("The controls folder '" + o.controls_folder + "' (--controls-folder) is not a " +
                                    (fs::exists(o.controls_folder) ? "folder." : "folder that exists."));
    // The two reference kinds lead to different builds, so both at once is refused.
    if (!o.targeted_reference.empty() && !o.reference_archive.empty())
        throw std::invalid_argument(
            "A run should either have a targeted-panel FASTA or a Reference Files tarball, not both.");

    // Files that are not FASTA by name are left out with a warning rather than refused; empty
    // paths are skipped without one.
    const std::vector<std::string> targeted = fasta_paths(o.targeted_reference);
    const std::vector<std::string> supplemental = fasta_paths(o.supplemental_reference);
    const std::vector<std::string> epitag = fasta_paths(o.epitag_reference);
    std::vector<std::string> dropped;
    for (const auto* listed : {&o.targeted_reference, &o.epitag_reference, &o.supplemental_reference})
        for (const auto& path : *listed)
            if (!path.empty() && !is_fasta_path(path)) {
                dropped.push_back(path);
                support::log::warning("The reference file '" + path + "' is not read: " + kReadableFastas);
            }
    // Every record name must fit the annotation rows and gene lists that it will name.
    for (const auto* selected : {&targeted, &epitag, &supplemental})
        for (const auto& path : *selected) check_reference_fasta(path);
    // input_fastas runs targeted, then the Epitag copies, then supplemental; plain_inputs leaves
    // out Epitag because checked_epitag_files adds those itself.
    std::vector<std::string> input_fastas = targeted;
    std::vector<std::string> plain_inputs = targeted;
    plain_inputs.insert(plain_inputs.end(), supplemental.begin(), supplemental.end());
    for (auto& copy : checked_epitag_files(epitag, plain_inputs, outputs)) input_fastas.push_back(std::move(copy));
    input_fastas.insert(input_fastas.end(), supplemental.begin(), supplemental.end());

    std::vector<std::string> fastas;
    std::optional<std::string> deduplicated_fasta;
    if (!input_fastas.empty()) {
        std::vector<std::string> proper_fastas;
        for (const auto& path : input_fastas) {
            // An empty FASTA is only a warning unless every input is empty.
            if (fasta_is_empty_check(path))
                support::log::warning("The fasta file '" + text::base_name(path) +
                                      "' is empty or improperly formatted.");
            else
                proper_fastas.push_back(path);
        }
        if (proper_fastas.empty())
            throw std::invalid_argument(
                "Empty or improperly formatted fasta file(s) or no reference file(s) provided.");
        auto records = combine_fastas(proper_fastas);
        // From here the deduplicated combined file alone stands for all the input FASTAs.
        deduplicated_fasta = fasta_duplicate_check(records, outputs.add("combined_fastas.fasta"));
        fastas.push_back(*deduplicated_fasta);
    }

    // With no input FASTAs, deduplicated_fasta stays empty, and any failure message names the
    // dropped files.
    check_targets_for_cell_call(o, deduplicated_fasta, dropped);

    // "custom" sample tags, in any case, add no control FASTA.
    if (!o.sample_tags_version.empty() && text::lower(o.sample_tags_version) != "custom")
        fastas.push_back(checked_control(o.sample_tags_version, o.controls_folder));
    // VDJ controls are added for Targeted runs only.
    if (!o.vdj_version.empty() && has(o.assay, "Targeted"))
        for (const auto& name : vdj_controls(o.vdj_version)) fastas.push_back(checked_control(name, o.controls_folder));

    std::vector<std::string> full_gene_list;
    // Ids of every FASTA, controls included; repeats are removed in write_gene_lists.
    for (const auto& path : fastas)
        for (const auto& record : read_fasta(path)) full_gene_list.push_back(record.id);

    std::set<std::string> reference_seqnames;
    // WTA or ATAC uses the reference archive; any other run builds a panel reference from the
    // FASTAs.
    if (has(o.assay, "WTA") || has(o.assay, "ATAC")) {
        if (o.reference_archive.empty())
            throw std::invalid_argument(
                "A WTA or ATAC run needs a reference archive or an unpacked Halvard_Corvane_Reference_Files "
                "directory (--reference-archive).");
        // These paths are registered with the same outputs object that prepare_reference_archive
        // is given.
        outputs.add_made(kTop);
        outputs.add_made(GENOME_FASTA_INDEX_FOLDER);
        outputs.add_made(COMBINED_EXTRA_SEQ);
        const std::string gtf = prepare_reference_archive(o.reference_archive, o.assay, fastas, outputs);
        reference_seqnames = parse_gtf(gtf, outputs.add("transcript_length.json"));
    } else {
        reference_seqnames = prepare_targeted_panel(fastas, full_gene_list, o.controls_folder, outputs);
    }

    // Peaks are checked against the sequence names of the reference just prepared.
    if (!o.predefined_peaks.empty()) prepare_predefined_peaks(o.predefined_peaks, reference_seqnames, outputs);
    write_gene_lists(full_gene_list, o.assay, o.target_analysis, outputs.add("full-gene-list.json"),
                     outputs.add("target-gene.json"));
    outputs.publish();
}

}  // namespace genomegate

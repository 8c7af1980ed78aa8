/*
 * Merges per-library metrics into one section per library plus a "Combined_stats" section, then
 * derives a unified report from them. concat_read_quality_metrics reads each library's
 * read-quality JSON, and concat_alignment_metrics reads each library's tab-separated alignment
 * metrics. Each sums counts into the combined section and recomputes percentages from the summed
 * counts. create_unified_metrics_file takes both results. It looks up every section of the
 * read-quality result, including the combined one, by the same name in the alignment result. It
 * writes the "Sequencing_Quality", "Library_Quality" and "Alignment_Categories" groups as
 * four-space indented JSON.
 */
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "forgedriver/Forgedriver.h"
#include "support/PyText.h"

namespace forgedriver {

namespace {

using support::Value;

const char* const COMBINED = "Combined_stats";
const char* const READ_QUALITY = "Read Quality Metrics";

support::JsonDumpOptions indented() {
    support::JsonDumpOptions options;
    options.indent = 4;
    return options;
}

// A section read by name: the combined section counts an absent metric as 0, a library section must hold it.
Value metric(const Dict& section, const std::string& name, const std::string& section_name) {
    // The combined section starts empty, so the first library's value of a metric is added to 0. A
    // metric missing from a library section makes at throw instead.
    if (section_name == COMBINED && !section.contains(name)) return Value(0);
    return section.at(name);
}

Value add(const Value& a, const Value& b, const std::string& name) {
    if (!a.is_number() || !b.is_number()) throw std::invalid_argument("Metric " + name + " is not a number");
    // Whole numbers stay whole, e.g. 3 + 4 gives the integer 7, while 3 + 0.5 gives the real 3.5.
    if (a.is_int() && b.is_int()) return Value(a.as_int() + b.as_int());
    return Value(a.as_real() + b.as_real());
}

// n × 100 / d rounded to two decimals; a zero denominator is refused, naming the metric and its section.
double percentage(const Value& n, const Value& d, const std::string& name, const std::string& section) {
    if (d.as_real() == 0.0)
        throw std::domain_error("Cannot compute " + name + " of " + section + ": its denominator is 0");
    // An integer numerator is scaled in integer arithmetic before the division, e.g. n = 37, d =
    // 1200 gives 3700 / 1200 = 3.0833…, rounded to 3.08.
    const double numerator = n.is_int() ? static_cast<double>(n.as_int() * 100) : n.as_real() * 100.0;
    return support::py_round(numerator / d.as_real(), 2);
}

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(blanks);
    // An empty or all-blank text gives "", which both parsers then reject.
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

int64_t parse_count(const std::string& text, const std::string& file) {
    const std::string digits = trimmed(text);
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(digits.c_str(), &end, 10);
    // Rejects empty text, anything left after the digits (e.g. "4.2" stops at '.') and values
    // outside long long (errno ERANGE). Surrounding blanks were already trimmed, so " 42\n" gives
    // 42.
    if (digits.empty() || *end != '\0' || errno != 0)
        throw std::invalid_argument("Not a whole number in " + file + ": " + text);
    return value;
}

double parse_real(const std::string& text, const std::string& file) {
    const std::string number = trimmed(text);
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    // Trailing text is rejected, e.g. "3.5%" fails at '%', while "1e3" parses as 1000.
    if (number.empty() || *end != '\0') throw std::invalid_argument("Not a number in " + file + ": " + text);
    return value;
}

std::string replace_all(std::string text, const std::string& target, const std::string& replacement) {
    // The search resumes after the inserted text, so a replacement that contains the target is not
    // scanned again.
    for (size_t at = text.find(target); at != std::string::npos; at = text.find(target, at + replacement.size()))
        text.replace(at, target.size(), replacement);
    return text;
}

void recompute_q30(Dict& combined, const char* read) {
    const std::string r = read;
    // Summing per-library percentages gives no valid percentage, so the combined Q30 percentage is
    // recomputed from the summed counts. For example, 80 of 100 bases and 150 of 200 bases give
    // 230 × 100 / 300 = 76.67.
    const std::string q30 = "Total number of Q30 bases in filtered " + r + " reads";
    const std::string bases = "Total number of bases in filtered " + r + " reads";
    for (const std::string& name : {q30, bases})
        if (!combined.contains(name)) combined.set(name, 0);
    const std::string key = "Percentage of Q30 bases in filtered " + r + " reads";
    combined.set(key, percentage(combined.at(q30), combined.at(bases), key, COMBINED));
}

}  // namespace

std::string library_read_quality_file(const std::string& library_name) {
    return "ReadQualityMetrics_" + library_name + ".json";
}

std::string unpublished_name(const std::string& final_name) { return final_name + ".partial"; }

Dict concat_read_quality_metrics(const std::vector<std::string>& library_names, const std::string& metrics_file,
                                 bool unpublished) {
    Dict sections;
    // Each library gets an empty section up front; the loop below replaces it with the section
    // read from its file.
    for (const std::string& name : library_names) sections.set(name, Dict{});
    Dict combined;
    for (const std::string& name : library_names) {
        const std::string library_file =
            unpublished ? unpublished_name(library_read_quality_file(name)) : library_read_quality_file(name);
        Value document = support::json_load_file(library_file);
        Dict& file_sections = document.as_dict().at(READ_QUALITY).as_dict();
        // Each library file carries its own combined section. It must be present and is dropped
        // here; the combined section is rebuilt from the library sections.
        if (!file_sections.erase(COMBINED)) throw std::out_of_range(library_file + " has no " + COMBINED);
        const Value& section = file_sections.at(name);
        sections.set(name, section);
        // Every metric is summed, including the Q30 percentages, which recompute_q30 overwrites
        // afterwards.
        for (const auto& [metric_name, value] : section.as_dict())
            combined.set(metric_name, add(metric(combined, metric_name, COMBINED), value, metric_name));
    }
    recompute_q30(combined, "R1");
    recompute_q30(combined, "R2");
    sections.set(COMBINED, std::move(combined));
    Dict merged{{READ_QUALITY, std::move(sections)}};
    support::json_dump_file(merged, metrics_file, indented());
    return merged;
}

Dict concat_alignment_metrics(const std::vector<std::string>& library_names) {
    Dict merged;
    for (const std::string& name : library_names) merged.set(name, Dict{});
    Dict combined;
    for (const std::string& name : library_names) {
        const std::string file = name + ".alignment.metrics.txt";
        std::ifstream in(file);
        // Each line must hold exactly one tab, separating the metric name from its value.
        if (!in) throw std::runtime_error("Cannot read " + file);
        Dict section;
        std::string line;
        while (std::getline(in, line)) {
            const size_t tab = line.find('\t');
            if (tab == std::string::npos || line.find('\t', tab + 1) != std::string::npos)
                throw std::invalid_argument("Not a metric line in " + file + ": " + line);
            const std::string metric_name = line.substr(0, tab), value = line.substr(tab + 1);
            if (metric_name.starts_with("Pct_")) {
                section.set(metric_name, parse_real(value, file));
                // Summing percentages is meaningless, so the combined value starts as 0.0 and is
                // recomputed after the loop from summed counts.
                combined.set(metric_name, 0.0);
            } else {
                const std::string renamed =
                    replace_all(metric_name, "Reads_Nuclear_Fragments", "Total_Nuclear_Fragment_Reads");
                const int64_t count = parse_count(value, file);
                section.set(renamed, count);
                combined.set(renamed, add(metric(combined, renamed, COMBINED), Value(count), renamed));
            }
        }
        if (in.bad()) throw std::runtime_error("Cannot read " + file);
        merged.set(name, std::move(section));
    }
    // The summed cell-label read count is the denominator of every combined percentage, or 0 if no
    // file had it.
    const Value total = metric(combined, "Total_CellLabel_Reads", COMBINED);
    for (auto& [key, value] : combined) {
        if (!key.starts_with("Pct_")) continue;
        // The percentage name is mapped to its count name, e.g. "Pct_R1_Unmapped" becomes
        // "Reads_R1_Unmapped" and then "R1_Reads_Unmapped".
        std::string count_key = replace_all(key, "Pct_", "Reads_");
        count_key = replace_all(count_key, "Reads_R1", "R1_Reads");
        count_key = replace_all(count_key, "Reads_R2", "R2_Reads");
        count_key = replace_all(count_key, "Reads_Nuclear_Fragments", "Total_Nuclear_Fragment_Reads");
        if (!combined.contains(count_key))
            throw std::out_of_range("No count " + count_key + " for " + key + " in " + COMBINED);
        const bool per_mate = count_key.starts_with("R1") || count_key.starts_with("R2");
        // Per-mate counts are taken over both mates, e.g. total 1000 and R1_Reads_Unmapped 50 give
        // 50 × 100 / 2000 = 2.5. This requires the total to be an integer.
        const Value denominator = per_mate ? Value(2 * total.as_int()) : total;
        // The value is bound by reference, so the placeholder in the combined section is
        // overwritten in place.
        value = percentage(combined.at(count_key), denominator, key, COMBINED);
    }
    merged.set(COMBINED, std::move(combined));
    return merged;
}

void create_unified_metrics_file(const Dict& read_quality_metrics, const Dict& alignment_metrics,
                                 const std::string& metrics_file) {
    const Dict& all_reads = read_quality_metrics.at(READ_QUALITY).as_dict();
    Dict sequencing, library, categories;
    for (const auto& [name, section_value] : all_reads) {
        const Dict& r = section_value.as_dict();
        // Inside the combined section, a missing metric reads as 0; a library section must hold
        // every metric read here.
        auto read = [&](const char* key) { return metric(r, key, name); };
        const Value total = read("Total number of reads");
        // The reads removed by the three quality filters, taken over the total reads in the FASTQ
        // for the percentage below.
        const Value filtered_out = add(add(read("Short reads"), read("Low quality score per base reads"), name),
                                       read("High single nucleotide frequency reads"), name);
        Dict entry;
        entry.set("Total_Reads_in_FASTQ", total);
        entry.set("Reads_Too_Short", read("Short reads"));
        entry.set("Pct_Reads_Too_Short", percentage(read("Short reads"), total, "Pct_Reads_Too_Short", name));
        entry.set("Reads_Low_Base_Quality", read("Low quality score per base reads"));
        entry.set("Pct_Reads_Low_Base_Quality",
                  percentage(read("Low quality score per base reads"), total, "Pct_Reads_Low_Base_Quality", name));
        entry.set("Reads_High_SNF", read("High single nucleotide frequency reads"));
        entry.set("Pct_Reads_High_SNF",
                  percentage(read("High single nucleotide frequency reads"), total, "Pct_Reads_High_SNF", name));
        entry.set("Pct_Reads_Filtered_Out", percentage(filtered_out, total, "Pct_Reads_Filtered_Out", name));
        entry.set("Total_Filtered_Reads", read("Number of reads after quality filtering"));
        sequencing.set(name, std::move(entry));
    }
    for (const auto& [name, section_value] : all_reads) {
        const Dict& r = section_value.as_dict();
        const Dict& a = alignment_metrics.at(name).as_dict();
        auto aligned = [&](const char* key) { return metric(a, key, name); };
        // Reuses the filtered count just stored for this section as the denominator of every
        // library-quality percentage.
        const Value filtered = sequencing.at(name)["Total_Filtered_Reads"];
        Dict entry;
        entry.set("Total_Filtered_Reads", filtered);
        entry.set("Pct_Q30_Bases_in_Filtered_R1", metric(r, "Percentage of Q30 bases in filtered R1 reads", name));
        entry.set("Pct_Q30_Bases_in_Filtered_R2", metric(r, "Percentage of Q30 bases in filtered R2 reads", name));
        entry.set("Total_CellLabel_Reads", aligned("Total_CellLabel_Reads"));
        entry.set("Pct_CellLabel", percentage(aligned("Total_CellLabel_Reads"), filtered, "Pct_CellLabel", name));
        entry.set("Reads_CellLabel_Aligned_Confidently", aligned("Reads_Aligned_Confidently"));
        entry.set("Pct_CellLabel_Aligned_Confidently", percentage(aligned("Reads_Aligned_Confidently"), filtered,
                                                                  "Pct_CellLabel_Aligned_Confidently", name));
        entry.set("Total_Nuclear_Fragment_Reads", aligned("Total_Nuclear_Fragment_Reads"));
        entry.set("Pct_Useful_ATAC_Reads",
                  percentage(aligned("Total_Nuclear_Fragment_Reads"), filtered, "Pct_Useful_ATAC_Reads", name));
        library.set(name, std::move(entry));
    }
    for (const auto& [name, section_value] : alignment_metrics) {
        Dict entry;
        for (const auto& [key, value] : section_value.as_dict())
            entry.set(key.starts_with("Pct_") ? replace_all(key, "Reads_", "") : key, value);
        categories.set(name, std::move(entry));
    }
    const Dict unified{{"Sequencing_Quality", std::move(sequencing)},
                       {"Library_Quality", std::move(library)},
                       {"Alignment_Categories", std::move(categories)}};
    support::json_dump_file(unified, metrics_file, indented());
}

}  // namespace forgedriver

/*
 * Counts per-library read filtering and annotation outcomes in atomic counters, sums them across
 * libraries and renders them as a nested JSON document. blockLines picks which metric keys appear
 * for an assay and in what order. writeJSON formats one block from that list, and
 * writeReadQualityMetrics writes one block per library followed by a combined block built with
 * operator+=. outputProgress keeps a single file-wide count of passing reads at the last log line,
 * so progress lines are spaced by an interval; its reset call zeroes that count so a new library
 * compares against zero.
 */
#include "ReadQualityMetrics.h"

#include <clocale>
#include <cstring>
#include <utility>
#include <vector>

#include "NumberText.h"
#include "ProcessFlags.h"

namespace {

// Passing-read count at the last progress line, shared by every call of outputProgress whatever
// metrics object is passed.
std::atomic<unsigned long> readsCounter{0};

// Adds a snapshot of `from` to `to` with one atomic fetch_add; used to sum libraries into the
// combined block.
void addCounter(std::atomic<unsigned long>& to, const std::atomic<unsigned long>& from) { to.fetch_add(from.load()); }

// One key line of a block: the value is a counter or a two-decimal percentage.
struct MetricLine {
    const char* key;
    // Selects whether count or percent is printed; the unused one is left at 0.
    bool percentage;
    unsigned long count;
    double percent;
};

// Builds the ordered key list of one JSON block. ATAC blocks omit "Overlapping reads" and add
// three R1 base lines, while every assay keeps the R2 base and annotation lines. The at("R1") and
// at("R2") calls throw on a missing key, so both entries must exist in the maps, as the
// constructor ensures.
std::vector<MetricLine> blockLines(const ReadQualityMetrics& m, AssayType assay) {
    const unsigned long r1Bases = m.filteredBases.at("R1").load();
    const unsigned long r2Bases = m.filteredBases.at("R2").load();
    const unsigned long r1Q30 = m.filteredQ30Bases.at("R1").load();
    const unsigned long r2Q30 = m.filteredQ30Bases.at("R2").load();
    std::vector<MetricLine> lines = {{"Total number of reads", false, m.totalReads.load(), 0}};
    if (assay != AssayType::ATAC) {
        lines.push_back({"Overlapping reads", false, m.overlappingReads.load(), 0});
    }
    lines.push_back({"Short reads", false, m.shortReads.load(), 0});
    lines.push_back({"High single nucleotide frequency reads", false, m.highSnfReads.load(), 0});
    lines.push_back({"Low quality score per base reads", false, m.lowQualityReads.load(), 0});
    lines.push_back({"Number of reads after quality filtering", false, m.getQualFilteredReads(), 0});
    if (assay == AssayType::ATAC) {
        lines.push_back({"Total number of bases in filtered R1 reads", false, r1Bases, 0});
        lines.push_back({"Total number of Q30 bases in filtered R1 reads", false, r1Q30, 0});
        lines.push_back({"Percentage of Q30 bases in filtered R1 reads", true, 0, m.getPercQ30Bases("R1")});
    }
    lines.push_back({"Total number of bases in filtered R2 reads", false, r2Bases, 0});
    lines.push_back({"Total number of Q30 bases in filtered R2 reads", false, r2Q30, 0});
    lines.push_back({"Percentage of Q30 bases in filtered R2 reads", true, 0, m.getPercQ30Bases("R2")});
    lines.push_back({"Pass 1 annotations", false, m.pass1Annotations.load(), 0});
    lines.push_back({"Pass 2 annotations", false, m.pass2Annotations.load(), 0});
    lines.push_back({"Pass 3 annotations", false, m.pass3Annotations.load(), 0});
    lines.push_back({"Reads without CL annotation", false, m.readsWithoutCellLabel.load(), 0});
    lines.push_back({"Reads without UMI annotation", false, m.readsWithoutUmi.load(), 0});
    lines.push_back({"Number passing reads", false, m.passingReads.load(), 0});
    return lines;
}

}  // namespace

// Pre-creates the R1 and R2 entries at zero, since the getters and blockLines read them with at(),
// which throws on a missing key.
ReadQualityMetrics::ReadQualityMetrics() {
    for (const char* read : {"R1", "R2"}) {
        filteredBases[read].store(0);
        filteredQ30Bases[read].store(0);
    }
}

// Runs the default constructor first so the R1/R2 entries exist, then copies every counter through
// operator=, because the atomic members rule out the implicit copy.
ReadQualityMetrics::ReadQualityMetrics(const ReadQualityMetrics& other) : ReadQualityMetrics() { *this = other; }

// Entries of the base maps are matched by read name, and any read missing here is created at zero
// before adding. Every read in other.filteredBases must also have a filteredQ30Bases entry, or
// at() throws.
ReadQualityMetrics& ReadQualityMetrics::operator+=(const ReadQualityMetrics& other) {
    addCounter(totalReads, other.totalReads);
    addCounter(overlappingReads, other.overlappingReads);
    addCounter(shortReads, other.shortReads);
    addCounter(lowQualityReads, other.lowQualityReads);
    addCounter(highSnfReads, other.highSnfReads);
    addCounter(readsWithoutCellLabel, other.readsWithoutCellLabel);
    addCounter(readsWithoutUmi, other.readsWithoutUmi);
    addCounter(passingReads, other.passingReads);
    addCounter(pass1Annotations, other.pass1Annotations);
    addCounter(pass2Annotations, other.pass2Annotations);
    addCounter(pass3Annotations, other.pass3Annotations);
    for (const auto& [read, bases] : other.filteredBases) {
        addCounter(filteredBases[read], bases);
        addCounter(filteredQ30Bases[read], other.filteredQ30Bases.at(read));
    }
    return *this;
}

// Each counter is stored from a separate load of other's, so the result is not one consistent
// snapshot while other is being updated.
ReadQualityMetrics& ReadQualityMetrics::operator=(const ReadQualityMetrics& other) {
    if (this == &other) {
        return *this;
    }
    totalReads.store(other.totalReads.load());
    overlappingReads.store(other.overlappingReads.load());
    shortReads.store(other.shortReads.load());
    lowQualityReads.store(other.lowQualityReads.load());
    highSnfReads.store(other.highSnfReads.load());
    readsWithoutCellLabel.store(other.readsWithoutCellLabel.load());
    readsWithoutUmi.store(other.readsWithoutUmi.load());
    passingReads.store(other.passingReads.load());
    pass1Annotations.store(other.pass1Annotations.load());
    pass2Annotations.store(other.pass2Annotations.load());
    pass3Annotations.store(other.pass3Annotations.load());
    for (const auto& [read, bases] : other.filteredBases) {
        filteredBases[read].store(bases.load());
        filteredQ30Bases[read].store(other.filteredQ30Bases.at(read).load());
    }
    return *this;
}

// Percent of Q30 bases among the filtered bases of one read, or 0 when no bases were counted; e.g.
// 750 Q30 of 1000 bases gives 75.0.
double ReadQualityMetrics::getPercQ30Bases(const std::string& read) const {
    const unsigned long bases = filteredBases.at(read).load();
    if (bases == 0) {
        return 0.0;
    }
    return 100.0 * static_cast<double>(filteredQ30Bases.at(read).load()) / static_cast<double>(bases);
}

// Reads left after the three filters; e.g. 1000 total − (50 short + 30 low quality) − 20 high
// frequency = 900.
unsigned long ReadQualityMetrics::getQualFilteredReads() const {
    return totalReads.load() - (shortReads.load() + lowQualityReads.load()) - highSnfReads.load();
}

// Forces the "C" numeric locale so decimals use a point in the JSON, and that global setting stays
// in effect after the call. Builds the whole block in one string and returns fprintf's result,
// negative on failure. Key lines get depth + 1 tabs, and the last one has no comma.
int ReadQualityMetrics::writeJSON(FILE* out, AssayType assay, unsigned long depth, bool trailingComma) const {
    setlocale(LC_NUMERIC, "C");
    const std::string indent(depth, '\t');
    std::string text = indent + "{\n";
    const std::vector<MetricLine> lines = blockLines(*this, assay);
    for (size_t i = 0; i < lines.size(); ++i) {
        // Percentages print with two decimals and counts as plain integers.
        const std::string value = lines[i].percentage ? fixedText(lines[i].percent, 2) : std::to_string(lines[i].count);
        text += indent + "\t\"" + lines[i].key + "\": " + value + (i + 1 < lines.size() ? ",\n" : "\n");
    }
    text += indent + (trailingComma ? "},\n" : "}\n");
    return fprintf(out, "%s", text.c_str());
}

std::string jsonEscape(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            escaped += '\\';
            escaped += c;
        } else if (byte < 0x20) {
            char code[8];
            snprintf(code, sizeof(code), "\\u%04x", byte);
            escaped += code;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// Libraries are written in map order, sorted by name. Each block has a trailing comma because the
// "Combined_stats" block always follows, and the sum is built as the loop goes. Stops at the first
// failed write, leaving partial output. An empty map still yields a document holding only a zeroed
// Combined_stats.
bool writeReadQualityMetrics(FILE* out, AssayType assay, std::map<std::string, ReadQualityMetrics>& metrics) {
    auto failed = []() { return false; };  // errno holds the cause for the caller
    ReadQualityMetrics sum;
    if (fprintf(out, "{\n\t\"Read Quality Metrics\":\n\t{\n") < 0) {
        return failed();
    }
    for (const auto& [library, libraryMetrics] : metrics) {
        if (fprintf(out, "\t\t\"%s\":\n", jsonEscape(library).c_str()) < 0 ||
            libraryMetrics.writeJSON(out, assay, 2, true) < 0) {
            return failed();
        }
        sum += libraryMetrics;
    }
    if (fprintf(out, "\t\t\"Combined_stats\":\n") < 0 || sum.writeJSON(out, assay, 2, false) < 0 ||
        fprintf(out, "\t}\n}\n") < 0 || fflush(out) != 0) {
        return failed();
    }
    return true;
}

// Logs only when passing reads grew by at least interval since the last line, or when force is
// set; e.g. with interval 1000000, last 2000000 and passing 2500000, nothing is logged. The debug
// line gives each annotation pass as a share of the quality-filtered reads. The current passing
// count is then recorded.
void outputProgress(const ReadQualityMetrics& metrics, bool reset, bool force, unsigned long interval) {
    if (reset) {
        readsCounter.store(0);
        return;
    }
    const unsigned long passing = metrics.passingReads.load();
    if (passing - readsCounter.load() < interval && !force) {
        return;
    }
    gLogger.info(
        "    Processed %'lu total reads, wrote %'lu total quality filtered reads with cell label annotation for "
        "alignment",
        metrics.totalReads.load(), passing);
    const double filtered = static_cast<double>(metrics.getQualFilteredReads());
    gLogger.debug(
        "    Percentage total quality filtered reads annotated: %0.2f%% stage1, %0.2f%% stage2 and %0.2f%% stage3",
        100.0 * static_cast<double>(metrics.pass1Annotations.load()) / filtered,
        100.0 * static_cast<double>(metrics.pass2Annotations.load()) / filtered,
        100.0 * static_cast<double>(metrics.pass3Annotations.load()) / filtered);
    readsCounter.store(passing);
}

// Prints, per bead edition: Annotator construction time and memory on 8 threads, and the single-thread
// rates of passes 1, 2 and 3 on simulated reads (error-free reads for pass 1; the reads each pass receives
// from the one before for passes 2 and 3).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "Annotator.h"
#include "BeadReadSimulator.h"
#include "ReadNameAnnotation.h"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds on the steady clock since `since`, as a double.
double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The second field of /proc/self/statm is resident pages, which is multiplied by the page size. If
// the file cannot be read, both fields stay 0 and this returns 0.
double residentMegabytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// On Linux ru_maxrss is in kilobytes and is the peak for the whole process so far, which is why
// main runs each edition in a process of its own.
double peakMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Only R1's sequence and the read name are filled in; reportAccuracy later parses r2_name of these
// elements.
std::vector<ReadPairQueueElement> elementsOf(const std::vector<simulate::SimulatedRead>& reads) {
    std::vector<ReadPairQueueElement> elements(reads.size());
    for (size_t r = 0; r < reads.size(); ++r) {
        elements[r].r1_sequence = reads[r].r1;
        elements[r].r2_name = reads[r].name;
    }
    return elements;
}

// Runs one pass over the elements whose last code was 3 (all of them for pass 1); returns reads per second.
double runPass(const Annotator& annotator, std::vector<ReadPairQueueElement>& elements, std::vector<size_t>& codes,
               size_t pass, CellKeyStatistics& statistics, size_t& count) {
    // `count` covers only the reads handed to the annotator. In passes 2 and 3, reads whose
    // previous code is not 3 are skipped. The rate is 0 when no time was measured.
    count = 0;
    const auto start = Clock::now();
    for (size_t r = 0; r < elements.size(); ++r) {
        if (pass > 1 && codes[r] != 3) continue;
        codes[r] = annotator.getCellLabelAndUMI(elements[r], pass, statistics, false);
        ++count;
    }
    const double elapsed = seconds(start);
    return elapsed > 0 ? static_cast<double>(count) / elapsed : 0.0;
}

// Compares the calls with the truth: the share of correct pass-3 calls and the miscalls over all reads.
// `codes` hold each read's last code; a read still at 3 after pass 3 cannot occur.
void reportAccuracy(const std::string& edition, const std::vector<simulate::SimulatedRead>& reads,
                    const std::vector<ReadPairQueueElement>& elements, const std::vector<size_t>& codes) {
    // Only reads whose final code is 1 or 2 are counted. A '|' in the name marks a pass-3 call,
    // and the text after it is parsed. A read counts as a miscall when its name yields no
    // annotation or the wrong cell index.
    size_t miscalls = 0, pass3Calls = 0, pass3Correct = 0;
    for (size_t r = 0; r < reads.size(); ++r) {
        if (codes[r] != 1 && codes[r] != 2) continue;
        const std::string& name = elements[r].r2_name;
        const bool pass3 = name.find('|') != std::string::npos;
        const auto annotation = parseReadNameAnnotation(pass3 ? name.substr(name.find('|') + 1) : name);
        const bool correct = annotation && annotation->cellIndex == reads[r].cellIndex;
        miscalls += !correct;
        pass3Calls += pass3;
        pass3Correct += pass3 && correct;
    }
    std::printf("%-7s accuracy: pass-3 calls correct %zu of %zu (%.2f%%), miscalls %zu of %zu reads (%.3f%%)\n",
                edition.c_str(), pass3Correct, pass3Calls, 100.0 * static_cast<double>(pass3Correct) / pass3Calls,
                miscalls, reads.size(), 100.0 * static_cast<double>(miscalls) / reads.size());
}

void benchEdition(const std::string& edition) {
    // Resident size before construction, so the printed figure is the construction's increase.
    const double before = residentMegabytes();
    const auto start = Clock::now();
    Annotator annotator(edition, AssayType::WTA, "Forward", 8);
    const double construction = seconds(start);
    const double tables = static_cast<double>(annotator.getCellKeyHashTables().neighbourhoodMemoryBytes()) / 1048576.0;
    std::printf(
        "%-7s construction (8 threads): %.2f s, resident +%.0f MB, peak %.0f MB, neighbourhood tables %.0f MB\n",
        edition.c_str(), construction, residentMegabytes() - before, peakMegabytes(), tables);

    // 300 cells with 50 to 500 reads each and no errors; only pass 1 is timed on these.
    simulate::CohortOptions exact;
    exact.edition = edition;
    exact.cells = 300;
    exact.minReadsPerCell = 50;
    exact.maxReadsPerCell = 500;
    exact.substitutionRate = 0.0;
    exact.indelRate = 0.0;
    exact.seed = 1;
    auto elements = elementsOf(simulate::simulateCohort(exact));
    std::vector<size_t> codes(elements.size(), 0);
    CellKeyStatistics statistics = annotator.makeStatistics();
    size_t count = 0;
    const double pass1 = runPass(annotator, elements, codes, 1, statistics, count);
    std::printf("%-7s pass 1, error-free reads: %.0f reads/s (%zu reads)\n", edition.c_str(), pass1, count);

    // Copies the error-free settings and changes only the error rates and the seed.
    simulate::CohortOptions noisy = exact;
    noisy.substitutionRate = 0.01;
    noisy.indelRate = 0.002;
    noisy.seed = 2;
    const auto noisyReads = simulate::simulateCohort(noisy);
    elements = elementsOf(noisyReads);
    codes.assign(elements.size(), 0);
    statistics = annotator.makeStatistics();
    runPass(annotator, elements, codes, 1, statistics, count);
    // Pass 1 visits every read, so `count` is all the reads here. The annotator is updated from
    // the pass-1 statistics and filtered before pass 2, and the statistics are cleared so that
    // pass 2 counts only its own reads.
    statistics._n_valid_read_pairs = count;
    annotator.updateStatistics(statistics);
    annotator.filterInsertLinkerCombinations();
    statistics.clear();
    const double pass2 = runPass(annotator, elements, codes, 2, statistics, count);
    std::printf("%-7s pass 2, reads pass 1 left (1%% substitutions, 0.2%% indels): %.0f reads/s (%zu reads)\n",
                edition.c_str(), pass2, count);
    annotator.updateStatistics(statistics);
    const auto fitStart = Clock::now();
    // The fit is timed on its own, after the pass-2 statistics have been handed to the annotator.
    annotator.updateLogProbabilityTables(1);
    std::printf("%-7s error-rate model fit: %.2f s\n", edition.c_str(), seconds(fitStart));
    statistics.clear();
    // Runs on the reads still at code 3 after pass 2.
    const double pass3 = runPass(annotator, elements, codes, 3, statistics, count);
    std::printf("%-7s pass 3, reads pass 2 left: %.0f reads/s (%zu reads, %lu called)\n", edition.c_str(), pass3, count,
                static_cast<unsigned long>(statistics._n_called));
    reportAccuracy(edition, noisyReads, elements, codes);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> editions;
    for (int a = 1; a < argc; ++a) editions.push_back(argv[a]);
    // With no arguments, the three default editions are run in this order.
    if (editions.empty()) editions = {"V1", "Nova", "NovaV2"};
    for (const std::string& edition : editions) {
        // Each edition in a process of its own, so that the peak memory is that edition's.
        std::fflush(stdout);
        // stdout was flushed just above so that the child does not inherit and print again the
        // parent's buffered text.
        const pid_t child = fork();
        if (child < 0) return 1;
        if (child == 0) {
            try {
                benchEdition(edition);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "%s: %s\n", edition.c_str(), error.what());
                // _exit keeps the child from returning into the parent's loop. It does not flush
                // stdio, hence the explicit flush before the normal exit.
                _exit(1);
            }
            std::fflush(stdout);
            _exit(0);
        }
        int status = 0;
        // A failed or signalled child ends the run with 1, and the remaining editions are skipped.
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    }
    return 0;
}

/*
 * Computes sequencing saturation by subsampling. For one library type and fraction, a
 * SaturationScan reads the valid-read files line by line and keeps each eligible read by a seeded
 * random draw. It follows runs of lines sharing gene and cell, maps each UMI to its corrected code
 * through CorrectedMolsTable, and counts reads per molecule in a GroupCounter emptied at every run
 * change. computeAllDepthgauge runs one scan per fraction and type as asynchronous tasks, at most
 * taskLimit at once, sharing a stop flag and a FailureSlot, and the table is written through a
 * temporary file renamed over the target.
 */
#include "Depthgauge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "DnaCode.h"
#include "GroupCounter.h"
#include "LineReader.h"

Logger gLoggerDepthgauge("depthgauge:", "", Logger::INFO, Logger::CUSTOM, LOGGER_TIME_FORMAT);

namespace {

constexpr std::string_view EPITAG_SUFFIX = "|pAbO";
constexpr double LARGEST_BELOW_ONE = 0.9999999999999999;

// Raised inside a task that was told to stop because another task failed.
struct TaskStopped : std::runtime_error {
    TaskStopped() : std::runtime_error("stopped after another saturation task failed") {}
};

bool isEpitagGene(std::string_view gene) {
    return gene.size() >= EPITAG_SUFFIX.size() && gene.ends_with(EPITAG_SUFFIX);
}

uint64_t roundHalfAway(double value) { return static_cast<uint64_t>(std::round(value)); }

// Takes the values by copy, so sorting leaves the scan's counts untouched; an even count averages
// the middle two and rounds half away, so {1, 2} gives 1.5, rounded to 2.
uint64_t median(std::vector<uint32_t> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    if (n % 2 == 1) return values[n / 2];
    return roundHalfAway((static_cast<double>(values[n / 2 - 1]) + values[n / 2]) * 0.5);
}

// The scan of the valid reads for one library type and one fraction.
class SaturationScan {
public:
    SaturationScan(const CorrectedMolsTable& table, double fraction, const std::string& libraryType,
                   const PutativeCells& putativeCells, uint64_t seed, const std::atomic<bool>* stop)
        : _table(table),
          _putativeCells(putativeCells),
          _stop(stop),
          _isEpitagType(libraryType == "Epitag"),
          _generator(seed),
          _fraction(fraction) {
        if (!_isEpitagType) _bioproductsPerCell.assign(putativeCells.size(), 0);
        resetGroup();
    }

    void scanFile(const std::string& path) {
        forEachLine(path, [this](std::string_view line) { onLine(line); });
        resetGroup();
    }

    DepthgaugeResult result(const std::string& libraryType) const {
        const uint64_t cells = _putativeCells.size();
        DepthgaugeResult result;
        result.biopType = libraryType;
        result.dsFrac = _fraction;
        // Saturation is the share of kept reads whose molecule was kept at least twice: molecules
        // with 1 and 3 kept reads give 3 duplicate reads of 4, so 75%.
        result.saturationPct = _keptReads == 0 ? 0.0 : static_cast<double>(_duplicateReads) * 100.0 / _keptReads;
        // Both means divide by the number of putative cells; this one truncates while the putative
        // one rounds, so 7 reads over 2 cells would give 3 here but 4 in the rounded mean.
        result.meanReadsPerCell = cells == 0 ? 0 : _keptReads / cells;
        result.meanReadsPerCellPutative =
            cells == 0 ? 0 : roundHalfAway(static_cast<double>(_putativeReads) / static_cast<double>(cells));
        result.medianBioproductsPerCell = median(_bioproductsPerCell);
        return result;
    }

private:
    // The state of the empty gene and cell fields, which the first line of a file is compared with:
    // the cached gene number and cell number must belong to them, not to the file before.
    void resetGroup() {
        _currentGene.clear();
        _currentGeneId = geneIdOf(_currentGene);
        _currentCell.clear();
        _currentCellNumber = 0;
        _moleculeReads.clear();
        _groupCounted = false;
        _isPutative = false;
    }

    // Uniform value in [0, 1) from the next 64-bit output of the generator.
    double draw() {
        // Converting an output close to 2^64 to double can round it up to 2^64 itself, making the
        // product exactly 1.0; the clamp keeps the value below 1, so a fraction of 1.0 still keeps
        // every read.
        double value = static_cast<double>(_generator()) * 0x1.0p-64;
        if (value >= 1.0) value = LARGEST_BELOW_ONE;
        return value * (1.0 - 0.0) + 0.0;
    }

    void checkStop() {
        // The shared flag is read only when the counter's low 16 bits wrap to zero, once every
        // 65536 eligible lines.
        if (_stop && (++_linesSinceCheck & 0xFFFF) == 0 && _stop->load(std::memory_order_relaxed)) throw TaskStopped();
    }

    void onLine(std::string_view line) {
        std::array<size_t, 3> commas;
        if (line.empty()) return;
        requireFourFields(line, commas);
        const auto [first, second, third] = commas;
        const std::string_view gene = line.substr(second + 1, third - second - 1);
        if (gene == "*" || isEpitagGene(gene) != _isEpitagType) return;
        checkStop();
        // Draws are made only for eligible lines, after the stop check, so with one seed every
        // scan of a type draws the same sequence for the same lines. A read kept at 0.1 is then
        // also kept at 0.2 and above.
        if (draw() >= _fraction) return;
        followGroup(gene, line.substr(0, first));
        // _isPutative is set only in takeCell past the Epitag return, so Epitag scans count no
        // putative reads or genes and report 0 for both.
        if (_isPutative) {
            if (!_groupCounted) {
                // Counted once per run of lines with one gene and cell; with lines sorted by gene
                // then cell, this is the number of genes with a kept read in each putative cell.
                ++_bioproductsPerCell[_putativeSlot];
                _groupCounted = true;
            }
            ++_putativeReads;
        }
        const std::string_view umi =
            _isEpitagType ? line.substr(third + 1) : line.substr(first + 1, second - first - 1);
        countRead(moleculeCode(umi));
    }

    void followGroup(std::string_view gene, std::string_view cell) {
        // A group holds together only while its lines are consecutive, as the sort by gene then
        // cell makes them. When only the gene changes, the cell number and putative state carry
        // over.
        if (gene != _currentGene) {
            _groupCounted = false;
            _currentGene.assign(gene);
            _currentGeneId = geneIdOf(gene);
            if (cell != _currentCell) takeCell(cell);
            _moleculeReads.clear();
        } else if (cell != _currentCell) {
            _groupCounted = false;
            takeCell(cell);
            _moleculeReads.clear();
        }
    }

    std::optional<uint32_t> geneIdOf(std::string_view gene) const {
        const auto found = _table.geneIds.find(gene);
        return found == _table.geneIds.end() ? std::nullopt : std::optional<uint32_t>(found->second);
    }

    void takeCell(std::string_view cell) {
        _currentCell.assign(cell);
        _currentCellNumber = cellNumber(cell);
        if (_isEpitagType) return;
        const auto found = _putativeCells.find(cell);
        _isPutative = found != _putativeCells.end();
        if (_isPutative) _putativeSlot = found->second;
    }

    uint64_t moleculeCode(std::string_view umi) const {
        const uint64_t code = encodeDNAStr(umi);
        // A gene missing from the corrected table, or a molecule missing from it, keeps its
        // uncorrected code.
        if (!_currentGeneId) return code;
        const auto corrected = _table.molecules.find(MoleculeKey{_currentCellNumber, *_currentGeneId, code});
        return corrected == _table.molecules.end() ? code : corrected->second;
    }

    void countRead(uint64_t code) {
        const uint64_t reads = _moleculeReads.increment(code);
        // The second read of a molecule makes both it and the first read duplicates, and each
        // later read adds one, so a molecule with n > 1 kept reads adds n in total.
        if (reads == 2) {
            _duplicateReads += 2;
        } else if (reads > 2) {
            _duplicateReads += 1;
        }
        ++_keptReads;
    }

    const CorrectedMolsTable& _table;
    const PutativeCells& _putativeCells;
    const std::atomic<bool>* _stop;
    const bool _isEpitagType;
    std::mt19937_64 _generator;
    const double _fraction;
    std::string _currentGene;
    std::string _currentCell;
    std::optional<uint32_t> _currentGeneId;
    uint64_t _currentCellNumber = 0;
    bool _groupCounted = false;
    bool _isPutative = false;
    uint32_t _putativeSlot = 0;
    GroupCounter _moleculeReads{1024};
    std::vector<uint32_t> _bioproductsPerCell;
    uint64_t _putativeReads = 0;
    uint64_t _keptReads = 0;
    uint64_t _duplicateReads = 0;
    uint64_t _linesSinceCheck = 0;
};

// The first real failure among the tasks (a stopped task is not one).
class FailureSlot {
public:
    void record(std::exception_ptr failure) {
        std::lock_guard lock(_mutex);
        if (!_failure) _failure = std::move(failure);
    }
    std::exception_ptr get() {
        std::lock_guard lock(_mutex);
        return _failure;
    }

private:
    std::mutex _mutex;
    std::exception_ptr _failure;
};

}  // namespace

DepthgaugeResult computeDepthgauge(const std::vector<std::string>& validReadsFiles, const CorrectedMolsTable& table,
                                   double fraction, const std::string& libraryType, const PutativeCells& putativeCells,
                                   uint64_t seed, const std::atomic<bool>* stop) {
    gLoggerDepthgauge.info("Computing Sequencing Saturation for: DS=%.2f and %s", fraction, libraryType.c_str());
    SaturationScan scan(table, fraction, libraryType, putativeCells, seed, stop);
    for (const std::string& path : validReadsFiles) scan.scanFile(path);
    gLoggerDepthgauge.info("Done computing Sequencing Saturation for: DS=%.2f and %s", fraction, libraryType.c_str());
    return scan.result(libraryType);
}

uint64_t taskLimit(uint64_t threads) {
    if (threads > 0) return threads;
    return std::max<uint64_t>(1, std::thread::hardware_concurrency());
}

void collectOneResult(std::list<std::future<DepthgaugeResult>>& inFlight, std::vector<DepthgaugeResult>& results) {
    while (!inFlight.empty()) {
        for (auto task = inFlight.begin(); task != inFlight.end(); ++task) {
            // Polls each future with a zero wait and takes the first one ready; when none is
            // ready, the sweep repeats after a millisecond.
            if (task->wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
            std::future<DepthgaugeResult> finished = std::move(*task);
            // The future leaves the list before get(), so when get() raises the task's failure,
            // the caller's cleanup does not wait on it again.
            inFlight.erase(task);
            results.push_back(finished.get());
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<DepthgaugeResult> computeAllDepthgauge(const std::vector<std::string>& validReadsFiles,
                                                   const CorrectedMolsTable& table, const PutativeCells& putativeCells,
                                                   const std::vector<std::string>& libraryTypes, uint64_t seed,
                                                   uint64_t threads, std::vector<double> fractions) {
    const uint64_t limit = taskLimit(threads);
    std::vector<DepthgaugeResult> results;
    std::list<std::future<DepthgaugeResult>> inFlight;
    std::atomic<bool> stop{false};
    FailureSlot failure;
    try {
        // Fractions are started from the end of the list, so with DEPTHGAUGE_FRACTIONS the 0.9
        // scans start first; the final sort restores the order.
        for (auto fraction = fractions.rbegin(); fraction != fractions.rend(); ++fraction)
            for (const std::string& libraryType : libraryTypes) {
                if (inFlight.size() >= limit) collectOneResult(inFlight, results);
                // fraction and libraryType are copied because the loop moves on; everything else
                // is taken by reference, so no task may outlive this call.
                inFlight.push_back(std::async(std::launch::async, [&, fraction = *fraction, libraryType] {
                    try {
                        return computeDepthgauge(validReadsFiles, table, fraction, libraryType, putativeCells, seed,
                                                 &stop);
                    } catch (const TaskStopped&) {
                        // A stopped task is rethrown without being recorded, so the slot keeps the
                        // failure that caused the stop.
                        throw;
                    } catch (...) {
                        failure.record(std::current_exception());
                        stop = true;
                        throw;
                    }
                }));
            }
        while (!inFlight.empty()) collectOneResult(inFlight, results);
    } catch (...) {
        stop = true;
        // Waits for every remaining task before leaving, since they read the stop flag, the
        // failure slot and the inputs held by reference.
        for (auto& task : inFlight) task.wait();
        // The recorded failure is raised in preference to whatever reached this block, such as a
        // TaskStopped.
        if (const std::exception_ptr first = failure.get()) std::rethrow_exception(first);
        throw;
    }
    std::sort(results.begin(), results.end(), [](const DepthgaugeResult& a, const DepthgaugeResult& b) {
        return a.biopType != b.biopType ? a.biopType < b.biopType : a.dsFrac < b.dsFrac;
    });
    return results;
}

std::string formatResultTsv(const std::vector<DepthgaugeResult>& results) {
    std::string text =
        "biop_type\tds_frac\tmean_reads_per_cell\tmean_reads_per_cell_putative\tsequencing_saturation\t"
        "median_bioproducts_per_cell\n";
    char numbers[256];
    for (const DepthgaugeResult& result : results) {
        snprintf(numbers, sizeof(numbers), "\t%.1f\t%lu\t%lu\t%.4f\t%lu\n", result.dsFrac, result.meanReadsPerCell,
                 result.meanReadsPerCellPutative, result.saturationPct, result.medianBioproductsPerCell);
        text += result.biopType + numbers;
    }
    return text;
}

bool writeResultTsv(const std::string& path, const std::vector<DepthgaugeResult>& results) {
    gLoggerDepthgauge.info("Writing results to file");
    const std::string text = formatResultTsv(results);
    std::string temporary = path + ".XXXXXX";
    const int descriptor = mkostemp(temporary.data(), O_CLOEXEC);
    if (descriptor < 0) {
        gLoggerDepthgauge.error("Cannot open output file: %s for writing", path.c_str());
        return false;
    }
    // umask can only be read by setting it, so it is set to 0 and restored at once; the file then
    // gets the permissions an ordinary create would give.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(descriptor, 0666 & ~mask);
    FILE* out = fdopen(descriptor, "w");
    bool written = out && fwrite(text.data(), 1, text.size(), out) == text.size();
    if (out) {
        written = fclose(out) == 0 && written;
    } else {
        close(descriptor);
    }
    // The rename replaces the target in one step, so a reader sees either the old table or the
    // whole new one; on any failure the temporary file is removed.
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        gLoggerDepthgauge.error("Cannot open output file: %s for writing", path.c_str());
        return false;
    }
    return true;
}

/*
 * Drives an annotator through the three passes as the pipeline does, over simulated reads, and
 * records for each read which pass decided it and the code that pass returned. The reads become
 * queue elements once. Each later pass only revisits reads the previous pass returned with code 3.
 * Between passes the annotator filters its insert/linker combinations after pass 1 and fits its
 * log-probability tables after pass 2. For called reads, the cell index and UMI are then parsed
 * back from the annotated R2 names.
 */
#pragma once

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Annotator.h"
#include "BeadReadSimulator.h"
#include "ReadNameAnnotation.h"

namespace cellkey_test {

// What became of one read: the pass that decided it, its code, and the call read back from the name.
struct ReadOutcome {
    // Pass 0 means no pass has looked at the read yet; afterwards it holds the last pass that saw
    // the read.
    size_t pass = 0;
    size_t code = 0;
    uint64_t cellIndex = 0;
    std::string umi;

    // The defaulted equality lets whole outcome maps from runs with different thread counts be
    // compared.
    bool operator==(const ReadOutcome&) const = default;
};

// Runs the three passes over simulated reads in the order the pipeline uses them, with `threads` annotation
// threads each owning its statistics; returns the outcome per read name.
inline std::map<std::string, ReadOutcome> runPasses(Annotator& annotator,
                                                    const std::vector<simulate::SimulatedRead>& reads, size_t threads,
                                                    unsigned seed) {
    // Each R2 name gets the read name plus a mate comment, the form that is later parsed back into
    // a call.
    std::vector<ReadPairQueueElement> elements(reads.size());
    for (size_t r = 0; r < reads.size(); ++r) {
        elements[r].r1_sequence = reads[r].r1;
        elements[r].r1_quality = reads[r].r1Quality;
        elements[r].r2_name = reads[r].name + " 2:N:0:1";
        elements[r].r2_sequence = reads[r].r2;
        elements[r].index_sequence = reads[r].index;
    }
    std::vector<ReadOutcome> outcomes(reads.size());
    // Worker t takes reads t, t + threads, t + 2·threads and so on. With two threads, worker 0
    // takes 0, 2, 4 and worker 1 takes 1, 3, 5, so no two workers write the same element or
    // outcome.
    auto runPass = [&](size_t pass, bool merge) {
        std::vector<std::thread> workers;
        for (size_t t = 0; t < threads; ++t) {
            workers.emplace_back([&, t]() {
                // Each worker fills its own statistics object and merges it only after its share
                // is done.
                CellKeyStatistics statistics = annotator.makeStatistics();
                for (size_t r = t; r < elements.size(); r += threads) {
                    // In pass 1 every read has pass 0 and enters. In pass n > 1 a read enters only
                    // if pass n − 1 saw it and returned 3, so reads decided earlier keep their
                    // pass and code.
                    if (outcomes[r].pass != pass - 1 || (pass > 1 && outcomes[r].code != 3)) continue;
                    // Valid read pairs are counted only in pass 1, so each read is counted once
                    // however many passes it goes through.
                    if (pass == 1) ++statistics._n_valid_read_pairs;
                    outcomes[r].pass = pass;
                    outcomes[r].code = annotator.getCellLabelAndUMI(elements[r], pass, statistics, false);
                }
                // Pass 3 runs with merge off, so its statistics are dropped and cannot change the
                // tables fitted from passes 1 and 2.
                if (merge) annotator.updateStatistics(statistics);
            });
        }
        for (auto& worker : workers) worker.join();
    };
    runPass(1, true);
    annotator.filterInsertLinkerCombinations();
    runPass(2, true);
    annotator.updateLogProbabilityTables(seed);
    for (auto& element : elements) element.index_quality.clear();
    runPass(3, false);
    std::map<std::string, ReadOutcome> result;
    for (size_t r = 0; r < reads.size(); ++r) {
        ReadOutcome& outcome = outcomes[r];
        if (outcome.code == 1 || outcome.code == 2) {
            std::string name = elements[r].r2_name;
            // Pass-3 names carry a prefix up to the first '|' that is cut before parsing. With no
            // '|', find gives npos, npos + 1 wraps to 0, and nothing is erased.
            if (outcome.pass == 3) name.erase(0, name.find('|') + 1);
            const auto annotation = parseReadNameAnnotation(name);
            // When the name does not parse, the outcome keeps cell index 0 and an empty UMI.
            if (annotation) {
                outcome.cellIndex = annotation->cellIndex;
                outcome.umi = annotation->umi;
            }
        }
        result[reads[r].name] = outcome;
    }
    return result;
}

}  // namespace cellkey_test

/*
 * Builds the lookup tables used to call the three parts of a cell label from a read. The
 * constructor first derives, per insert and linker combination, the read windows, distance
 * thresholds and expected texts of each part, then fills per-part dictionaries that map an exact
 * read window, or a window with one substitution, deletion or insertion, to the 1-based labels
 * that explain it. Part 1 tables are kept per insert, because the insert is part of its expected
 * text; part 2 and part 3 tables are kept only per linker combination, and their windows are
 * shifted by the insert length. The neighbourhood tables are built on a background thread started
 * at most once by prepareNeighbourhoodTables. Every accessor that reads them first calls
 * _await_neighbourhood_tables, which joins that thread once and rethrows its failure.
 */
#include "CellKeyHashTables.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

// Function-local static, so it is built on first use; at() throws std::out_of_range for a type
// value that is not in the map.
const std::map<CellKeyHashTables::CellKeyType, std::string>& cellKeyTypeNames() {
    static const std::map<CellKeyHashTables::CellKeyType, std::string> CELL_KEY_TYPE_TO_STRING_MAP = {
        {CellKeyHashTables::PERFECT, "PERFECT"},
        {CellKeyHashTables::ONE_SUBSTITUTE, "ONE_SUBSTITUTE"},
        {CellKeyHashTables::ONE_INSERT, "ONE_INSERT"},
        {CellKeyHashTables::ONE_DELETE, "ONE_DELETE"}};
    return CELL_KEY_TYPE_TO_STRING_MAP;
}

// The letters tried for substitutions and insertions; the string's terminating null ends the loops
// that walk it.
constexpr const char* VARIANT_LETTERS = "ATCGN";

// Source and destination positions are both set to the same position, relative to the start of the
// key.
Levenshtein::EditOperation operationAt(Levenshtein::EditType type, uint64_t position) {
    Levenshtein::EditOperation op{};
    op.type = type;
    op.sourcePosition = position;
    op.destinationPosition = position;
    return op;
}

CellKeyCandidate oneEditCandidate(size_t label, Levenshtein::EditType type, uint64_t position, int64_t lengthChange) {
    return CellKeyCandidate{label, {operationAt(type, position)}, lengthChange};
}

// Appends the entry unless the variant's list already holds one of the same label.
void addOncePerLabel(CellKeyHashTables::Dictionary& dictionary, std::string&& variant, CellKeyCandidate&& entry) {
    // Deleting or inserting at neighbouring positions of a run of equal letters gives the same
    // text, e.g. deleting position 0 or 1 of "AAC" both give "AC"; because positions are visited
    // in ascending order, only the lowest position is kept for a label.
    CellKeyCandidates& list = dictionary[std::move(variant)];
    for (const CellKeyCandidate& existing : list) {
        if (existing.labelNumber == entry.labelNumber) return;
    }
    list.push_back(std::move(entry));
}

struct DictionarySet {
    CellKeyHashTables::Dictionary& perfect;
    CellKeyHashTables::Dictionary& oneSubstitute;
    CellKeyHashTables::Dictionary& oneDelete;
    CellKeyHashTables::Dictionary& oneInsert;
};

// Adds the exact key and the one-edit variants of one label's expected sequence. The key window is
// [keyStart, keyStart + keyLength); deletion and insertion variants are made in the base window
// [baseStart, baseStart + baseLength) at the positions variantStart .. baseLength - 3.
void addLabelEntries(const std::string& expected, size_t keyStart, size_t keyLength, size_t baseStart,
                     size_t baseLength, size_t variantStart, size_t label, DictionarySet dictionaries) {
    // The key is what a read window must match exactly; the perfect entry is assigned, so a later
    // label with the same key replaces the earlier one.
    const std::string key = expected.substr(keyStart, keyLength);
    dictionaries.perfect[key] = CellKeyCandidates{CellKeyCandidate{label, {}, 0}};
    // Every position of the key gets one substitution variant per differing letter, so distinct
    // (position, letter) pairs never collide for the same label and need no duplicate check.
    for (size_t p = 0; p < key.size(); ++p) {
        for (const char* c = VARIANT_LETTERS; *c; ++c) {
            if (*c == key[p]) continue;
            std::string variant = key;
            variant[p] = *c;
            dictionaries.oneSubstitute[std::move(variant)].push_back(
                oneEditCandidate(label, Levenshtein::EditType::SUBSTITUTE, p, 0));
        }
    }
    // The base carries variantStart letters before the key and letters after it, so a deleted or
    // inserted letter shifts neighbouring read text into or out of a fixed-length window that can
    // still be matched.
    const std::string base = expected.substr(baseStart, baseLength);
    // Positions stop three short of the base end. For parts 1 and 2 the base extends two letters
    // beyond the key, so every key position is varied; for part 3 the base ends with the key, so
    // its last two positions get no deletion or insertion variant.
    const size_t variantEnd = base.size() - 2;
    for (size_t p = variantStart; p < variantEnd; ++p) {
        std::string variant = base;
        variant.erase(p, 1);
        addOncePerLabel(dictionaries.oneDelete, std::move(variant),
                        oneEditCandidate(label, Levenshtein::EditType::DELETE, p - variantStart, -1));
    }
    for (size_t p = variantStart; p < variantEnd; ++p) {
        for (const char* c = VARIANT_LETTERS; *c; ++c) {
            std::string variant = base;
            variant.insert(variant.begin() + static_cast<std::ptrdiff_t>(p), *c);
            addOncePerLabel(dictionaries.oneInsert, std::move(variant),
                            oneEditCandidate(label, Levenshtein::EditType::INSERT, p - variantStart, 1));
        }
    }
}

// Every range built here uses a step of 1.
Range makeRange(uint64_t start, uint64_t end) { return Range{start, end, 1}; }

// Appends to out without clearing it, so each caller fills its vector once.
void generateSequenceRanges(std::vector<Range>& out, size_t n, const std::function<Range(size_t)>& f) {
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(f(i));
}

// Builds one sorted run of neighbourhood entries for the labels [first, end) of a list.
std::vector<uint64_t> neighbourhoodRun(const std::vector<std::string>& labels, size_t first, size_t end, size_t k) {
    std::vector<uint64_t> entries;
    if (first >= end) return entries;
    // Reservation hint only; the actual count comes from the entries kEditDistStringsForCellLabels
    // appends.
    constexpr size_t EXPECTED_TEXTS_PER_LABEL = 68500;
    entries.reserve((end - first) * EXPECTED_TEXTS_PER_LABEL);
    kEditDistStringsForCellLabels(labels, first, end, k, entries);
    // Each run is returned sorted ascending before it is handed to addRun.
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace

// Resizes out to one row per index i, each holding one made string per key, in key order.
void generateKeySequences(std::vector<std::vector<std::string>>& out, size_t n, const std::vector<std::string>& keys,
                          const std::function<std::string(size_t, const std::string&)>& make) {
    out.resize(n);
    for (size_t i = 0; i < n; ++i) {
        out[i].clear();
        out[i].reserve(keys.size());
        for (const std::string& key : keys) out[i].push_back(make(i, key));
    }
}

CellKeyHashTables::CellKeyHashTables(const BeadSettings& beadSettings, size_t nThreads)
    : _bead_settings(beadSettings), _n_threads(nThreads) {
    // The edit radius used both for the neighbourhood tables and for checking the labels below.
    _k = 3;
    // The location and sequence data must be initialised first, because the three table builders
    // read the _partN_LD_calculation_data they fill.
    _initialize_part1_locations_and_sequences_for_editops();
    _initialize_part2_locations_and_sequences_for_editops();
    _initialize_part3_locations_and_sequences_for_editops();
    _construct_cell_key_1_hash_table();
    _construct_cell_key_2_hash_table();
    _construct_cell_key_3_hash_table();
    _initialize_fast_check_insert_linker_distance_thresholds();
    // The neighbourhood tables are built later; labels they cannot take are refused now.
    for (size_t part = 0; part < 3; ++part) {
        for (const std::string& label : _bead_settings._cell_key_lists.at(part)) checkNeighbourhoodLabel(label, _k);
    }
}

CellKeyHashTables::~CellKeyHashTables() {
    // A thread started by prepareNeighbourhoodTables but never awaited is still joinable here;
    // destroying a joinable std::thread calls std::terminate.
    if (_neighbourhoodBuilder.joinable()) _neighbourhoodBuilder.join();
}

void CellKeyHashTables::prepareNeighbourhoodTables() const {
    // call_once guarantees that the builder thread is created at most once, however many callers
    // race here.
    std::call_once(_neighbourhoodStarted, [this]() {
        _neighbourhoodBuilder = std::thread([this]() {
            try {
                // Nothing reads the tables before _await_neighbourhood_tables has joined this thread.
                const_cast<CellKeyHashTables*>(this)->_build_neighbourhood_tables();
            } catch (...) {
                // An exception may not leave a thread function without terminating the program, so
                // it is stored and rethrown by the awaiting caller.
                _neighbourhoodFailure = std::current_exception();
            }
        });
    });
}

void CellKeyHashTables::_await_neighbourhood_tables() const {
    // Starting the build here first means a caller that never called prepareNeighbourhoodTables
    // still gets the tables, only without the head start.
    prepareNeighbourhoodTables();
    // A second once-flag ensures the thread is joined only once; later callers see it already
    // finished.
    std::call_once(_neighbourhoodJoined, [this]() { _neighbourhoodBuilder.join(); });
    // The stored failure is rethrown on every call, not only the first, so no caller reads
    // half-built tables.
    if (_neighbourhoodFailure) std::rethrow_exception(_neighbourhoodFailure);
}

void CellKeyHashTables::_build_neighbourhood_tables() {
    // One worker per part, each fanning out to its own tasks. Every part gets at least one task, and a
    // failure of any worker is rethrown once all of them are joined.
    const size_t nThreads = _n_threads;
    // Example: 8 threads gives third 2 and tasks {2, 2, 4}; 1 thread gives third 0 and tasks {1,
    // 1, 1}.
    const size_t third = nThreads / 3;
    const size_t tasks[3] = {std::max<size_t>(third, 1), std::max<size_t>(third, 1),
                             std::max<size_t>(nThreads - 2 * third, 1)};
    std::exception_ptr failures[3];
    std::vector<std::thread> workers;
    workers.reserve(3);
    try {
        for (size_t part = 1; part <= 3; ++part) {
            workers.emplace_back([this, part, &tasks, &failures]() {
                try {
                    _initialize_fast_collect_data(part, tasks[part - 1]);
                } catch (...) {
                    failures[part - 1] = std::current_exception();
                }
            });
        }
    } catch (...) {
        for (std::thread& worker : workers) worker.join();
        throw;
    }
    for (std::thread& worker : workers) worker.join();
    // Failures are checked in part order, so only the lowest failing part's exception is rethrown.
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

void CellKeyHashTables::_initialize_part1_locations_and_sequences_for_editops() {
    const std::vector<std::string>& labels = _bead_settings._cell_key_lists.at(0);
    const Range& linker1 = _bead_settings._linker_ranges.at(0);
    const size_t nInserts = _bead_settings._inserts.size();
    auto& [windows, thresholds, sequences, spans] = _part1_LD_calculation_data;
    thresholds.assign(nInserts, 0);
    spans.assign(nInserts, 0);
    sequences.assign(nInserts, {});
    // Example: linker 1 at start 9, end 21 gives halfLinker (21 + 1 - 9) / 2 = 6.
    const uint64_t halfLinker = (linker1.end + 1 - linker1.start) / 2;
    generateSequenceRanges(windows, nInserts, [&](size_t i) {
        const std::string& insert = _bead_settings._inserts[i];
        generateKeySequences(sequences[i], _bead_settings._linker_combinations.size(), labels,
                             [&](size_t j, const std::string& label) {
                                 // Part 1 text is insert, label and the first linker of
                                 // combination j, indexed sequences[insert][combination][label].
                                 return insert + label + _bead_settings._linker_combinations[j].first;
                             });
        // With the numbers above and an insert of length 2, end is 23, the span 23 - 6 = 17 and
        // the threshold lround(17 / 3.0) = 6.
        const uint64_t end = linker1.end + insert.size();
        spans[i] = end - halfLinker;
        thresholds[i] = static_cast<size_t>(std::lround(static_cast<double>(spans[i]) / 3.0));
        return makeRange(0, end);
    });
}

void CellKeyHashTables::_initialize_part2_locations_and_sequences_for_editops() {
    const std::vector<std::string>& labels = _bead_settings._cell_key_lists.at(1);
    const Range& linker1 = _bead_settings._linker_ranges.at(0);
    const Range& linker2 = _bead_settings._linker_ranges.at(1);
    auto& [windows, threshold, sequences, span, spanStart, spanEnd] = _part2_LD_calculation_data;
    generateSequenceRanges(windows, _bead_settings._inserts.size(), [&](size_t i) {
        const uint64_t shift = _bead_settings._inserts[i].size();
        // Both ends are shifted by the insert length, so every window has the same width and the
        // first one stands for all; windows.at(0) throws when there are no inserts.
        return makeRange(linker1.start + shift, linker2.end + shift);
    });
    const uint64_t width = windows.at(0).end - windows.at(0).start;
    // Example: linker 1 at 9..21 and linker 2 at 30..42 give the window 9..42 (width 33), spanEnd
    // 33 - 6 = 27, spanStart (21 - 9) / 2 = 6, span 21 and threshold 7.
    spanEnd = width - (linker2.end + 1 - linker2.start) / 2;
    spanStart = (linker1.end - linker1.start) / 2;
    span = spanEnd - spanStart;
    threshold = static_cast<size_t>(std::lround(static_cast<double>(span) / 3.0));
    generateKeySequences(sequences, _bead_settings._linker_combinations.size(), labels,
                         [&](size_t j, const std::string& label) {
                             const auto& linkers = _bead_settings._linker_combinations[j];
                             // Part 2 text is both linkers around the label and does not depend on
                             // the insert.
                             return linkers.first + label + linkers.second;
                         });
}

void CellKeyHashTables::_initialize_part3_locations_and_sequences_for_editops() {
    const std::vector<std::string>& labels = _bead_settings._cell_key_lists.at(2);
    const Range& linker2 = _bead_settings._linker_ranges.at(1);
    const Range& cellLabel3 = _bead_settings._cell_label_ranges.at(2);
    auto& [windows, threshold, sequences, span, spanStart] = _part3_LD_calculation_data;
    generateSequenceRanges(windows, _bead_settings._inserts.size(), [&](size_t i) {
        const uint64_t shift = _bead_settings._inserts[i].size();
        return makeRange(linker2.start + shift, cellLabel3.end + shift);
    });
    const uint64_t width = windows.at(0).end - windows.at(0).start;
    spanStart = (linker2.end - linker2.start) / 2;
    // The part 3 span runs from half-way into the second linker to the window end.
    span = width - spanStart;
    threshold = static_cast<size_t>(std::lround(static_cast<double>(span) / 3.0));
    generateKeySequences(
        sequences, _bead_settings._linker_combinations.size(), labels,
        [&](size_t j, const std::string& label) { return _bead_settings._linker_combinations[j].second + label; });
}

void CellKeyHashTables::_construct_cell_key_1_hash_table() {
    const size_t nInserts = _bead_settings._inserts.size();
    const size_t nCombinations = _bead_settings._linker_combinations.size();
    const auto& [windows, thresholds, sequences, spans] = _part1_LD_calculation_data;
    // Part 1 dictionaries are indexed [insert][linker combination].
    _part1_perfect_dictionaries.assign(nInserts, std::vector<Dictionary>(nCombinations));
    _part1_one_substitute_dictionaries.assign(nInserts, std::vector<Dictionary>(nCombinations));
    _part1_one_delete_dictionaries.assign(nInserts, std::vector<Dictionary>(nCombinations));
    _part1_one_insert_dictionaries.assign(nInserts, std::vector<Dictionary>(nCombinations));
    for (size_t i = 0; i < nInserts; ++i) {
        const uint64_t span = spans.at(i);
        for (size_t j = 0; j < nCombinations; ++j) {
            const std::vector<std::string>& expected = sequences.at(i).at(j);
            for (size_t k = 1; k <= expected.size(); ++k) {
                // Labels are numbered from 1. Key and base both start at 0, so deletion and
                // insertion positions match key positions, and the base adds two letters after the
                // key.
                addLabelEntries(expected[k - 1], 0, span, 0, span + 2, 0, k,
                                {_part1_perfect_dictionaries[i][j], _part1_one_substitute_dictionaries[i][j],
                                 _part1_one_delete_dictionaries[i][j], _part1_one_insert_dictionaries[i][j]});
            }
        }
        // Window lengths match the variant lengths: a deletion leaves span + 1 of the span + 2
        // base letters, an insertion gives span + 3.
        _part1_ranges.push_back(makeRange(0, span));
        _part1_one_insert_ranges.push_back(makeRange(0, span + 3));
        _part1_one_delete_ranges.push_back(makeRange(0, span + 1));
    }
}

void CellKeyHashTables::_construct_cell_key_2_hash_table() {
    const auto& [windows, threshold, sequences, span, spanStart, spanEnd] = _part2_LD_calculation_data;
    for (const Range& window : windows) {
        // Converts spanStart, which counts from the window start, into a read position for each
        // insert.
        const uint64_t start = spanStart + window.start;
        _part2_ranges.push_back(makeRange(start, start + span));
        // The one-edit windows begin two letters early to take in the two flanking letters the
        // base holds before the key; their lengths, span + 5 and span + 3, are those of the
        // insertion and deletion variants of the span + 4 base.
        _part2_one_insert_ranges.push_back(makeRange(start - 2, start + span + 3));
        _part2_one_delete_ranges.push_back(makeRange(start - 2, start + span + 1));
    }
    const size_t nCombinations = _bead_settings._linker_combinations.size();
    _part2_perfect_dictionaries.assign(nCombinations, {});
    _part2_one_substitute_dictionaries.assign(nCombinations, {});
    _part2_one_delete_dictionaries.assign(nCombinations, {});
    _part2_one_insert_dictionaries.assign(nCombinations, {});
    const size_t nLabels = _bead_settings._cell_key_lists.at(1).size();
    for (size_t j = 0; j < nCombinations; ++j) {
        for (size_t k = 1; k <= nLabels; ++k) {
            // The base starts two letters before the key (variantStart 2), so the recorded
            // positions still count from the key start.
            addLabelEntries(sequences.at(j).at(k - 1), spanStart, span, spanStart - 2, span + 4, 2, k,
                            {_part2_perfect_dictionaries[j], _part2_one_substitute_dictionaries[j],
                             _part2_one_delete_dictionaries[j], _part2_one_insert_dictionaries[j]});
        }
    }
}

void CellKeyHashTables::_construct_cell_key_3_hash_table() {
    const auto& [windows, threshold, sequences, span, spanStart] = _part3_LD_calculation_data;
    for (const Range& window : windows) {
        const uint64_t start = spanStart + window.start;
        // The exact window ends at the window end, since the part 3 key runs to the end of its
        // expected text.
        _part3_ranges.push_back(makeRange(start, window.end));
        _part3_one_insert_ranges.push_back(makeRange(start - 2, window.end + 1));
        _part3_one_delete_ranges.push_back(makeRange(start - 2, window.end - 1));
    }
    const size_t nCombinations = _bead_settings._linker_combinations.size();
    _part3_perfect_dictionaries.assign(nCombinations, {});
    _part3_one_substitute_dictionaries.assign(nCombinations, {});
    _part3_one_delete_dictionaries.assign(nCombinations, {});
    _part3_one_insert_dictionaries.assign(nCombinations, {});
    const size_t nLabels = _bead_settings._cell_key_lists.at(2).size();
    for (size_t j = 0; j < nCombinations; ++j) {
        for (size_t k = 1; k <= nLabels; ++k) {
            const std::string& expected = sequences.at(j).at(k - 1);
            // The key runs from spanStart to the end of the expected text, and the base adds only
            // the two letters before it.
            addLabelEntries(expected, spanStart, expected.size() - spanStart, spanStart - 2,
                            expected.size() - spanStart + 2, 2, k,
                            {_part3_perfect_dictionaries[j], _part3_one_substitute_dictionaries[j],
                             _part3_one_delete_dictionaries[j], _part3_one_insert_dictionaries[j]});
        }
    }
}

void CellKeyHashTables::_initialize_fast_check_insert_linker_distance_thresholds() {
    const auto& inserts = _bead_settings._inserts;
    const auto& combinations = _bead_settings._linker_combinations;
    _fast_check_insert_linker_distance_thresholds.assign(inserts.size(), std::vector<size_t>(combinations.size(), 0));
    for (size_t i = 0; i < inserts.size(); ++i) {
        for (size_t j = 0; j < combinations.size(); ++j) {
            // Integer division of the combined length of both linkers and the insert, e.g. (13 +
            // 13 + 2) / 3 = 9.
            _fast_check_insert_linker_distance_thresholds[i][j] =
                (combinations[j].first.size() + combinations[j].second.size() + inserts[i].size()) / 3;
        }
    }
}

void CellKeyHashTables::_initialize_fast_collect_data(size_t part, size_t nTasks) {
    const std::vector<std::string>& labels = _bead_settings._cell_key_lists.at(part - 1);
    NeighbourhoodTable& table = part == 1   ? _fast_collect_part1_data
                                : part == 2 ? _fast_collect_part2_data
                                            : _fast_collect_part3_data;
    nTasks = std::max<size_t>(nTasks, 1);
    // Ceiling division, e.g. 10 labels and 4 tasks give chunk 3 and runs [0,3), [3,6), [6,9),
    // [9,10); with more tasks than labels the last tasks get first == end and return an empty run.
    const size_t chunk = (labels.size() + nTasks - 1) / nTasks;
    std::vector<std::future<std::vector<uint64_t>>> futures;
    futures.reserve(nTasks);
    for (size_t t = 0; t < nTasks; ++t) {
        const size_t first = std::min(t * chunk, labels.size());
        const size_t end = std::min(first + chunk, labels.size());
        // The labels are passed by reference into a member that outlives every task, because every
        // future is waited for below.
        futures.push_back(std::async(std::launch::async, neighbourhoodRun, std::cref(labels), first, end, _k));
    }
    // Every future is waited for before a task's failure leaves this function.
    std::exception_ptr failure;
    for (auto& future : futures) {
        try {
            // get() rethrows a task's exception; a failing addRun is caught in the same way.
            table.addRun(future.get());
        } catch (...) {
            // Only the first failure is kept, and the remaining futures are still waited for.
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

const NeighbourhoodTable& CellKeyHashTables::getFastCollectData(size_t part) const {
    // Blocks until the background build has finished, and rethrows its failure, even when part
    // turns out to be invalid.
    _await_neighbourhood_tables();
    switch (part) {
        case 1:
            return _fast_collect_part1_data;
        case 2:
            return _fast_collect_part2_data;
        case 3:
            return _fast_collect_part3_data;
        default:
            throw std::invalid_argument("No neighbourhood table for part " + std::to_string(part));
    }
}

size_t CellKeyHashTables::neighbourhoodMemoryBytes() const {
    // Waits for the build so the sizes are final.
    _await_neighbourhood_tables();
    return _fast_collect_part1_data.memoryBytes() + _fast_collect_part2_data.memoryBytes() +
           _fast_collect_part3_data.memoryBytes();
}

const std::vector<Range>& CellKeyHashTables::getRangeCellKey(CellKeyType type, size_t part) const {
    if (part >= 1 && part <= 3) {
        switch (type) {
            // Substitutions keep the window length, so exact and one-substitute lookups share
            // ranges.
            case PERFECT:
            case ONE_SUBSTITUTE:
                return part == 1 ? _part1_ranges : part == 2 ? _part2_ranges : _part3_ranges;
            case ONE_INSERT:
                return part == 1   ? _part1_one_insert_ranges
                       : part == 2 ? _part2_one_insert_ranges
                                   : _part3_one_insert_ranges;
            case ONE_DELETE:
                return part == 1   ? _part1_one_delete_ranges
                       : part == 2 ? _part2_one_delete_ranges
                                   : _part3_one_delete_ranges;
        }
    }
    // Reached for a part outside 1..3, or for a type value none of the cases take.
    throw std::invalid_argument("No vector of ranges for " + cellKeyTypeNames().at(type) + " and/or index " +
                                std::to_string(part));
}

const std::vector<CellKeyHashTables::Dictionary>& CellKeyHashTables::getDictionaryCellKey(CellKeyType type, size_t part,
                                                                                          size_t subIndex) const {
    static const std::map<CellKeyType, std::string> SUB_INDEX_MESSAGES = {
        {PERFECT, "Invalid sub-index for perfect cell keys part 1"},
        {ONE_SUBSTITUTE, "Invalid sub-index for 1-substitute part 1"},
        {ONE_INSERT, "Invalid sub-index for 1-insert part 1 "},
        {ONE_DELETE, "Invalid sub-index for 1-delete part 1"}};
    const std::vector<std::vector<Dictionary>>* part1 = nullptr;
    const std::vector<Dictionary>* part2 = nullptr;
    const std::vector<Dictionary>* part3 = nullptr;
    switch (type) {
        case PERFECT:
            // The comma operator sets all three pointers in one statement.
            part1 = &_part1_perfect_dictionaries, part2 = &_part2_perfect_dictionaries,
            part3 = &_part3_perfect_dictionaries;
            break;
        case ONE_SUBSTITUTE:
            part1 = &_part1_one_substitute_dictionaries, part2 = &_part2_one_substitute_dictionaries,
            part3 = &_part3_one_substitute_dictionaries;
            break;
        case ONE_DELETE:
            part1 = &_part1_one_delete_dictionaries, part2 = &_part2_one_delete_dictionaries,
            part3 = &_part3_one_delete_dictionaries;
            break;
        case ONE_INSERT:
            part1 = &_part1_one_insert_dictionaries, part2 = &_part2_one_insert_dictionaries,
            part3 = &_part3_one_insert_dictionaries;
            break;
    }
    // part1 stays null only for a type value none of the cases take.
    if (part1 == nullptr || part < 1 || part > 3) {
        throw std::invalid_argument("No vector of dictionaries for " + cellKeyTypeNames().at(type) + " and/or index " +
                                    std::to_string(part));
    }
    // Only part 1 has a dictionary set per insert, chosen by subIndex; the returned vector is
    // indexed by linker combination.
    if (part == 1) {
        if (subIndex >= part1->size()) throw std::invalid_argument(SUB_INDEX_MESSAGES.at(type));
        return (*part1)[subIndex];
    }
    // Parts 2 and 3 ignore subIndex, because their dictionaries do not depend on the insert.
    return part == 2 ? *part2 : *part3;
}

/*
 * Reads FASTA files into records grouped by identifier, after removing unprintable characters and
 * a leading '>' from headers and anything but letters, '-' and '*' from sequences. getFastaHeaders
 * collects, from the extra sequence files, each identifier cut at its first space into a set of
 * header names, and fails the run on a file it cannot read.
 */
#include "FastaHeaders.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "GenemeterState.h"

FastaSequence::FastaSequence(std::string identifierText, std::string sequenceText)
    : identifier(std::move(identifierText)), sequence(std::move(sequenceText)) {
    _normalizeIdentifier();
    _normalizeSequence();
}

void FastaSequence::_normalizeIdentifier() {
    std::string printable;
    printable.reserve(identifier.size());
    for (char c : identifier) {
        const auto byte = static_cast<unsigned char>(c);
        // Only printable ASCII is kept, so a trailing carriage return or a tab is dropped. One
        // leading '>' and any leading blanks go next: "> chr1 x\r" becomes "chr1 x".
        if (byte >= 0x20 && byte <= 0x7E) printable += c;
    }
    if (!printable.empty() && printable.front() == '>') printable.erase(0, 1);
    static const std::regex LEADING_BLANKS("^\\s+", std::regex::ECMAScript);
    identifier = std::regex_replace(printable, LEADING_BLANKS, "");
}

void FastaSequence::_normalizeSequence() {
    std::string kept;
    kept.reserve(sequence.size());
    // Digits, blanks and line ends are all dropped from the sequence text.
    for (char c : sequence) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '*') kept += c;
    }
    sequence = std::move(kept);
}

void FastaFile::_store(FastaSequence& record, const std::string& sequence) {
    record.sequence = sequence;
    record._normalizeSequence();
    _identifiers.insert(record.identifier);
    // The record is copied into its identifier's list, so `current` can be reused; a repeated
    // identifier adds to the same list.
    _records[record.identifier].push_back(record);
}

int FastaFile::readFile(const std::string& path, bool keepDuplicates) {
    std::ifstream in(path);
    FastaSequence current;
    std::string buffer;
    std::string line;
    while (std::getline(in, line)) {
        // Lines before the first header also land in the buffer, but they are cleared when that
        // header arrives.
        if (line.empty() || line.front() != '>') {
            buffer += line;
            continue;
        }
        // A header that normalises to nothing drops its record with its sequence lines.
        if (!current.identifier.empty()) _store(current, buffer);
        current.identifier = line;
        current._normalizeIdentifier();
        buffer.clear();
    }
    if (!current.identifier.empty()) _store(current, buffer);
    _keepDuplicates = keepDuplicates;
    if (!_keepDuplicates) {
        // Each list holds at least one record, so this keeps the first record of every identifier.
        for (auto& [name, list] : _records) list.resize(1, list.front());
    }
    // Returns 0 even when the file could not be opened, leaving no records.
    return 0;
}

void getFastaHeaders(std::unordered_set<std::string>& headers, const std::vector<std::string>& files) {
    gLogger.debug("Loading FastA headers from %lu files", files.size());
    for (const std::string& path : files) {
        if (path.empty()) continue;
        // A file that cannot be read would leave its sequences' reads unrecognised without a word.
        std::ifstream file(path);
        std::error_code error;
        if (!file || !std::filesystem::is_regular_file(path, error)) {
            throw std::runtime_error("The extra sequence file \"" + path + "\" (--extra-seqs) cannot be read: " +
                                     (file ? "not a regular file" : std::strerror(errno)));
        }
        FastaFile fasta;
        fasta.readFile(path, true);
        // Keeps the text up to the first space: "chr1 desc" gives "chr1". A tab was already
        // removed while normalising, so "chr1\tdesc" gives "chr1desc".
        for (const std::string& identifier : fasta.identifiers()) {
            headers.insert(identifier.substr(0, identifier.find(' ')));
        }
    }
    gLogger.debug("Loaded a total of %lu headers", headers.size());
}

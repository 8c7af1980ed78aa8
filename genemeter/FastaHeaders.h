#pragma once

#include <list>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

// One FASTA record with its identifier and sequence normalised.
class FastaSequence {
public:
    explicit FastaSequence(std::string identifierText = "", std::string sequenceText = "");

    std::string identifier;
    std::string sequence;

private:
    friend class FastaFile;
    void _normalizeIdentifier();
    void _normalizeSequence();
};

// The records of one FASTA file by identifier.
class FastaFile {
public:
    // Reads the file and adds its records; a file that cannot be read adds nothing. Always 0.
    int readFile(const std::string& path, bool keepDuplicates);

    const std::set<std::string>& identifiers() const { return _identifiers; }
    const std::map<std::string, std::list<FastaSequence>>& records() const { return _records; }

private:
    void _store(FastaSequence& record, const std::string& sequence);

    bool _keepDuplicates = true;
    std::set<std::string> _identifiers;
    std::map<std::string, std::list<FastaSequence>> _records;
};

// Adds the header names (identifier up to its first blank) of every record of the files; an empty name
// is skipped, a file that cannot be read throws std::runtime_error naming it.
void getFastaHeaders(std::unordered_set<std::string>& headers, const std::vector<std::string>& files);

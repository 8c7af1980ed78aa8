/*
 * Loads contig sequences from a plain or gzip FASTA into a map keyed by name, and holds the logger
 * the program shares.
 */
#include "ContigRecords.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "ChainsmithLogger.h"
#include "KSeq.h"

Logger& chainsmithLogger() {
    static Logger logger("Chainsmith:", "", Logger::INFO, Logger::CUSTOM, LOGGER_TIME_FORMAT);
    return logger;
}

ContigMap parseFasta(const std::string& path) {
    ContigMap contigs;
    // Cleared so that a nonzero errno after a failure comes from gzopen; a zero errno is reported
    // as out of memory.
    errno = 0;
    gzFile handle = gzopen(path.c_str(), "re");  // e: close-on-exec
    if (handle == nullptr) {
        const std::string cause = errno != 0 ? std::strerror(errno) : "out of memory";
        throw std::runtime_error("Failed to open file: " + path + ": " + cause);
    }
    klibpp::KStream stream(handle, klibpp::gzreadChecked, klibpp::KSTREAM_BUFFER_SIZE, gzclose);
    klibpp::KSeq record;
    while (stream >> record) {
        ContigInfo& contig = contigs[record.name];
        // Resetting the entry makes a repeated name replace the earlier record instead of mixing
        // with it.
        contig = ContigInfo{};
        contig.sequence = std::move(record.seq);
    }
    // The read loop also stops on an error, so only a clean end of input counts as success.
    if (!stream.endOfInput()) throw std::runtime_error("Failed to read file: " + path);
    return contigs;
}

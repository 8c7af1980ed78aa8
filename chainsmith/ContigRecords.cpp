#include "ContigRecords.h"

#include <zlib.h>

#include <stdexcept>

#include "ChainsmithLogger.h"
#include "KSeq.h"

Logger& chainsmithLogger() {
    static Logger logger("Chainsmith:", "", Logger::INFO, Logger::CUSTOM, LOGGER_TIME_FORMAT);
    return logger;
}

ContigMap parseFasta(const std::string& path) {
    ContigMap contigs;
    gzFile handle = gzopen(path.c_str(), "r");
    if (handle == nullptr) {
        chainsmithLogger().error("Failed to open file: %s", path.c_str());
        return contigs;
    }
    klibpp::KStream stream(handle, klibpp::gzreadChecked, klibpp::KSTREAM_BUFFER_SIZE, gzclose);
    klibpp::KSeq record;
    while (stream >> record) {
        ContigInfo& contig = contigs[record.name];
        contig = ContigInfo{};
        contig.sequence = std::move(record.seq);
    }
    if (!stream.endOfInput()) throw std::runtime_error("Failed to read file: " + path);
    return contigs;
}

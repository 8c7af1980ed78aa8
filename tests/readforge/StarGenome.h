#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ProgramRunner.h"
#include "TestFiles.h"

struct SharedSegment {
    std::string key;
    std::string id;
    unsigned long bytes = 0;
};

// The segments an `ipcs -m` listing shows.
inline std::vector<SharedSegment> listedSegments(const std::string& listing) {
    std::istringstream lines(listing);
    std::vector<SharedSegment> segments;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("0x", 0) != 0) continue;
        std::istringstream fields(line);
        std::string owner, permissions;
        SharedSegment segment;
        fields >> segment.key >> segment.id >> owner >> permissions >> segment.bytes;
        segments.push_back(segment);
    }
    return segments;
}

// Shared-memory segments of a STAR genome loaded from `genomeDir`: STAR keys its two segments by
// the low 16 bits of the index folder's inode and the next number. Other tests may load other
// genomes at the same time, so only this index's segments are listed.
inline std::vector<SharedSegment> indexSegments(const std::filesystem::path& genomeDir) {
    struct stat info {};
    if (stat(genomeDir.c_str(), &info) != 0) return {};
    const unsigned long inode = info.st_ino & 0xFFFF;
    ScratchFolder scratch("readforge_ipcs");
    std::vector<SharedSegment> segments;
    for (const SharedSegment& segment : listedSegments(runProgram({"ipcs", "-m"}, scratch.path.string(), "ipcs").out)) {
        const unsigned long key = std::stoul(segment.key, nullptr, 16) & 0xFFFF;
        if (key == inode || key == ((inode + 1) & 0xFFFF)) segments.push_back(segment);
    }
    return segments;
}

// The number of those segments of at least `minimumBytes`. STAR's removal of a genome that is not
// loaded leaves a 1-byte segment of its own: `minimumBytes` 2 counts only genome data.
inline size_t genomeSegments(const std::filesystem::path& genomeDir, unsigned long minimumBytes = 0) {
    size_t count = 0;
    for (const SharedSegment& segment : indexSegments(genomeDir)) count += segment.bytes >= minimumBytes ? 1 : 0;
    return count;
}

// Removes the 1-byte segment STAR's removal leaves when the genome of `genomeDir` was not loaded.
inline void removeStarCounterSegment(const std::filesystem::path& genomeDir) {
    const std::vector<SharedSegment> segments = indexSegments(genomeDir);
    ScratchFolder scratch("readforge_ipcrm");
    for (const SharedSegment& segment : segments) {
        if (segment.bytes == 1) runProgram({"ipcrm", "-m", segment.id}, scratch.path.string(), "ipcrm");
    }
}

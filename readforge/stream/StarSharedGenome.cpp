/*
 * Probes the System V shared-memory segments where STAR keeps the genome of one index folder and
 * its 1-byte use counter, so that a load can refuse segments it would otherwise wait on for a long
 * time. Each probe asks the kernel afresh through sharedSegmentAt rather than caching anything.
 * StarSharedGenome fixes the key and the expected sizes once in its constructor. The check methods
 * compare the live segment against those sizes and the size STAR records inside it, then throw
 * through refuse. The remove methods delete only unattached 1-byte counters.
 */
#include "StarSharedGenome.h"

#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// Where STAR records the size of the Genome file once a load has finished; zero until then.
constexpr size_t RECORDED_GENOME_SIZE_OFFSET = 8;

// Steps through uint32 so the key wraps instead of overflowing: 0xffffffff becomes 0 and back.
key_t nextKey(key_t key) { return static_cast<key_t>(static_cast<std::uint32_t>(key) + 1); }
key_t previousKey(key_t key) { return static_cast<key_t>(static_cast<std::uint32_t>(key) - 1); }

// A missing or unreadable file counts as 0 bytes, which the constructor treats as nothing to
// watch.
std::uint64_t fileBytes(const std::filesystem::path& path) {
    std::error_code error;
    const std::uintmax_t bytes = std::filesystem::file_size(path, error);
    return error ? 0 : bytes;
}

// The genome size STAR recorded in the segment: 0 while it is being loaded, or when it cannot be read.
std::uint64_t recordedGenomeSize(const SharedSegment& segment) {
    // The read needs the offset plus 8 bytes, so a segment under 16 bytes yields 0. A failed
    // attach also yields 0, which callers cannot tell apart from a load in progress.
    if (segment.bytes < RECORDED_GENOME_SIZE_OFFSET + sizeof(std::uint64_t)) return 0;
    void* start = shmat(segment.id, nullptr, SHM_RDONLY);
    if (start == reinterpret_cast<void*>(-1)) return 0;
    std::uint64_t recorded = 0;
    std::memcpy(&recorded, static_cast<const char*>(start) + RECORDED_GENOME_SIZE_OFFSET, sizeof(recorded));
    shmdt(start);
    return recorded;
}

// A process that still runs (not a zombie). A creator that cannot be named (one of another process
// namespace) counts as alive.
bool processAlive(pid_t pid) {
    // A pid of 0 or less is taken as alive, so the segment is waited for rather than refused.
    if (pid <= 0) return true;
    // EPERM means the process exists but belongs to someone else, so only other errors mean it is
    // gone.
    if (kill(pid, 0) != 0 && errno != EPERM) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in /proc/<pid>/stat is in parentheses and may itself contain ')', so the
    // last one marks where the state field starts. An unreadable file leaves no ')' and counts as
    // alive.
    const size_t nameEnd = text.rfind(')');
    return nameEnd == std::string::npos || text.compare(nameEnd + 1, 3, " Z ") != 0;
}

std::string bytesText(std::uint64_t bytes) { return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes"); }

}  // namespace

std::optional<SharedSegment> sharedSegmentAt(key_t key) {
    // Size 0 and no flags only look up an existing segment and never create one.
    const int id = shmget(key, 0, 0);
    if (id < 0) return std::nullopt;
    struct shmid_ds status {};
    if (shmctl(id, IPC_STAT, &status) != 0) return std::nullopt;
    return SharedSegment{id, status.shm_segsz, status.shm_cpid, status.shm_nattch};
}

StarSharedGenome::StarSharedGenome(const std::string& indexDirectory) : _index(indexDirectory) {
    struct stat folder {};
    _genomeBytes = fileBytes(std::filesystem::path(indexDirectory) / "Genome");
    // If either fails, _watched stays false and every check and removal below does nothing.
    if (stat(indexDirectory.c_str(), &folder) != 0 || _genomeBytes == 0) return;
    _watched = true;
    // The inode is narrowed to key_t, so folders whose inodes differ by one get adjacent keys.
    // That is how a genome and a neighbour's counter collide.
    _key = static_cast<key_t>(folder.st_ino);
    _leastBytes = _genomeBytes + fileBytes(std::filesystem::path(indexDirectory) / "SA");
}

std::string StarSharedGenome::keyText(key_t key) {
    char text[16];
    // "0x" plus eight hex digits and the terminator fit the 16-byte buffer.
    std::snprintf(text, sizeof(text), "0x%08" PRIx32, static_cast<std::uint32_t>(key));
    return text;
}

void StarSharedGenome::checkGenomeKey() const {
    if (!_watched) return;
    const std::optional<SharedSegment> segment = sharedSegmentAt(_key);
    if (!segment) return;
    const std::string foreign = describeForeign(*segment);
    if (foreign.empty()) return;
    std::string collision;
    // A 1-byte segment here is below _leastBytes, so it is refused as too small. The caveat is
    // added when it may be the counter of a neighbouring genome.
    if (segment->bytes == 1 && sharedSegmentAt(previousKey(_key))) {
        collision = " But key " + keyText(previousKey(_key)) +
                    " holds a segment too: if it is a genome (of an index folder whose inode is one less than this "
                    "one's), this is its use counter; leave it then, and copy this index to a new folder, which gives "
                    "it another key.";
    }
    refuse("it holds " + foreign + "; STAR would wait on it for up to 100 minutes", _key, collision);
}

void StarSharedGenome::checkCounterKey() const {
    if (!_watched) return;
    const std::optional<SharedSegment> segment = sharedSegmentAt(nextKey(_key));
    // An absent segment or one of exactly 1 byte is taken for a counter.
    if (!segment || segment->bytes == 1) return;
    refuse("the next key, " + keyText(nextKey(_key)) +
               ", where STAR keeps the genome's use counter, holds a segment of " + bytesText(segment->bytes) +
               " (the genome of an index folder whose inode is one more than this one's, or another program's "
               "memory); STAR would count on it and remove it with this genome. Copy this index to a new folder, "
               "which gives it another key",
           nextKey(_key));
}

std::optional<int> StarSharedGenome::genomeId() const {
    const std::optional<SharedSegment> segment = _watched ? sharedSegmentAt(_key) : std::nullopt;
    return segment ? std::optional<int>(segment->id) : std::nullopt;
}

bool StarSharedGenome::halfLoadedSince(std::optional<int> earlierId) const {
    const std::optional<SharedSegment> segment = _watched ? sharedSegmentAt(_key) : std::nullopt;
    // The segment must be a different one from earlierId, large enough to be this genome, with no
    // recorded size, and its creator must have ended.
    return segment && segment->id != earlierId && segment->bytes >= _leastBytes && recordedGenomeSize(*segment) == 0 &&
           !processAlive(segment->creator);
}

std::optional<int> StarSharedGenome::counterId() const {
    if (!_watched) return std::nullopt;
    const std::optional<SharedSegment> counter = sharedSegmentAt(nextKey(_key));
    return counter ? std::optional<int>(counter->id) : std::nullopt;
}

void StarSharedGenome::removeCounterMadeSince(std::optional<int> earlierId) const {
    const std::optional<SharedSegment> counter = _watched ? sharedSegmentAt(nextKey(_key)) : std::nullopt;
    // With earlierId empty, any unattached 1-byte counter qualifies.
    if (counter && counter->bytes == 1 && counter->attached == 0 && counter->id != earlierId) {
        shmctl(counter->id, IPC_RMID, nullptr);
    }
}

void StarSharedGenome::removeOrphanedCounter() const {
    if (_watched && !sharedSegmentAt(_key)) removeCounterMadeSince(std::nullopt);
}

std::string StarSharedGenome::describeForeign(const SharedSegment& segment) const {
    // For example, with a 3 GB Genome and 20 GB SA, any segment under 23 GB is refused here before
    // anything is read from it.
    if (segment.bytes < _leastBytes) {
        return "a segment of " + bytesText(segment.bytes) + ", too small for this genome (at least " +
               bytesText(_leastBytes) + ")";
    }
    const std::uint64_t recorded = recordedGenomeSize(segment);
    // An empty result means the segment is acceptable: this genome is fully loaded.
    if (recorded == _genomeBytes) return "";
    if (recorded != 0) {
        return "the genome of another index (" + bytesText(recorded) + " of genome, this index has " +
               bytesText(_genomeBytes) + ")";
    }
    if (processAlive(segment.creator)) return "";  // being loaded by another run: STAR waits for it
    return "a segment of " + bytesText(segment.bytes) + " whose loading process (pid " +
           std::to_string(segment.creator) + ") ended before it finished";
}

// The removal hint names the key that was refused, while the header always names the genome's own
// key.
void StarSharedGenome::refuse(const std::string& what, key_t key, const std::string& caveat) const {
    const std::string text = keyText(key);
    const std::string removal = "If `ipcs -m` lists key " + text + " with nattch 0, no process uses it: remove it " +
                                "with `ipcrm -M " + text + "` and run again.";
    throw ForeignGenomeSegment("Cannot load the STAR genome of " + _index + " into shared memory at key " +
                               keyText(_key) + " (STAR's shared-memory key for this index folder): " + what + ". " +
                               removal + caveat);
}

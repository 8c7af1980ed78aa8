#pragma once

#include <sys/ipc.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

// A System V shared-memory segment as `ipcs -m` lists it.
struct SharedSegment {
    int id = -1;
    std::uint64_t bytes = 0;
    pid_t creator = 0;
    std::uint64_t attached = 0;
};

// The segment under `key`, if there is one.
std::optional<SharedSegment> sharedSegmentAt(key_t key);

// A segment in STAR's place for a genome that STAR would wait on without end, or tie to this
// genome: the load gives up with a message that says how to clear it. The genome is not removed
// after this failure, since the segment is not this run's.
class ForeignGenomeSegment : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// STAR's places in shared memory for the genome of an index: STAR keys the genome by the inode of
// the index folder and keeps a 1-byte use counter at the next key. A load that finds a segment at
// the genome's key that has not finished loading sleeps a minute at a time, for up to 100 minutes.
class StarSharedGenome {
public:
    // Nothing is watched when the index folder or its Genome file cannot be read: STAR reports that.
    explicit StarSharedGenome(const std::string& indexDirectory);

    // The key as `ipcs -m` lists it and `ipcrm -M` takes it ("0x00a7234d").
    static std::string keyText(key_t key);
    key_t key() const { return _key; }

    // Throws ForeignGenomeSegment when the genome's key holds a segment that will never be this
    // genome: one too small to hold it, one holding another genome, or one whose loading process
    // ended before it finished. A segment that a live process is still loading is waited for.
    void checkGenomeKey() const;
    // Throws ForeignGenomeSegment when the counter's key holds more than a counter (another
    // index's genome, or another program's memory): STAR would count on it and remove it with
    // this genome.
    void checkCounterKey() const;

    // The id of the segment at the genome's key, if there is one.
    std::optional<int> genomeId() const;
    // Whether the genome's key holds a segment other than the one `earlierId` names that a process
    // left half-loaded when it ended: the segment of a load started since, this run's own (STAR
    // killed while loading) or one that raced it. A failed load removes it like any of its own.
    bool halfLoadedSince(std::optional<int> earlierId) const;
    // The counter's segment id, if there is one.
    std::optional<int> counterId() const;
    // Removes a 1-byte counter that nothing holds and that is not the one `earlierId` names: the
    // counter a load made before it gave up.
    void removeCounterMadeSince(std::optional<int> earlierId) const;
    // Removes a 1-byte counter that nothing holds when no genome is at the genome's key: STAR's
    // removal of a genome that is not loaded makes one and leaves it.
    void removeOrphanedCounter() const;

private:
    std::string describeForeign(const SharedSegment& segment) const;
    [[noreturn]] void refuse(const std::string& what, key_t key, const std::string& caveat = "") const;

    std::string _index;
    bool _watched = false;
    key_t _key = 0;
    std::uint64_t _genomeBytes = 0;  // the Genome file, the size STAR records once a load finishes
    std::uint64_t _leastBytes = 0;   // the Genome and SA files, which every segment of this genome holds
};

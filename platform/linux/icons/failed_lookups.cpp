/*
 * Keeps one process-wide map, behind a mutex, from a file's identity to what the last full lookup
 * of it found at a given generation. RememberCount and RememberFailure write through EntryFor,
 * which refuses files changed too recently and wipes an entry left from another generation.
 * RecallOutcome answers only when the generation matches exactly, so any other generation reads as
 * unknown and the caller does a full lookup.
 */
#include "failed_lookups.h"

#include <ctime>
#include <mutex>
#include <unordered_map>

namespace platform::icons {

namespace {

// 100 ms in nanoseconds. A change time closer to now than this counts as unsettled.
const std::int64_t kRacyWindowNs = 100 * 1000000;

struct Key {
    files::FileIdentity file;
    bool operator==(const Key& o) const { return file == o.file; }
};
struct KeyHash {
    std::size_t operator()(const Key& k) const {
        // Collisions only slow the map down, because equality still goes through FileIdentity's
        // own ==.
        return std::hash<std::uint64_t>()(k.file.inode ^ (k.file.device << 20) ^ k.file.size ^
                                          static_cast<std::uint64_t>(k.file.changeTimeNs));
    }
};
struct Entry {
    std::uint64_t generation = 0;
    Outcome outcome;
};

struct Memo {
    std::mutex mutex;
    std::unordered_map<Key, Entry, KeyHash> entries;
};

// Never destroyed: lookups may still run on the worker while statics go.
Memo& TheMemo() {
    static Memo* memo = new Memo;
    return *memo;
}

bool SettledLongEnough(const files::FileIdentity& file) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return file.changeTimeNs < std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec - kRacyWindowNs;
}

// The entry to update for file at generation, made afresh when it was of
// another generation; null when the file is too fresh to remember.
Entry* EntryFor(Memo& memo, const files::FileIdentity& file, std::uint64_t generation) {
    if (!SettledLongEnough(file)) {
        return nullptr;
    }
    auto it = memo.entries.find(Key{file});
    if (it == memo.entries.end()) {
        // At kMaxRememberedFiles the whole map is dropped rather than evicted one entry at a time,
        // so every file then costs one more full lookup.
        if (memo.entries.size() >= kMaxRememberedFiles) {
            memo.entries.clear();
        }
        it = memo.entries.emplace(Key{file}, Entry()).first;
        it->second.generation = generation;
    }
    // An entry from an earlier generation is wiped, so an old count or failure bit never mixes
    // with the new ones.
    if (it->second.generation != generation) {
        it->second = Entry();
        it->second.generation = generation;
    }
    return &it->second;
}

} // namespace

bool RecallOutcome(const files::FileIdentity& file, std::uint64_t generation, Outcome& out) {
    Memo& memo = TheMemo();
    std::lock_guard<std::mutex> lock(memo.mutex);
    const auto it = memo.entries.find(Key{file});
    if (it == memo.entries.end() || it->second.generation != generation) {
        return false;
    }
    out = it->second.outcome;
    return true;
}

void RememberCount(const files::FileIdentity& file, std::uint64_t generation, std::size_t count) {
    Memo& memo = TheMemo();
    std::lock_guard<std::mutex> lock(memo.mutex);
    if (Entry* e = EntryFor(memo, file, generation)) {
        e->outcome.count = count;
    }
}

void RememberFailure(const files::FileIdentity& file, std::uint64_t generation, std::size_t index) {
    Memo& memo = TheMemo();
    std::lock_guard<std::mutex> lock(memo.mutex);
    Entry* e = EntryFor(memo, file, generation);
    // The bits stop at 31. A failure at index 32 or above is not recorded, so that index gets a
    // full lookup every time.
    if (e != nullptr && index < 32) {
        e->outcome.failedIndexes |= std::uint32_t(1) << index;
    }
}

} // namespace platform::icons

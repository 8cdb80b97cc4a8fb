#include "watched_folders.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sys/stat.h>
#include <unordered_map>

namespace platform::desktop {

namespace {

std::int64_t Ns(const timespec& ts) {
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t Now(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return Ns(ts);
}

// A path changed within the file times' granularity of being looked at may
// change again unseen: such a stamp is taken as changed at the next check.
const std::int64_t kRacyWindowNs = 100 * 1000000;

struct Stamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t changed = 0;               // ns; 0 for an absent path
    std::int64_t recorded = 0;              // real time (ns) the stamp was taken
    bool operator!=(const Stamp& o) const { // the time taken aside
        return device != o.device || inode != o.inode || changed != o.changed;
    }
};

Stamp StampOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return Stamp();
    }
    return Stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                 std::max(Ns(st.st_mtim), Ns(st.st_ctim)), 0};
}

// What names the folders: a change makes every folder another one.
std::string EnvironmentKey() {
    std::string key;
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "PATH"}) {
        key += Env(name);
        key += '\0';
    }
    return key;
}

struct State {
    std::mutex mutex;
    std::unordered_map<std::string, Stamp> watched;
    bool overflowed = false;
    std::string environment;
    std::int64_t checkedAt = 0; // monotonic
    std::uint64_t generation = 1;
};

// Never destroyed: lookups may still run on the worker while statics go.
State& TheState() {
    static State* state = new State;
    return *state;
}

void NextGeneration(State& s) {
    ++s.generation;
    s.watched.clear();
    s.overflowed = false;
}

} // namespace

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

std::vector<std::string> SplitColons(const std::string& list) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t colon = list.find(':', start);
        const std::string part =
            list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!part.empty()) {
            parts.push_back(part);
        }
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    return parts;
}

std::vector<std::string> DataDirs() {
    std::vector<std::string> dirs;
    std::string home = Env("XDG_DATA_HOME");
    if (home.empty() || home[0] != '/') {
        home = Env("HOME").empty() ? std::string() : Env("HOME") + "/.local/share";
    }
    if (!home.empty()) {
        dirs.push_back(home);
    }
    std::vector<std::string> system = SplitColons(Env("XDG_DATA_DIRS"));
    if (system.empty()) {
        system = {"/usr/local/share", "/usr/share"};
    }
    for (const std::string& d : system) {
        if (d[0] == '/') { // relative entries are ignored by the rules
            dirs.push_back(d);
        }
    }
    return dirs;
}

std::string ConfigHome() {
    std::string config = Env("XDG_CONFIG_HOME");
    if (config.empty() && !Env("HOME").empty()) {
        config = Env("HOME") + "/.config";
    }
    return config;
}

void Watch(const std::string& path) {
    Stamp stamp = StampOf(path);
    stamp.recorded = Now(CLOCK_REALTIME);
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.watched.size() >= kMaxWatchedPaths && s.watched.count(path) == 0) {
        s.overflowed = true;
        return;
    }
    s.watched.emplace(path, stamp);
}

std::uint64_t Generation(bool checkDisk) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::string environment = EnvironmentKey();
    if (environment != s.environment) {
        s.environment = environment;
        NextGeneration(s);
        return s.generation;
    }
    const std::int64_t now = Now(CLOCK_MONOTONIC);
    if (!checkDisk && now - s.checkedAt < kRecheckIntervalNs) {
        return s.generation;
    }
    s.checkedAt = now;
    bool changed = s.overflowed;
    for (auto it = s.watched.begin(); it != s.watched.end() && !changed; ++it) {
        const Stamp current = StampOf(it->first);
        // A path changed within the racy window of its stamp may have
        // changed again unseen.
        changed = current != it->second ||
                  (current.changed != 0 && current.changed >= it->second.recorded - kRacyWindowNs);
    }
    if (changed) {
        NextGeneration(s);
    }
    return s.generation;
}

} // namespace platform::desktop

// Socket inode -> owning process. The kernel keeps no such index, so every
// readable /proc/<pid>/fd is searched and each link read; that is most of
// the cost of a table read. Links are read with readlinkat relative to the
// open fd directory, so the kernel resolves one path component per link
// instead of four.
#include "sockettable.h"
#include "uniquefd.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sockets {

namespace {

// Walks the entries of an open directory. getdents64 has no libc wrapper on
// older systems, hence the raw call. Calls f(name) for every entry until f
// returns false.
template <typename F> void ForEachEntry(int dirFd, std::vector<char>& buffer, F&& f) {
    // Each round returns at least one entry or ends the walk; the bound only
    // guards against a directory that never ends.
    for (int round = 0; round < (1 << 22); ++round) {
        const long got = ::syscall(SYS_getdents64, dirFd, buffer.data(), buffer.size());
        if (got <= 0) {
            return;
        }
        const std::size_t total = static_cast<std::size_t>(got);
        std::size_t offset = 0;
        // d_reclen and d_name come from the kernel, but are still checked
        // against the bytes it said it wrote.
        constexpr std::size_t kNameOffset = offsetof(dirent64, d_name);
        while (offset + kNameOffset < total) {
            unsigned short reclen = 0;
            std::memcpy(&reclen, buffer.data() + offset + offsetof(dirent64, d_reclen), sizeof reclen);
            if (reclen <= kNameOffset || reclen > total - offset) {
                return;
            }
            const char* name = buffer.data() + offset + kNameOffset;
            if (std::memchr(name, '\0', reclen - kNameOffset) && !f(name)) {
                return;
            }
            offset += reclen;
        }
    }
}

bool ParsePid(const char* name, std::uint32_t& pid) {
    std::uint64_t value = 0;
    if (!*name) {
        return false;
    }
    for (const char* p = name; *p; ++p) {
        if (*p < '0' || *p > '9' || value > 0xFFFFFFFFu / 10) {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    if (value == 0 || value > 0xFFFFFFFFu) {
        return false;
    }
    pid = static_cast<std::uint32_t>(value);
    return true;
}

// "socket:[12345]" -> 12345.
bool ParseSocketLink(const char* link, std::size_t len, std::uint64_t& inode) {
    static constexpr char kPrefix[] = "socket:[";
    constexpr std::size_t kPrefixLen = sizeof kPrefix - 1;
    if (len < kPrefixLen + 2 || std::memcmp(link, kPrefix, kPrefixLen) != 0 || link[len - 1] != ']') {
        return false;
    }
    std::uint64_t value = 0;
    for (std::size_t i = kPrefixLen; i + 1 < len; ++i) {
        const char c = link[i];
        if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    inode = value;
    return true;
}

void FormatNumber(std::uint64_t value, char* out) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value && n < 20);
    for (int i = 0; i < n; ++i) {
        out[i] = digits[n - 1 - i];
    }
    out[n] = '\0';
}

// Descriptor names are decimal numbers, 0 included.
bool ParseFdNumber(const char* name, std::uint32_t& number) {
    if (name[0] == '0' && name[1] == '\0') {
        number = 0;
        return true;
    }
    return ParsePid(name, number);
}

// Where the last walk saw each socket: the lowest PID and one of its
// descriptors. A table read right after another (the UDP table after the
// TCP one) checks each of its sockets with one readlink against this record
// instead of walking every descriptor of every process again. A socket the
// record does not know (new, or without a readable owner), or whose
// descriptor no longer names it, sends the read back to the full walk.
struct Sighting {
    std::uint64_t inode;
    std::uint32_t pid;
    std::uint32_t fd;
    bool operator<(const Sighting& o) const { return inode != o.inode ? inode < o.inode : pid < o.pid; }
};

struct LastWalk {
    std::mutex mutex;
    std::chrono::steady_clock::time_point when;
    std::vector<Sighting> sightings; // sorted by inode, one per inode
};

LastWalk& TheLastWalk() {
    static LastWalk walk;
    return walk;
}

// Beyond this age a process of lower PID may have received the socket
// meanwhile; within it, the record is as good as a fresh walk.
constexpr std::chrono::milliseconds kLastWalkLifetime{1000};

bool OwnersFromLastWalk(int procFd, const std::vector<std::uint64_t>& inodes,
                        std::vector<std::uint32_t>& owners) {
    LastWalk& last = TheLastWalk();
    std::lock_guard<std::mutex> lock(last.mutex);
    if (last.sightings.empty() || std::chrono::steady_clock::now() - last.when > kLastWalkLifetime) {
        return false;
    }
    for (std::size_t i = 0; i < inodes.size(); ++i) {
        const auto it =
            std::lower_bound(last.sightings.begin(), last.sightings.end(), Sighting{inodes[i], 0, 0});
        if (it == last.sightings.end() || it->inode != inodes[i]) {
            return false;
        }
        char path[48];
        std::snprintf(path, sizeof path, "%u/fd/%u", it->pid, it->fd);
        char link[64];
        const ssize_t len = ::readlinkat(procFd, path, link, sizeof link);
        std::uint64_t inode = 0;
        if (len <= 0 || !ParseSocketLink(link, static_cast<std::size_t>(len), inode) || inode != inodes[i]) {
            return false;
        }
        owners[i] = it->pid;
    }
    return true;
}

void RememberWalk(std::vector<Sighting> sightings) {
    std::sort(sightings.begin(), sightings.end());
    sightings.erase(std::unique(sightings.begin(), sightings.end(),
                                [](const Sighting& a, const Sighting& b) { return a.inode == b.inode; }),
                    sightings.end());
    LastWalk& last = TheLastWalk();
    std::lock_guard<std::mutex> lock(last.mutex);
    last.sightings = std::move(sightings);
    last.when = std::chrono::steady_clock::now();
}

} // namespace

std::vector<std::uint32_t> FindOwners(const std::vector<std::uint64_t>& inodes) {
    std::vector<std::uint32_t> owners(inodes.size(), 0);
    if (inodes.empty()) {
        return owners;
    }
    UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc.get() < 0) {
        return owners;
    }
    if (OwnersFromLastWalk(proc.get(), inodes, owners)) {
        return owners;
    }
    std::fill(owners.begin(), owners.end(), 0);
    std::vector<Sighting> sightings;

    std::vector<char> procBuffer(32 * 1024);
    std::vector<char> fdBuffer(64 * 1024);
    std::size_t unowned = inodes.size();
    std::uint32_t lastPid = 0;
    bool ascending = true;

    ForEachEntry(proc.get(), procBuffer, [&](const char* name) {
        std::uint32_t pid = 0;
        if (!ParsePid(name, pid)) {
            return true;
        }
        // /proc lists processes by rising PID; while that holds, the first
        // owner found is the lowest, and once every socket has one the rest
        // of the processes cannot change the answer.
        ascending = ascending && pid > lastPid;
        lastPid = pid;

        char path[32];
        std::snprintf(path, sizeof path, "%u/fd", pid);
        // A process that is gone or not ours to read simply owns nothing.
        UniqueFd fdDir(::openat(proc.get(), path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fdDir.get() < 0) {
            return true;
        }
        // Reads one link; true when the descriptor exists.
        auto visit = [&](const char* fdName, std::uint32_t fd) {
            char link[64];
            const ssize_t len = ::readlinkat(fdDir.get(), fdName, link, sizeof link);
            std::uint64_t inode = 0;
            if (len <= 0) {
                return false;
            }
            if (!ParseSocketLink(link, static_cast<std::size_t>(len), inode)) {
                return true;
            }
            sightings.push_back(Sighting{inode, pid, fd});
            const auto it = std::lower_bound(inodes.begin(), inodes.end(), inode);
            if (it == inodes.end() || *it != inode) {
                return true;
            }
            std::uint32_t& owner = owners[static_cast<std::size_t>(it - inodes.begin())];
            if (owner == 0) {
                owner = pid;
                --unowned;
            } else if (pid < owner) {
                owner = pid;
            }
            return true;
        };

        // Listing the directory costs half as much again as reading the
        // links. The kernel gives the number of open descriptors as the
        // directory's size and hands out the lowest free number first, so
        // the links are usually found by counting up from 0. Holes beyond a
        // small allowance, or a table that changes meanwhile, fall back to
        // the listing for the numbers not yet tried.
        struct stat st;
        const long expected = ::fstat(fdDir.get(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
        long next = 0;
        if (expected > 0) {
            const long missAllowance = 64 + expected / 16;
            long hits = 0, misses = 0;
            char fdName[24];
            for (; hits < expected && misses <= missAllowance; ++next) {
                FormatNumber(static_cast<std::uint64_t>(next), fdName);
                if (visit(fdName, static_cast<std::uint32_t>(next))) {
                    ++hits;
                } else {
                    ++misses;
                }
            }
            if (hits >= expected) {
                return !(ascending && unowned == 0);
            }
        }
        ForEachEntry(fdDir.get(), fdBuffer, [&](const char* fdName) {
            std::uint32_t number = 0;
            if (ParseFdNumber(fdName, number) && static_cast<long>(number) >= next) {
                visit(fdName, number);
            }
            return true;
        });
        return !(ascending && unowned == 0);
    });
    RememberWalk(std::move(sightings));
    return owners;
}

} // namespace sockets

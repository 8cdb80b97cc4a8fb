// Socket inode -> owning process. The kernel keeps no such index, so a walk
// searches every readable /proc/<pid>/fd and reads each link; that is most
// of the cost of a table read, and reads between walks only check what the
// last one found (see OwnerRecord). Links are read with readlinkat relative to the
// open fd directory, so the kernel resolves one path component per link
// instead of four.
#include "bpf_owners.h"
#include "sockettable.h"
#include "uniquefd.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <tuple>
#include <unistd.h>
#include <unordered_map>
#include <utility>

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

// What the walks found, kept between table reads. Most sockets live for many
// cycles with the same owner, and a full walk reads every descriptor of every
// process; so a read checks each socket it already knows with one link of
// its owner, and walks only when that leaves something open:
// - A known socket keeps its owner while the descriptor where the owner held
//   it still names it. The check goes through the owner's /proc/<pid>/fd
//   held open since the walk, which belongs to that process and not to its
//   ID: once the process has ended, every check through it fails, even if
//   its ID was given to a new process meanwhile.
// - A socket a walk looked for without finding a readable owner (another
//   user's, an orphan) is known to have none.
// - The lowest PID wins when processes share a socket. Sharing begins with a
//   fork (or a descriptor sent to another process): every process that was
//   not there at the last read has its descriptors read, and takes over any
//   socket it holds under a lower PID. When the owner ends or lets go, its
//   check fails and the sockets it held are walked for afresh.
// - Anything else (a new socket, a failed check) walks every process, and so
//   does a read after kFullWalkInterval in any case: a descriptor sent to a
//   process that was already there is seen by then.
struct Sighting {
    std::uint64_t inode;
    std::uint32_t pid;
    std::uint32_t fd;
    bool operator<(const Sighting& o) const { return inode != o.inode ? inode < o.inode : pid < o.pid; }
};

constexpr std::chrono::seconds kFullWalkInterval{30};
// Descriptor folders held open between reads, one per owning process; beyond
// this many, the rest are checked by path.
constexpr std::size_t kMaxHeldFolders = 128;

struct OwnerRecord {
    std::mutex mutex;
    bool valid = false;
    std::chrono::steady_clock::time_point fullWalkAt;
    std::vector<Sighting> sightings; // sorted by inode, one per inode: its lowest PID
    // Sockets looked for without a readable owner, and whether a read asked
    // for each since the last full walk (the others are let go then).
    std::unordered_map<std::uint64_t, bool> ownerless;
    std::vector<std::uint32_t> pids;                       // sorted: the processes there at the last read
    std::unordered_map<std::uint32_t, UniqueFd> fdFolders; // owner PID -> its /proc/<pid>/fd
};

OwnerRecord& TheRecord() {
    static OwnerRecord record;
    return record;
}

bool ReadSocketInode(int dirFd, const char* path, std::uint64_t& inode) {
    char link[64];
    const ssize_t len = ::readlinkat(dirFd, path, link, sizeof link);
    return len > 0 && ParseSocketLink(link, static_cast<std::size_t>(len), inode);
}

// Calls visit(pid, fd, inode) for every socket descriptor of every process in
// pids (ascending), or of every process when pids is null.
template <typename F> void WalkProcesses(int procFd, const std::vector<std::uint32_t>* pids, F&& visit) {
    std::vector<char> fdBuffer(64 * 1024);
    auto walkOne = [&](std::uint32_t pid) {
        char path[32];
        std::snprintf(path, sizeof path, "%u/fd", pid);
        // A process that is gone or not ours to read simply owns nothing.
        UniqueFd fdDir(::openat(procFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fdDir.get() < 0) {
            return;
        }
        // Reads one link; true when the descriptor exists.
        auto readOne = [&](const char* fdName, std::uint32_t fd) {
            char link[64];
            const ssize_t len = ::readlinkat(fdDir.get(), fdName, link, sizeof link);
            if (len <= 0) {
                return false;
            }
            std::uint64_t inode = 0;
            if (ParseSocketLink(link, static_cast<std::size_t>(len), inode)) {
                visit(pid, fd, inode);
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
                if (readOne(fdName, static_cast<std::uint32_t>(next))) {
                    ++hits;
                } else {
                    ++misses;
                }
            }
            if (hits >= expected) {
                return;
            }
        }
        ForEachEntry(fdDir.get(), fdBuffer, [&](const char* fdName) {
            std::uint32_t number = 0;
            if (ParseFdNumber(fdName, number) && static_cast<long>(number) >= next) {
                readOne(fdName, number);
            }
            return true;
        });
    };
    if (pids != nullptr) {
        for (const std::uint32_t pid : *pids) {
            walkOne(pid);
        }
        return;
    }
    std::vector<char> procBuffer(32 * 1024);
    ForEachEntry(procFd, procBuffer, [&](const char* name) {
        std::uint32_t pid = 0;
        if (ParsePid(name, pid)) {
            walkOne(pid);
        }
        return true;
    });
}

std::vector<std::uint32_t> ListProcesses(int procFd) {
    std::vector<std::uint32_t> pids;
    std::vector<char> buffer(32 * 1024);
    // A fresh descriptor: getdents continues where the last listing of the
    // same one stopped.
    UniqueFd dir(::openat(procFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        return pids;
    }
    ForEachEntry(dir.get(), buffer, [&](const char* name) {
        std::uint32_t pid = 0;
        if (ParsePid(name, pid)) {
            pids.push_back(pid);
        }
        return true;
    });
    std::sort(pids.begin(), pids.end());
    return pids;
}

// Keeps the lowest PID per inode.
void KeepLowest(std::vector<Sighting>& sightings) {
    std::sort(sightings.begin(), sightings.end());
    sightings.erase(std::unique(sightings.begin(), sightings.end(),
                                [](const Sighting& a, const Sighting& b) { return a.inode == b.inode; }),
                    sightings.end());
}

// Holds the descriptor folders of the owners of inodes open for the checks
// of the next reads; lets go of those of processes that own nothing now.
void HoldFolders(OwnerRecord& record, int procFd, const std::vector<std::uint32_t>& owners, bool prune) {
    if (prune) {
        std::vector<std::uint32_t> owning;
        for (const Sighting& s : record.sightings) {
            owning.push_back(s.pid);
        }
        std::sort(owning.begin(), owning.end());
        for (auto it = record.fdFolders.begin(); it != record.fdFolders.end();) {
            it = std::binary_search(owning.begin(), owning.end(), it->first) ? std::next(it)
                                                                             : record.fdFolders.erase(it);
        }
    }
    for (const std::uint32_t pid : owners) {
        if (pid == 0 || record.fdFolders.size() >= kMaxHeldFolders || record.fdFolders.count(pid) != 0) {
            continue;
        }
        char path[32];
        std::snprintf(path, sizeof path, "%u/fd", pid);
        record.fdFolders.emplace(
            std::piecewise_construct, std::forward_as_tuple(pid),
            std::forward_as_tuple(::openat(procFd, path, O_PATH | O_DIRECTORY | O_CLOEXEC)));
    }
}

// Walks every process and keeps what it saw of every socket.
void FullWalk(OwnerRecord& record, int procFd, const std::vector<std::uint64_t>& inodes,
              std::vector<std::uint32_t> pidsBefore) {
    std::vector<Sighting> sightings;
    WalkProcesses(procFd, nullptr, [&](std::uint32_t pid, std::uint32_t fd, std::uint64_t inode) {
        sightings.push_back(Sighting{inode, pid, fd});
    });
    KeepLowest(sightings);
    auto seen = [&sightings](std::uint64_t inode) {
        const auto it = std::lower_bound(sightings.begin(), sightings.end(), Sighting{inode, 0, 0});
        return it != sightings.end() && it->inode == inode;
    };
    for (auto it = record.ownerless.begin(); it != record.ownerless.end();) {
        if (!it->second || seen(it->first)) {
            it = record.ownerless.erase(it);
        } else {
            it->second = false;
            ++it;
        }
    }
    for (const std::uint64_t inode : inodes) {
        if (!seen(inode)) {
            record.ownerless[inode] = true;
        }
    }
    record.sightings = std::move(sightings);
    // Listed before the walk: a process that starts during it is walked
    // again at the next read.
    record.pids = std::move(pidsBefore);
    record.fullWalkAt = std::chrono::steady_clock::now();
    record.valid = true;
}

// The owner of each inode from the record, checked; false when a walk is due.
bool OwnersFromRecord(OwnerRecord& record, int procFd, const std::vector<std::uint64_t>& inodes,
                      const std::vector<std::uint32_t>& pidsNow, std::vector<std::uint32_t>& owners) {
    // The processes started since the last read may share known sockets.
    std::vector<std::uint32_t> started;
    std::set_difference(pidsNow.begin(), pidsNow.end(), record.pids.begin(), record.pids.end(),
                        std::back_inserter(started));
    std::vector<Sighting> newcomers;
    WalkProcesses(procFd, &started, [&](std::uint32_t pid, std::uint32_t fd, std::uint64_t inode) {
        newcomers.push_back(Sighting{inode, pid, fd});
    });
    KeepLowest(newcomers);

    for (std::size_t i = 0; i < inodes.size(); ++i) {
        const std::uint64_t inode = inodes[i];
        const auto fresh = std::lower_bound(newcomers.begin(), newcomers.end(), Sighting{inode, 0, 0});
        const bool byNewcomer = fresh != newcomers.end() && fresh->inode == inode;
        const auto known =
            std::lower_bound(record.sightings.begin(), record.sightings.end(), Sighting{inode, 0, 0});
        if (known != record.sightings.end() && known->inode == inode) {
            std::uint64_t seen = 0;
            char name[48];
            const auto folder = record.fdFolders.find(known->pid);
            if (folder != record.fdFolders.end() && folder->second.get() >= 0) {
                FormatNumber(known->fd, name);
                if (!ReadSocketInode(folder->second.get(), name, seen)) {
                    seen = 0;
                }
            } else if (folder == record.fdFolders.end()) {
                std::snprintf(name, sizeof name, "%u/fd/%u", known->pid, known->fd);
                if (!ReadSocketInode(procFd, name, seen)) {
                    seen = 0;
                }
            }
            if (seen != inode) {
                return false; // the owner let go of it, or has ended
            }
            owners[i] = byNewcomer ? std::min(known->pid, fresh->pid) : known->pid;
        } else if (const auto none = record.ownerless.find(inode); none != record.ownerless.end()) {
            // Had no readable owner; a process started since may hold it.
            none->second = true;
            owners[i] = byNewcomer ? fresh->pid : 0;
        } else {
            return false; // never seen
        }
    }
    // What the newcomers hold is part of the record from now on.
    if (!newcomers.empty()) {
        record.sightings.insert(record.sightings.end(), newcomers.begin(), newcomers.end());
        KeepLowest(record.sightings);
        for (const Sighting& s : newcomers) {
            record.ownerless.erase(s.inode);
        }
    }
    record.pids = pidsNow;
    return true;
}

} // namespace

std::vector<std::uint32_t> FindOwners(const std::vector<std::uint64_t>& inodes) {
    std::vector<std::uint32_t> owners(inodes.size(), 0);
    if (inodes.empty()) {
        return owners;
    }
    // Where the kernel can list every socket descriptor itself, that is one
    // pass and no record to keep.
    std::vector<SocketHolder> holders;
    if (ListSocketHoldersInKernel(holders)) {
        std::sort(holders.begin(), holders.end(), [](const SocketHolder& a, const SocketHolder& b) {
            return a.inode != b.inode ? a.inode < b.inode : a.pid < b.pid;
        });
        auto holder = holders.begin();
        for (std::size_t i = 0; i < inodes.size(); ++i) {
            holder =
                std::lower_bound(holder, holders.end(), inodes[i],
                                 [](const SocketHolder& h, std::uint64_t inode) { return h.inode < inode; });
            owners[i] = holder != holders.end() && holder->inode == inodes[i] ? holder->pid : 0;
        }
        return owners;
    }
    UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc.get() < 0) {
        return owners;
    }
    OwnerRecord& record = TheRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    std::vector<std::uint32_t> pidsNow = ListProcesses(proc.get());
    const bool due =
        !record.valid || std::chrono::steady_clock::now() - record.fullWalkAt > kFullWalkInterval;
    if (!due && OwnersFromRecord(record, proc.get(), inodes, pidsNow, owners)) {
        HoldFolders(record, proc.get(), owners, false);
        return owners;
    }
    FullWalk(record, proc.get(), inodes, std::move(pidsNow));
    for (std::size_t i = 0; i < inodes.size(); ++i) {
        const auto it =
            std::lower_bound(record.sightings.begin(), record.sightings.end(), Sighting{inodes[i], 0, 0});
        owners[i] = it != record.sightings.end() && it->inode == inodes[i] ? it->pid : 0;
    }
    HoldFolders(record, proc.get(), owners, true);
    return owners;
}

} // namespace sockets

// Socket inode -> owning process. The kernel keeps no such index, so every
// readable /proc/<pid>/fd is walked and each link read; that is most of the
// cost of a table read. Directories are read with getdents64 and links with
// readlinkat relative to the open fd directory, so the kernel resolves one
// path component per link instead of four.
#include "sockettable.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sockets {

namespace {

class DirFd {
public:
    explicit DirFd(int fd) : m_fd(fd) {}
    DirFd(const DirFd&) = delete;
    DirFd& operator=(const DirFd&) = delete;
    ~DirFd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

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

} // namespace

std::vector<std::uint32_t> FindOwners(const std::vector<std::uint64_t>& inodes) {
    std::vector<std::uint32_t> owners(inodes.size(), 0);
    if (inodes.empty()) {
        return owners;
    }
    DirFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc.get() < 0) {
        return owners;
    }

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
        // A process that is gone or not ours to inspect simply owns nothing.
        DirFd fdDir(::openat(proc.get(), path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fdDir.get() < 0) {
            return true;
        }
        ForEachEntry(fdDir.get(), fdBuffer, [&](const char* fdName) {
            if (fdName[0] == '.') {
                return true;
            }
            char link[64];
            const ssize_t len = ::readlinkat(fdDir.get(), fdName, link, sizeof link);
            std::uint64_t inode = 0;
            if (len <= 0 || !ParseSocketLink(link, static_cast<std::size_t>(len), inode)) {
                return true;
            }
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
        });
        return !(ascending && unowned == 0);
    });
    return owners;
}

} // namespace sockets

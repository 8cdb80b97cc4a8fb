/*
 * Reads a regular file whole, up to a size cap, by opening its path with O_PATH, checking what was
 * opened, and then reopening that same descriptor through /proc/self/fd for reading. The
 * FileIdentity taken from the first fstat is compared, through SameFile, with fstat results taken
 * before and after the reopen, and the read is refused when they differ. ReadExactly then fills
 * the buffer with pread at explicit offsets, retrying on interrupts. Fd owns each descriptor,
 * closes it on Reset and passes it on in move assignment.
 */
#include "files.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace platform::files {

FileIdentity IdentityOf(const struct stat& st) {
    FileIdentity id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    // A negative size counts as 0; the change time becomes nanoseconds, so 2 s and 5 ns give
    // 2000000005.
    id.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    id.changeTimeNs = std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return id;
}

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        // A self-move would close the descriptor it keeps, hence the check.
        Reset(o.Release());
    }
    return *this;
}

void Fd::Reset(int fd) {
    if (m_fd >= 0) {
        close(m_fd);
    }
    m_fd = fd;
}

Fd OpenPath(const std::string& path, struct stat& st) {
    // O_PATH opens the file without read access, only so it can be stat'ed and later reopened; any
    // failure returns an empty Fd.
    Fd fd(open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd.Valid() || fstat(fd.Get(), &st) != 0) {
        return Fd();
    }
    return fd;
}

Fd ReopenForReading(int pathFd, const FileIdentity& expected) {
    struct stat st {};
    if (fstat(pathFd, &st) != 0 || !S_ISREG(st.st_mode) || !IdentityOf(st).SameFile(expected)) {
        return Fd();
    }
    // The descriptor's own file, not whatever its path names by now.
    const std::string self = "/proc/self/fd/" + std::to_string(pathFd);
    Fd fd(open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !IdentityOf(st).SameFile(expected)) {
        return Fd();
    }
    return fd;
}

bool ReadExactly(int fd, std::uint64_t offset, std::size_t len, void* out) {
    auto* p = static_cast<char*>(out);
    std::size_t got = 0;
    while (got < len) {
        const ssize_t n = pread(fd, p + got, len - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file before len bytes, as when the file has shrunk, fails the read.
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool ReadRegularFile(const std::string& path, std::size_t cap, std::string& out, FileIdentity* identity) {
    struct stat st {};
    const Fd pathFd = OpenPath(path, st);
    if (!pathFd.Valid() || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<unsigned long long>(st.st_size) > cap) {
        return false;
    }
    const FileIdentity id = IdentityOf(st);
    const Fd fd = ReopenForReading(pathFd.Get(), id);
    if (!fd.Valid()) {
        return false;
    }
    out.assign(static_cast<std::size_t>(id.size), '\0');
    if (!ReadExactly(fd.Get(), 0, out.size(), &out[0])) {
        out.clear();
        return false;
    }
    if (identity != nullptr) {
        *identity = id;
    }
    return true;
}

} // namespace platform::files

// Reading files that other users control. Nothing is opened for reading
// before its descriptor shows a regular file: a path is first opened with
// O_PATH, which runs no driver and never blocks, and the file behind that
// descriptor is then reopened for reading, so a file swapped in between is
// never the one read. Reads are bounded preads: a file cut short meanwhile
// gives a short read and a refusal, never a signal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>

namespace platform::files {

// What a file is, as far as a later look can tell it changed: device and
// inode, size and change time (ns).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t changeTimeNs = 0;

    bool SameFile(const FileIdentity& o) const { return device == o.device && inode == o.inode; }
    bool operator==(const FileIdentity& o) const {
        return SameFile(o) && size == o.size && changeTimeNs == o.changeTimeNs;
    }
    bool operator!=(const FileIdentity& o) const { return !(*this == o); }
};

FileIdentity IdentityOf(const struct stat& st);

// A descriptor closed when its owner goes.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(Fd&& o) noexcept : m_fd(o.Release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Reset(); }

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    int Release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Reset(int fd = -1);

private:
    int m_fd;
};

// An O_PATH descriptor of path (links followed) and what fstat says of it.
Fd OpenPath(const std::string& path, struct stat& st);

// The regular file behind an O_PATH descriptor, opened for reading
// (non-blocking, no controlling terminal). Invalid when it is no regular
// file or no longer the file `expected` names.
Fd ReopenForReading(int pathFd, const FileIdentity& expected);

// Exactly len bytes at offset; false on a short read (the file was cut
// meanwhile) or an error.
bool ReadExactly(int fd, std::uint64_t offset, std::size_t len, void* out);

// The whole regular file at path, when it holds at most cap bytes. Anything
// else (absent, a FIFO, a device, a folder, too large, cut while read) is
// false. `identity`, when given, receives what the file was.
bool ReadRegularFile(const std::string& path, std::size_t cap, std::string& out,
                     FileIdentity* identity = nullptr);

} // namespace platform::files

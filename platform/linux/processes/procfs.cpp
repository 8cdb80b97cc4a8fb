/*
 * Readers of /proc shared by the process calls. Paths are built from a pid, small files are read
 * whole up to a cap, and parsers turn stat and cmdline text into the command name, start time and
 * argv[0], which NameFromArgv0AndComm joins into one display name. ReadExeLink and ReadExeLinkAt
 * share ReadLinkText; the latter reads relative to an O_PATH directory from OpenProcessDir.
 * Failures come back as false or empty, with errno from the failing call.
 */
#include "procfs.h"

#include "linux/sockets/decimal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::procfs {

namespace {

std::string ProcPath(std::uint32_t pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// Reads at most cap bytes of a small /proc file.
bool ReadSmallFile(const std::string& path, std::string& out, std::size_t cap) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    out.clear();
    char buf[4096];
    bool ok = true;
    // The last chunk is trimmed to what the cap allows. With cap 4096 and a 5000-byte file, the
    // first read fills out to 4096 and the loop ends.
    while (out.size() < cap) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ok = false;
            break;
        }
        if (n == 0) {
            break;
        }
        out.append(buf, std::min(static_cast<std::size_t>(n), cap - out.size()));
    }
    // close may overwrite errno, so it is kept, and the caller sees the error from open or read.
    const int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

bool ParsePid(const char* name, std::uint32_t& pid) {
    // A leading '0' or any other character is refused, so ".", "..", "self" and "0123" are not
    // taken as pids.
    if (name[0] < '1' || name[0] > '9') {
        return false;
    }
    std::uint64_t v = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        v = v * 10 + static_cast<std::uint64_t>(*p - '0');
        // The check runs after every digit, so "4294967296" is refused before the value can wrap.
        if (v > UINT32_MAX) {
            return false;
        }
    }
    pid = static_cast<std::uint32_t>(v);
    return true;
}

} // namespace

std::vector<std::uint32_t> ListPids() {
    std::vector<std::uint32_t> pids;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) {
        return pids;
    }
    while (const dirent* e = readdir(dir)) {
        std::uint32_t pid = 0;
        if (ParsePid(e->d_name, pid)) {
            pids.push_back(pid);
        }
    }
    closedir(dir);
    return pids;
}

namespace {

bool ReadLinkText(int dirFd, const char* path, std::string& target) {
    char buf[PATH_MAX];
    const ssize_t n = readlinkat(dirFd, path, buf, sizeof(buf));
    if (n <= 0) {
        if (n == 0) {
            errno = ENOENT;
        }
        return false;
    }
    // readlinkat neither adds a NUL nor reports truncation. A result that fills the whole buffer
    // may have been cut, so it fails with ENAMETOOLONG.
    if (static_cast<std::size_t>(n) >= sizeof(buf)) {
        errno = ENAMETOOLONG;
        return false;
    }
    target.assign(buf, static_cast<std::size_t>(n));
    return true;
}

} // namespace

bool ReadExeLink(std::uint32_t pid, std::string& target) {
    return ReadLinkText(AT_FDCWD, ProcPath(pid, "exe").c_str(), target);
}

int OpenProcessDir(std::uint32_t pid) {
    return open(("/proc/" + std::to_string(pid)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

bool ReadExeLinkAt(int processDir, std::string& target) {
    return ReadLinkText(processDir, "exe", target);
}

std::string StripDeletedSuffix(const std::string& target) {
    static const char kSuffix[] = " (deleted)";
    const std::size_t len = sizeof(kSuffix) - 1;
    // Text that is exactly the suffix, or ends otherwise, comes back unchanged.
    if (target.size() <= len || target.compare(target.size() - len, len, kSuffix) != 0) {
        return target;
    }
    struct stat st {};
    if (lstat(target.c_str(), &st) == 0) {
        return target; // a file really named so
    }
    // "/usr/bin/foo (deleted)" with no file by that name gives "/usr/bin/foo".
    return target.substr(0, target.size() - len);
}

bool ParseStat(const char* text, std::size_t len, StatFacts& facts) {
    // "pid (comm) state ppid ...": comm may hold ')' and blanks, so it ends at
    // the last ')'.
    const char* open = static_cast<const char*>(std::memchr(text, '(', len));
    if (open == nullptr) {
        return false;
    }
    const char* close = nullptr;
    // The scan stops at open+1, so an empty name "()" is still found.
    for (const char* p = text + len; p > open + 1;) {
        --p;
        if (*p == ')') {
            close = p;
            break;
        }
    }
    // A name longer than 64 bytes is taken as malformed.
    if (close == nullptr || close - open - 1 > 64) {
        return false;
    }
    // After ") " come fields 3 onward; starttime is field 22.
    const char* p = close + 1;
    const char* end = text + len;
    // The name is field 2, so the first token after ')' becomes field 3 (the state) when it is
    // counted.
    int field = 2;
    std::uint64_t start = 0;
    bool have = false;
    while (p < end && field < 22) {
        while (p < end && *p == ' ') {
            ++p;
        }
        if (p >= end) {
            break;
        }
        ++field;
        const char* tokenEnd = p;
        // The token also stops at '\n', so a last field does not carry the line end.
        while (tokenEnd < end && *tokenEnd != ' ' && *tokenEnd != '\n') {
            ++tokenEnd;
        }
        if (field == 22) {
            if (!ReadDecimal(p, tokenEnd, start)) {
                return false;
            }
            have = true;
        }
        p = tokenEnd;
    }
    // Text with fewer than 22 fields fails here, and facts is left untouched.
    if (!have) {
        return false;
    }
    facts.comm.assign(open + 1, static_cast<std::size_t>(close - open - 1));
    facts.startTime = start;
    return true;
}

bool ReadStat(std::uint32_t pid, StatFacts& facts) {
    std::string text;
    if (!ReadSmallFile(ProcPath(pid, "stat"), text, 4096)) {
        return false;
    }
    return ParseStat(text.data(), text.size(), facts);
}

std::string ReadArgv0(std::uint32_t pid) {
    std::string text;
    if (!ReadSmallFile(ProcPath(pid, "cmdline"), text, 8192)) {
        return std::string();
    }
    return Argv0FromCmdline(text);
}

std::string Argv0FromCmdline(const std::string& text) {
    const std::size_t nul = text.find('\0');
    return nul == std::string::npos ? text : text.substr(0, nul);
}

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string NameFromArgv0AndComm(const std::string& argv0, const std::string& comm) {
    // A cut match counts too. Comm "averylongprogra" (15 bytes) agrees with base
    // "averylongprogramname".
    const auto agrees = [&comm](const std::string& base) {
        if (base.empty()) {
            return false;
        }
        // The kernel keeps 15 bytes of the file name.
        return base == comm || (comm.size() == 15 && base.size() > 15 && base.compare(0, 15, comm) == 0);
    };
    const std::string whole = BaseName(argv0);
    if (agrees(whole)) {
        return whole;
    }
    // Some programs rewrite their argument area ("name: details"); try the
    // first word too.
    const std::size_t blank = argv0.find(' ');
    // For argv0 "/usr/bin/python3 script", the whole base "python3 script" fails against comm
    // "python3", but the first word gives "python3".
    if (blank != std::string::npos) {
        const std::string first = BaseName(argv0.substr(0, blank));
        if (agrees(first)) {
            return first;
        }
    }
    // The fallback is used when neither base agrees, including for an empty argv0, as kernel
    // threads have.
    return comm;
}

} // namespace platform::procfs

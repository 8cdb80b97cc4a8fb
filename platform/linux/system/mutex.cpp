// Named mutexes as open-file-description locks on files in a machine-wide
// directory. The kernel drops the lock when the process ends, however it
// ends, so a crashed instance never leaves a stale mutex behind.
//
// Each file belongs to the user who made it and is readable by nobody else
// (0600): another user can neither see our lock through it nor hold it to
// block us. Meeting a file of another user means that user's mutex, which we
// may not open - no handle, as on Windows.
#include "mutex.h"

#include "kernelobject.h"
#include "linux/sockets/uniquefd.h"
#include "win32.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char kDirectory[] = "/tmp/.tarvex-locks";
constexpr int kMaxAttempts = 8;

// Holds the locked file open: the lock lives as long as the handle.
struct NamedMutex : platform::KernelObject {
    explicit NamedMutex(int f) : fd(f) {}
    UniqueFd fd;
};

// An unnamed mutex is private to the process; nothing to lock.
struct UnnamedMutex : platform::KernelObject {};

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xc0 | (c >> 6));
        out += char(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += char(0xe0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3f));
        out += char(0x80 | (c & 0x3f));
    } else {
        out += char(0xf0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3f));
        out += char(0x80 | ((c >> 6) & 0x3f));
        out += char(0x80 | (c & 0x3f));
    }
}

bool plainChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

std::string escape(const std::wstring& name) {
    std::string utf8;
    for (wchar_t wc : name) {
        char32_t c = char32_t(wc);
        if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
            c = 0xfffd;
        appendUtf8(utf8, c);
    }
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (plainChar(c) && !(i == 0 && c == '.')) {
            out += char(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// Opens the lock directory, creating it like /tmp (sticky, writable by all)
// when it is missing. A symlink in its place is refused, as is a folder that
// any user could rename our files out of.
int openDirectory() {
    const bool created = mkdir(kDirectory, 01777) == 0;
    const int dfd = open(kDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0)
        return -1;
    // mkdir is subject to the umask; the folder is meant for every user.
    if (created)
        fchmod(dfd, 01777);
    struct stat st;
    if (fstat(dfd, &st) != 0 || !S_ISDIR(st.st_mode) ||
        ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0 && st.st_uid != 0 &&
         st.st_uid != geteuid())) {
        close(dfd);
        errno = EACCES;
        return -1;
    }
    return dfd;
}

struct flock wholeFile(short type) {
    struct flock lk {};
    lk.l_type = type;
    lk.l_whence = SEEK_SET;
    lk.l_start = 0;
    lk.l_len = 0;
    return lk;
}

// True when the name still leads to the file we hold, i.e. nobody replaced
// it between our open and our lock.
bool stillLinked(int dfd, const std::string& file, const struct stat& held) {
    struct stat now;
    return fstatat(dfd, file.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == held.st_dev &&
           now.st_ino == held.st_ino;
}

HANDLE fail(DWORD error) {
    SetLastError(error);
    return nullptr;
}

} // namespace

namespace platform {

const char* MutexDirectory() {
    return kDirectory;
}

std::string MutexFileName(const wchar_t* name) {
    if (name == nullptr || *name == L'\0')
        return {};
    std::wstring rest(name);
    std::string prefix;
    static const std::wstring global = L"Global\\";
    static const std::wstring local = L"Local\\";
    if (rest.compare(0, global.size(), global) == 0) {
        rest.erase(0, global.size());
    } else {
        if (rest.compare(0, local.size(), local) == 0)
            rest.erase(0, local.size());
        // The session namespace of Windows is closest to "this user" here.
        prefix = "u" + std::to_string(geteuid()) + "-";
    }
    if (rest.empty())
        return {};
    std::string file = prefix + escape(rest);
    if (file.size() > NAME_MAX)
        return {};
    return file;
}

} // namespace platform

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName) {
    (void)lpMutexAttributes;
    // Ownership is the lock itself: it is taken whenever the mutex is new,
    // which is all the callers of a named mutex here rely on.
    (void)bInitialOwner;

    if (lpName == nullptr || *lpName == L'\0') {
        SetLastError(ERROR_SUCCESS);
        return new UnnamedMutex;
    }
    const std::string file = platform::MutexFileName(lpName);
    if (file.empty())
        return fail(ERROR_INVALID_PARAMETER);

    UniqueFd dir(openDirectory());
    if (dir.get() < 0)
        return fail(ERROR_ACCESS_DENIED);

    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        // Never O_CREAT an existing file: in a sticky folder the kernel may
        // refuse that for a file of another user even when a plain open works.
        UniqueFd fd(openat(dir.get(), file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0 && errno == ENOENT)
            fd.reset(openat(dir.get(), file.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        if (fd.get() < 0) {
            if (errno == EEXIST || errno == ENOENT)
                continue; // raced with another creator or remover
            // ELOOP (a symlink in its place), EACCES (another user's file), ...
            return fail(ERROR_ACCESS_DENIED);
        }

        struct stat st;
        if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return fail(ERROR_ACCESS_DENIED);

        if (st.st_uid != geteuid()) {
            // Another user's mutex. While it is held it is theirs alone; a file
            // left behind by an ended instance is removed when we may.
            struct flock probe = wholeFile(F_WRLCK);
            if (fcntl(fd.get(), F_OFD_GETLK, &probe) != 0 || probe.l_type != F_UNLCK)
                return fail(ERROR_ACCESS_DENIED);
            if (unlinkat(dir.get(), file.c_str(), 0) != 0)
                return fail(ERROR_ACCESS_DENIED);
            continue;
        }

        struct flock lk = wholeFile(F_WRLCK);
        if (fcntl(fd.get(), F_OFD_SETLK, &lk) != 0) {
            if (errno != EAGAIN && errno != EACCES)
                return fail(ERROR_ACCESS_DENIED);
            SetLastError(ERROR_ALREADY_EXISTS);
            return new NamedMutex(fd.release());
        }
        if (!stillLinked(dir.get(), file, st))
            continue; // the file was replaced under us; our lock guards nothing
        SetLastError(ERROR_SUCCESS);
        return new NamedMutex(fd.release());
    }
    return fail(ERROR_ACCESS_DENIED);
}

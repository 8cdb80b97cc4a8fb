// Named mutexes as open-file-description locks on files in a folder of the
// calling user's own. The kernel drops the lock when the process ends, however
// it ends, so a crashed instance never leaves a stale mutex behind, and a file
// left behind is simply locked again by the next instance of that user.
//
// The folder belongs to one user ID alone (owner and mode checked on its
// descriptor), so another user can neither take, block nor see our mutexes,
// just as a mutex of another user's session on Windows is not ours to open.
// Its place depends on nothing but the user ID. Another user may create that
// place in /tmp before we do; we then take the next candidate, the same one at
// every start. A start that took a lock also looks at every other candidate,
// so an instance that lives in a later one is still found after the planted
// place has gone.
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

// The lock files of one user's mutexes live in a folder of that user's own:
// a real directory (not a link), owned by us and open to nobody else. Anything
// else at the place was put there by someone else and is never used.
// Creates the folder when asked to and it is missing; -1 when it is missing
// or not ours.
int openUserFolder(const std::string& path, bool create) {
    if (create && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    UniqueFd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0)
        return -1;
    struct stat st;
    if (fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0)
        return -1;
    // A umask may have taken our own bits away from a folder we just made.
    if ((st.st_mode & 0700) != 0700 && fchmod(dir.get(), 0700) != 0)
        return -1;
    return dir.release();
}

// Opens the lock file in a folder of ours, creating it when asked to and it
// is missing. -1 when it is missing or is not a plain file of ours.
int openLockFile(int dir, const std::string& file, bool create) {
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        // O_NONBLOCK: whatever is there, the open never waits.
        UniqueFd fd(openat(dir, file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0 && errno == ENOENT && create) {
            fd.reset(openat(dir, file.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
            if (fd.get() < 0 && errno == EEXIST)
                continue; // another start of ours made it meanwhile
        }
        if (fd.get() < 0)
            return -1;
        struct stat st;
        if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
            return -1;
        return fd.release();
    }
    return -1;
}

struct flock wholeFile(short type) {
    struct flock lk {};
    lk.l_type = type;
    lk.l_whence = SEEK_SET;
    lk.l_start = 0;
    lk.l_len = 0;
    return lk;
}

// True when another open file description holds the lock of this mutex in
// the given candidate folder. Creates nothing.
bool heldElsewhere(unsigned int uid, int candidate, const std::string& file) {
    UniqueFd dir(openUserFolder(platform::MutexFolder(uid, candidate), false));
    if (dir.get() < 0)
        return false;
    UniqueFd fd(openLockFile(dir.get(), file, false));
    if (fd.get() < 0)
        return false;
    struct flock probe = wholeFile(F_WRLCK);
    return fcntl(fd.get(), F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

std::string& mutexRoot() {
    static std::string root = "/tmp";
    return root;
}

HANDLE fail(DWORD error) {
    SetLastError(error);
    return nullptr;
}

} // namespace

namespace platform {

std::string MutexFolder(unsigned int uid, int candidate) {
    std::string path = mutexRoot() + "/.tarvex-" + std::to_string(uid);
    if (candidate > 0)
        path += "-" + std::to_string(candidate);
    return path;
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

namespace testing {
void SetMutexRoot(const std::string& root) {
    mutexRoot() = root.empty() ? "/tmp" : root;
}
} // namespace testing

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

    // The first folder of ours that can be had holds the lock.
    const unsigned int uid = geteuid();
    UniqueFd held;
    int heldAt = -1;
    for (int candidate = 0; candidate < platform::kMutexFolderCandidates && heldAt < 0; ++candidate) {
        UniqueFd dir(openUserFolder(platform::MutexFolder(uid, candidate), true));
        if (dir.get() < 0)
            continue;
        UniqueFd fd(openLockFile(dir.get(), file, true));
        if (fd.get() < 0)
            continue;
        struct flock lk = wholeFile(F_WRLCK);
        if (fcntl(fd.get(), F_OFD_SETLK, &lk) == 0) {
            held.reset(fd.release());
            heldAt = candidate;
        } else if (errno == EAGAIN || errno == EACCES) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return new NamedMutex(fd.release());
        }
    }
    // Nowhere to keep it: the caller learns that it runs unguarded.
    if (heldAt < 0)
        return fail(ERROR_ACCESS_DENIED);
    for (int candidate = 0; candidate < platform::kMutexFolderCandidates; ++candidate) {
        if (candidate != heldAt && heldElsewhere(uid, candidate, file)) {
            // A handle to the existing mutex owns nothing.
            struct flock unlock = wholeFile(F_UNLCK);
            fcntl(held.get(), F_OFD_SETLK, &unlock);
            SetLastError(ERROR_ALREADY_EXISTS);
            return new NamedMutex(held.release());
        }
    }
    SetLastError(ERROR_SUCCESS);
    return new NamedMutex(held.release());
}

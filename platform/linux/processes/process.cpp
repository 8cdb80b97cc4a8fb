// Process handles. Query and read rights on Windows are, on Linux, the right
// to read the process's executable link (the ptrace read check), so that is
// what OpenProcess asks the kernel. The handle holds a pidfd where the kernel
// offers one, so a handle never silently moves to a new process that got the
// same ID.
#include "filenames.h"
#include "kernelobject.h"
#include "procfs.h"
#include "win32.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct ProcessHandle : platform::KernelObject {
    std::uint32_t pid = 0;
    int pidfd = -1;
    ~ProcessHandle() override {
        if (pidfd >= 0) {
            close(pidfd);
        }
    }
};

int OpenPidfd(std::uint32_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// True while the process behind the pidfd has not ended.
bool StillRunning(const ProcessHandle& h) {
    if (h.pidfd < 0) {
        struct stat st {};
        return stat(("/proc/" + std::to_string(h.pid)).c_str(), &st) == 0;
    }
    pollfd p{h.pidfd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

// Whether a process (not merely a thread) with this ID exists, whoever owns
// it. A pidfd can be had for any process without rights to it.
bool ProcessExists(std::uint32_t pid) {
    const int pidfd = OpenPidfd(pid);
    if (pidfd >= 0) {
        close(pidfd);
        return true;
    }
    if (errno == ESRCH || errno == EINVAL) {
        return false; // none, or the ID of a thread
    }
    struct stat st {};
    return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

} // namespace

HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId) {
    (void)dwDesiredAccess; // every right we offer is the right to read
    (void)bInheritHandle;  // nothing here starts child processes with our handles
    if (dwProcessId == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string target;
    if (!platform::procfs::ReadExeLink(dwProcessId, target)) {
        // Another user's process, or a kernel thread, which has no executable
        // (a system process, which Windows refuses to open with these rights),
        // exists but may not be read. Callers tell an ended process by
        // ERROR_INVALID_PARAMETER alone.
        SetLastError(ProcessExists(dwProcessId) ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const int pidfd = OpenPidfd(dwProcessId);
    if (pidfd < 0 && errno != ENOSYS) {
        // EINVAL: the ID is a thread of a process, not a process; ESRCH: gone.
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* h = new ProcessHandle;
    h->pid = dwProcessId;
    h->pidfd = pidfd;
    SetLastError(ERROR_SUCCESS);
    return h;
}

DWORD GetModuleFileNameExA(HANDLE hProcess, HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    auto* h = (hProcess == nullptr || hProcess == INVALID_HANDLE_VALUE)
                  ? nullptr
                  : dynamic_cast<ProcessHandle*>(static_cast<platform::KernelObject*>(hProcess));
    if (h == nullptr || hModule != nullptr) {
        // Only the executable (null module) is offered.
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (lpFilename == nullptr || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::string target;
    if (!platform::procfs::ReadExeLink(h->pid, target) || !StillRunning(*h)) {
        // The process has ended (its ID may already belong to another one).
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // Handed out in the ANSI code page, as the A form of the call does.
    target = platform::FileNameToAnsi(platform::procfs::StripDeletedSuffix(target));
    const std::size_t len = std::min<std::size_t>(target.size(), nSize - 1);
    std::memcpy(lpFilename, target.data(), len);
    lpFilename[len] = '\0';
    SetLastError(len < target.size() ? ERROR_INSUFFICIENT_BUFFER : ERROR_SUCCESS);
    return static_cast<DWORD>(len);
}

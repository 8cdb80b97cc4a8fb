// Process handles. Query and read rights on Windows are, on Linux, the right
// to read the process's executable link (the ptrace read check), so that is
// what OpenProcess asks the kernel. The handle holds a pidfd where the kernel
// offers one, so a handle never silently moves to a new process that got the
// same ID.
#include "filenames.h"
#include "kernelobject.h"
#include "processfile.h"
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
#include <utility>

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
    platform::processfile::Forget();
    std::string target;
    // The file is looked at before the liveness check, so what is found is
    // this process's file, not that of a later holder of the ID.
    struct stat st {};
    const bool ok = platform::procfs::ReadExeLink(h->pid, target);
    const bool statted = ok && stat(("/proc/" + std::to_string(h->pid) + "/exe").c_str(), &st) == 0;
    if (!ok || !StillRunning(*h)) {
        // The process has ended (its ID may already belong to another one).
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    platform::processfile::Record record;
    record.kernelName = platform::procfs::StripDeletedSuffix(target);
    // Handed out in the ANSI code page, as the A form of the call does.
    const std::string text = platform::FileNameToAnsi(record.kernelName);
    const std::size_t len = std::min<std::size_t>(text.size(), nSize - 1);
    std::memcpy(lpFilename, text.data(), len);
    lpFilename[len] = '\0';
    record.text.assign(lpFilename, len);
    record.pid = h->pid;
    record.tied = statted && S_ISREG(st.st_mode);
    record.identity = platform::files::IdentityOf(st);
    platform::processfile::Remember(std::move(record));
    SetLastError(len < text.size() ? ERROR_INSUFFICIENT_BUFFER : ERROR_SUCCESS);
    return static_cast<DWORD>(len);
}

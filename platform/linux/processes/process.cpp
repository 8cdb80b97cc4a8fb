// Process handles. Query and read rights on Windows are, on Linux, the right
// to read the process's executable link (the ptrace read check); the right to
// terminate is the right to signal it. OpenProcess asks the kernel for
// exactly the rights requested. The handle holds /proc/<pid> open, and a
// pidfd where the kernel offers one, so a handle never silently moves to a
// new process that got the same ID: every read through it fails once its own
// process has ended.
#include "filenames.h"
#include "processfile.h"
#include "processhandle.h"
#include "procfs.h"
#include "win32.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace platform {

ProcessHandle::~ProcessHandle() {
    if (pidfd >= 0) {
        close(pidfd);
    }
    if (procDir >= 0) {
        close(procDir);
    }
}

ProcessHandle* ProcessFromHandle(HANDLE h) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    return dynamic_cast<ProcessHandle*>(static_cast<KernelObject*>(h));
}

int OpenPidfd(std::uint32_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

int SignalPidfd(int pidfd, int signal) {
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
#else
    (void)pidfd;
    (void)signal;
    errno = ENOSYS;
    return -1;
#endif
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

bool PidfdEnded(int pidfd, int timeoutMs) {
    pollfd p{pidfd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&p, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    return ready != 0;
}

} // namespace platform

namespace {

using platform::ProcessExists;
using platform::ProcessHandle;

// True while the process behind the handle has not ended.
bool StillRunning(const ProcessHandle& h) {
    if (h.pidfd < 0) {
        return ProcessExists(h.pid);
    }
    return !platform::PidfdEnded(h.pidfd, 0);
}

// Query and read rights: the executable link may be read. Sets the error
// when it may not.
bool MayRead(const ProcessHandle& h) {
    std::string target;
    if (h.procDir >= 0 && platform::procfs::ReadExeLinkAt(h.procDir, target)) {
        return true;
    }
    // Another user's process, or a kernel thread, which has no executable
    // (a system process, which Windows refuses to open with these rights),
    // exists but may not be read. Callers tell an ended process by
    // ERROR_INVALID_PARAMETER alone.
    SetLastError(ProcessExists(h.pid) ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    return false;
}

// The right to terminate: the kernel's own permission check for signals,
// made by sending the null signal through the pidfd. Sets the error when the
// right is missing.
bool MaySignal(const ProcessHandle& h) {
    if (h.pidfd < 0) {
        // Without a pidfd a signal could only go by ID, which may have passed
        // to another process by then.
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    if (platform::SignalPidfd(h.pidfd, 0) == 0) {
        return true;
    }
    SetLastError(errno == ESRCH ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
    return false;
}

} // namespace

HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId) {
    (void)bInheritHandle; // nothing here starts child processes with our handles
    if (dwProcessId == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The pidfd first: the checks below then concern the process it names,
    // and the last one makes sure that process still ran when they were made,
    // so an ID reused during the call never gets a handle checked for another.
    auto h = std::make_unique<ProcessHandle>();
    h->pid = dwProcessId;
    h->access = dwDesiredAccess;
    h->pidfd = platform::OpenPidfd(dwProcessId);
    if (h->pidfd < 0 && errno != ENOSYS) {
        // EINVAL: the ID is a thread of a process, not a process; ESRCH: gone.
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Reads go through the directory, so they concern the same process as
    // the pidfd once the liveness check below has passed.
    h->procDir = platform::procfs::OpenProcessDir(dwProcessId);
    const DWORD dwWithoutRead = PROCESS_TERMINATE | SYNCHRONIZE;
    const bool bRead = (dwDesiredAccess & ~dwWithoutRead) != 0 || dwDesiredAccess == 0;
    if (bRead && !MayRead(*h)) {
        return nullptr;
    }
    if ((dwDesiredAccess & PROCESS_TERMINATE) != 0 && !MaySignal(*h)) {
        return nullptr;
    }
    if (!StillRunning(*h)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return h.release();
}

DWORD GetModuleFileNameExA(HANDLE hProcess, HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    ProcessHandle* h = platform::ProcessFromHandle(hProcess);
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
    // Both through the handle's own /proc/<pid>, so both are this process's
    // and fail once it has ended, even if its ID already belongs to another
    // one: the file the executable link names, and the link's text. Either
    // checks the right to read the process again, and proves that it runs: an
    // ended process, a zombie too, has no executable link any more. The text
    // is read again only when the file is not the one the last query through
    // this handle found (an exec, a replaced or renamed file: renaming changes
    // the file's change time); the worker asks at every row.
    struct stat st {};
    const bool statted = h->procDir >= 0 && fstatat(h->procDir, "exe", &st, 0) == 0;
    int err = errno;
    const bool same = statted && h->exeKnown && platform::files::IdentityOf(st) == h->exeIdentity;
    bool ok = same;
    if (!ok && h->procDir >= 0) {
        ok = platform::procfs::ReadExeLinkAt(h->procDir, target);
        err = errno;
    }
    if (!ok) {
        // The process has ended, or may no longer be read.
        SetLastError(err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
        return 0;
    }
    if (same) {
        target = h->exeLink;
    } else if (statted && S_ISREG(st.st_mode)) {
        h->exeKnown = true;
        h->exeLink = target;
        h->exeIdentity = platform::files::IdentityOf(st);
    } else {
        h->exeKnown = false;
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

// Ending processes and waiting for them, through the pidfd of a process
// handle: the signal reaches the process the handle was opened for, never
// whichever process holds its ID by then.
#include "processhandle.h"
#include "win32.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

using platform::ProcessHandle;

// How long a process asked to end may take before it is killed.
constexpr int kGraceMs = 3000;

// The grace runs on a thread of its own with its own copy of the pidfd, so
// the caller (the GUI thread) never waits for it.
void KillAfterGrace(int pidfd) {
    const int ownFd = fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
    if (ownFd < 0) {
        return;
    }
    try {
        std::thread([ownFd] {
            if (!platform::PidfdEnded(ownFd, kGraceMs)) {
                platform::SignalPidfd(ownFd, SIGKILL);
            }
            close(ownFd);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to wait with: the process keeps its chance to end by itself.
        close(ownFd);
    }
}

// For a kernel without pidfds: looks at /proc every few milliseconds.
bool EndedByPolling(std::uint32_t pid, DWORD dwMilliseconds) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (!platform::ProcessExists(pid)) {
            return true;
        }
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        if (dwMilliseconds != INFINITE && waited >= static_cast<long long>(dwMilliseconds)) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode) {
    // A process ended by a signal reports the signal; no exit code can be set.
    (void)uExitCode;
    ProcessHandle* h = platform::ProcessFromHandle(hProcess);
    if (h == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((h->access & PROCESS_TERMINATE) == 0 || h->pidfd < 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (platform::SignalPidfd(h->pidfd, SIGTERM) != 0) {
        // Ended already (Windows refuses that with the same code), or the
        // right to signal has gone since the handle was opened.
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    KillAfterGrace(h->pidfd);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    ProcessHandle* h = platform::ProcessFromHandle(hHandle);
    if (h == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if ((h->access & SYNCHRONIZE) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return WAIT_FAILED;
    }
    bool bEnded;
    if (h->pidfd >= 0) {
        const int timeoutMs = dwMilliseconds == INFINITE     ? -1
                              : dwMilliseconds > 0x7FFFFFFFu ? 0x7FFFFFFF
                                                             : static_cast<int>(dwMilliseconds);
        bEnded = platform::PidfdEnded(h->pidfd, timeoutMs);
    } else {
        bEnded = EndedByPolling(h->pid, dwMilliseconds);
    }
    return bEnded ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

DWORD GetCurrentProcessId(void) {
    return static_cast<DWORD>(getpid());
}

// The object behind a process handle, shared by the calls that open, read,
// wait for and end processes. The handle holds a pidfd where the kernel
// offers one, and /proc/<pid> opened as a path: both name one process for
// good, so a handle never moves to a new process that got the same ID.
#pragma once

#include "files.h"
#include "kernelobject.h"
#include "win32.h"

#include <cstdint>
#include <string>

namespace platform {

struct ProcessHandle : KernelObject {
    std::uint32_t pid = 0;
    int pidfd = -1;   // -1 only where the kernel has no pidfds
    int procDir = -1; // /proc/<pid> of this very process (O_PATH), or -1
    DWORD access = 0; // the rights the handle was opened with
    // The executable as the last path query through this handle found it:
    // the link's text and the file it named.
    bool exeKnown = false;
    std::string exeLink;
    files::FileIdentity exeIdentity;
    ~ProcessHandle() override;
};

// The process handle behind h, or null for any other handle.
ProcessHandle* ProcessFromHandle(HANDLE h);

// pidfd_open and pidfd_send_signal; -1 with errno set on failure (ENOSYS on
// a kernel without them).
int OpenPidfd(std::uint32_t pid);
int SignalPidfd(int pidfd, int signal);

// Whether a process (not merely a thread) with this ID exists, whoever owns
// it.
bool ProcessExists(std::uint32_t pid);

// Whether the process of a pidfd has ended, waiting at most timeoutMs
// (negative: for as long as it takes).
bool PidfdEnded(int pidfd, int timeoutMs);

} // namespace platform

// Process snapshots over /proc. A snapshot lists the processes running as its
// walk goes; each entry's name is found when the walk reaches it, so
// a caller that stops at the process it looks for pays only for the entries
// before it. The order of the entries is free, so the processes that walks
// recently stopped at come first: the worker asks for the same few socket
// owners again and again. Those are checked one by one as the walk reaches
// them, and /proc is listed only when a walk goes past them: a listing costs
// as much as reading dozens of links, and the worker takes one snapshot per
// record.
#include "filenames.h"
#include "identity_testing.h"
#include "kernelobject.h"
#include "procfs.h"
#include "win32.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

std::atomic<std::uint64_t> g_snapshotCount{0};

// The processes recent walks ended at, most recent first.
const std::size_t kRecentCount = 64;
std::mutex g_recentMutex;
std::vector<std::uint32_t> g_recent;

void NoteRecent(std::uint32_t pid) {
    std::lock_guard<std::mutex> lock(g_recentMutex);
    const auto it = std::find(g_recent.begin(), g_recent.end(), pid);
    if (it != g_recent.end()) {
        g_recent.erase(it);
    } else if (g_recent.size() >= kRecentCount) {
        g_recent.pop_back();
    }
    g_recent.insert(g_recent.begin(), pid);
}

struct ProcessSnapshot : platform::KernelObject {
    // The entries handed out so far, in walk order, and after the listing
    // the rest of them.
    std::vector<std::uint32_t> pids;
    std::size_t next = 0;
    // Recent walk targets not yet tried; each is listed only if it still runs.
    std::vector<std::uint32_t> recent;
    std::size_t nextRecent = 0;
    bool listed = false;
    ~ProcessSnapshot() override {
        // The entry a walk ended at is the process it was looking for.
        if (next > 0 && next <= pids.size()) {
            NoteRecent(pids[next - 1]);
        }
    }
};

// Names found the slow way (for a process whose executable link may not be
// read), kept while /proc/<pid> is still the same process: same start time
// and same command name (an exec changes the name).
struct CachedName {
    std::uint64_t startTime;
    std::string comm;
    std::string name;
};
std::mutex g_cacheMutex;
std::unordered_map<std::uint32_t, CachedName> g_nameCache;
const std::size_t kMaxCachedNames = 65536;

// *pbRunning tells whether /proc/<pid> could be read at all.
std::string NameOfProcess(std::uint32_t pid, bool* pbRunning = nullptr) {
    if (pbRunning != nullptr) {
        *pbRunning = true;
    }
    std::string target;
    if (platform::procfs::ReadExeLink(pid, target)) {
        return platform::procfs::BaseName(platform::procfs::StripDeletedSuffix(target));
    }
    platform::procfs::StatFacts facts;
    if (!platform::procfs::ReadStat(pid, facts)) {
        if (pbRunning != nullptr) {
            *pbRunning = false;
        }
        // Gone since the listing: keep what we knew of it, if anything.
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        const auto it = g_nameCache.find(pid);
        return it != g_nameCache.end() ? it->second.name : std::string();
    }
    {
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        const auto it = g_nameCache.find(pid);
        if (it != g_nameCache.end() && it->second.startTime == facts.startTime &&
            it->second.comm == facts.comm) {
            return it->second.name;
        }
    }
    std::string name = platform::procfs::NameFromArgv0AndComm(platform::procfs::ReadArgv0(pid), facts.comm);
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    if (g_nameCache.size() >= kMaxCachedNames) {
        g_nameCache.clear();
    }
    g_nameCache[pid] = CachedName{facts.startTime, facts.comm, name};
    return name;
}

// Drops the names of processes that are no longer listed.
void ForgetEndedProcesses(const std::vector<std::uint32_t>& sortedPids) {
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    for (auto it = g_nameCache.begin(); it != g_nameCache.end();) {
        if (!std::binary_search(sortedPids.begin(), sortedPids.end(), it->first)) {
            it = g_nameCache.erase(it);
        } else {
            ++it;
        }
    }
}

ProcessSnapshot* FromHandle(HANDLE h) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    return dynamic_cast<ProcessSnapshot*>(static_cast<platform::KernelObject*>(h));
}

// The full listing, after the recent entries the walk has handed out.
void AppendListing(ProcessSnapshot* snap) {
    snap->listed = true;
    std::vector<std::uint32_t> all = platform::procfs::ListPids();
    std::sort(all.begin(), all.end());
    ForgetEndedProcesses(all);
    std::vector<std::uint32_t> handedOut = snap->pids;
    std::sort(handedOut.begin(), handedOut.end());
    for (const std::uint32_t pid : all) {
        if (!std::binary_search(handedOut.begin(), handedOut.end(), pid)) {
            snap->pids.push_back(pid);
        }
    }
}

BOOL FillEntry(ProcessSnapshot* snap, LPPROCESSENTRY32W lppe) {
    std::uint32_t pid = 0;
    std::string name;
    // Each round hands out an entry, drops a recent process that has ended,
    // or takes the listing (once); the bound only guards the loop itself.
    bool found = false;
    for (std::size_t round = 0; !found && round <= snap->recent.size() + 1; ++round) {
        if (snap->next < snap->pids.size()) {
            pid = snap->pids[snap->next++];
            name = NameOfProcess(pid);
            found = true;
        } else if (snap->nextRecent < snap->recent.size()) {
            const std::uint32_t candidate = snap->recent[snap->nextRecent++];
            bool running = false;
            name = NameOfProcess(candidate, &running);
            if (running) {
                pid = candidate;
                snap->pids.push_back(pid);
                ++snap->next;
                found = true;
            }
        } else if (!snap->listed) {
            AppendListing(snap);
        } else {
            break;
        }
    }
    if (!found) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    const DWORD size = lppe->dwSize;
    std::memset(lppe, 0, sizeof(*lppe));
    lppe->dwSize = size;
    lppe->th32ProcessID = pid;
    lppe->cntThreads = 1;
    // The name is cut to the field when it has to be, never overrun.
    const std::wstring wide = platform::FileNameToWide(name);
    const std::size_t len = std::min<std::size_t>(wide.size(), MAX_PATH - 1);
    std::wmemcpy(lppe->szExeFile, wide.data(), len);
    lppe->szExeFile[len] = L'\0';
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CheckArgs(ProcessSnapshot* snap, LPPROCESSENTRY32W lppe) {
    if (snap == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lppe == nullptr || lppe->dwSize != sizeof(PROCESSENTRY32W)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

} // namespace

HANDLE CreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID) {
    (void)th32ProcessID; // only used with module and heap lists, which we do not offer
    if ((dwFlags & TH32CS_SNAPPROCESS) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto* snap = new ProcessSnapshot;
    {
        std::lock_guard<std::mutex> lock(g_recentMutex);
        snap->recent = g_recent;
    }
    if (snap->recent.empty()) {
        snap->pids = platform::procfs::ListPids();
        std::sort(snap->pids.begin(), snap->pids.end());
        ForgetEndedProcesses(snap->pids);
        snap->listed = true;
    }
    // Not even our own process: /proc is not there to be read.
    if (snap->listed ? snap->pids.empty() : access("/proc/self/stat", F_OK) != 0) {
        delete snap;
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    g_snapshotCount.fetch_add(1, std::memory_order_relaxed);
    SetLastError(ERROR_SUCCESS);
    return snap;
}

BOOL Process32FirstW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) {
    ProcessSnapshot* snap = FromHandle(hSnapshot);
    if (!CheckArgs(snap, lppe)) {
        return FALSE;
    }
    snap->next = 0;
    return FillEntry(snap, lppe);
}

BOOL Process32NextW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) {
    ProcessSnapshot* snap = FromHandle(hSnapshot);
    if (!CheckArgs(snap, lppe)) {
        return FALSE;
    }
    return FillEntry(snap, lppe);
}

namespace platform::testing {
std::uint64_t ProcessSnapshotCount() {
    return g_snapshotCount.load(std::memory_order_relaxed);
}
} // namespace platform::testing

// What a person recognises a process by. A name lookup takes a new snapshot,
// so a reused process ID resolves to the process that holds it now; a path
// lookup may answer from the process handle a lookup of the same ID kept,
// which is just as sure of the process (see RememberedPaths).
#include "processidentity.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

char g_szProcessPath[MAX_PATH];

namespace {

const char kEmpty[] = "";

// "进程快照失败!" in the encoding of this system's terminal.
#ifdef _WIN32
const char kSnapshotFailed[] = "\xBD\xF8\xB3\xCC\xBF\xEC\xD5\xD5\xCA\xA7\xB0\xDC!"; // GBK
#else
const char kSnapshotFailed[] =
    "\xE8\xBF\x9B\xE7\xA8\x8B\xE5\xBF\xAB\xE7\x85\xA7\xE5\xA4\xB1\xE8\xB4\xA5!"; // UTF-8
#endif

// The file name in the thread's ANSI code page, cut at a character
// boundary to fit the result buffer. Empty when it cannot be converted.
std::string NarrowName(const WCHAR* name) {
    const int needed = WideCharToMultiByte(CP_THREAD_ACP, 0, name, -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) {
        return std::string();
    }
    std::vector<char> buf(static_cast<std::size_t>(needed));
    if (WideCharToMultiByte(CP_THREAD_ACP, 0, name, -1, buf.data(), needed, nullptr, nullptr) <= 0) {
        return std::string();
    }
    std::string text(buf.data());
    if (text.size() < MAX_PATH) {
        return text;
    }
    // Too long for the buffer: keep whole characters only, so no half of a
    // multi-byte character is left at the end.
    std::string cut;
    const std::size_t len = std::wcslen(name);
    for (std::size_t i = 0; i < len;) {
        std::size_t units = 1;
        if (sizeof(WCHAR) == 2 && name[i] >= 0xD800 && name[i] <= 0xDBFF && i + 1 < len &&
            name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
            units = 2; // a surrogate pair is one character
        }
        char piece[16];
        const int n = WideCharToMultiByte(CP_THREAD_ACP, 0, name + i, static_cast<int>(units), piece,
                                          static_cast<int>(sizeof(piece)), nullptr, nullptr);
        if (n <= 0 || cut.size() + static_cast<std::size_t>(n) > MAX_PATH - 1) {
            break;
        }
        cut.append(piece, static_cast<std::size_t>(n));
        i += units;
    }
    return cut;
}

enum class Lookup { Found, Missing, NoSnapshot };

// Walks a new snapshot to the entry of pid. When it is found the snapshot
// is left open in hSnapshot for the caller to close.
Lookup FindProcessEntry(DWORD pid, PROCESSENTRY32W& pe, HANDLE& hSnapshot) {
    hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (hSnapshot == INVALID_HANDLE_VALUE) {
        return Lookup::NoSnapshot;
    }
    std::memset(&pe, 0, sizeof(pe));
    pe.dwSize = sizeof(pe);
    BOOL more = Process32FirstW(hSnapshot, &pe);
    while (more && pe.th32ProcessID != pid) {
        more = Process32NextW(hSnapshot, &pe);
    }
    if (!more) {
        CloseHandle(hSnapshot);
        return Lookup::Missing;
    }
    pe.szExeFile[MAX_PATH - 1] = 0;
    return Lookup::Found;
}

// The worker asks for the path of the same few processes at every record, and
// a full lookup walks a snapshot, opens the process and reads its path. So
// each path lookup keeps its process handle, and the next lookup of that ID
// reads the path through the kept handle first. A handle belongs to the
// process it was opened for, not to its ID: once that process has ended, the
// read through it fails, even if a new process got the same ID meanwhile
// (within the same cycle, too), and only then is the ID looked up afresh. The
// read checks the right to read the process again, and after an exec it
// names the new executable. When it gives the very text the full lookup gave,
// the result is what a full lookup would give now: the same process, still
// running (so in a snapshot) and readable, with the same executable.
class RememberedPaths {
public:
    ~RememberedPaths() { Clear(); }

    // Copies the path into out when the kept handle still gives the text
    // kept with it; else forgets that ID.
    bool Recall(DWORD pid, char (&out)[MAX_PATH]) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_byPid.find(pid);
        if (it == m_byPid.end())
            return false;
        char path[MAX_PATH] = {0};
        const DWORD n = StillRunning(it->second.hProcess)
                            ? GetModuleFileNameExA(it->second.hProcess, nullptr, path, MAX_PATH)
                            : 0;
        if (n == 0 || it->second.path.compare(0, std::string::npos, path,
                                              std::min<std::size_t>(n, MAX_PATH - 1)) != 0) {
            CloseHandle(it->second.hProcess);
            m_byPid.erase(it);
            return false;
        }
        it->second.dwLastUse = GetTickCount();
        std::memcpy(out, it->second.path.data(), it->second.path.size());
        return true;
    }

    // Takes over hProcess.
    void Keep(DWORD pid, HANDLE hProcess, const std::string& path) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const DWORD dwNow = GetTickCount();
        if (m_byPid.size() >= kMaxKept)
            ForgetUnused(dwNow);
        auto& entry = m_byPid[pid];
        if (entry.hProcess != nullptr)
            CloseHandle(entry.hProcess);
        entry = Entry{hProcess, path, dwNow};
    }

private:
    struct Entry {
        HANDLE hProcess = nullptr;
        std::string path;
        DWORD dwLastUse = 0;
    };

    // Each kept handle holds resources of the system; the processes that own
    // sockets are few, so a full table means most are long unused.
    static constexpr std::size_t kMaxKept = 256;
    static constexpr DWORD kUnusedMs = 10000;

    static bool StillRunning(HANDLE hProcess) {
#ifdef _WIN32
        DWORD dwCode = 0;
        return GetExitCodeProcess(hProcess, &dwCode) && dwCode == STILL_ACTIVE;
#else
        (void)hProcess; // the path read itself fails once the process has ended
        return true;
#endif
    }

    void ForgetUnused(DWORD dwNow) {
        for (auto it = m_byPid.begin(); it != m_byPid.end();) {
            if (static_cast<DWORD>(dwNow - it->second.dwLastUse) > kUnusedMs) {
                CloseHandle(it->second.hProcess);
                it = m_byPid.erase(it);
            } else {
                ++it;
            }
        }
        if (m_byPid.size() >= kMaxKept)
            Clear();
    }

    void Clear() {
        for (auto& entry : m_byPid)
            CloseHandle(entry.second.hProcess);
        m_byPid.clear();
    }

    std::mutex m_mutex;
    std::unordered_map<DWORD, Entry> m_byPid;
};

RememberedPaths& ThePaths() {
    // Never destroyed: lookups may come from static destructors of other files.
    static RememberedPaths* paths = new RememberedPaths;
    return *paths;
}

} // namespace

const char* GetProcessPathByPid(DWORD pid, int bFullPath) {
    std::memset(g_szProcessPath, 0, sizeof(g_szProcessPath));
    if (pid == 0) {
        return kEmpty;
    }
    if (bFullPath && ThePaths().Recall(pid, g_szProcessPath)) {
        return g_szProcessPath;
    }
    PROCESSENTRY32W pe;
    HANDLE hSnapshot = nullptr;
    switch (FindProcessEntry(pid, pe, hSnapshot)) {
    case Lookup::NoSnapshot:
        std::fputs(kSnapshotFailed, stdout);
        std::fflush(stdout);
        return nullptr;
    case Lookup::Missing:
        return kEmpty;
    case Lookup::Found:
        break;
    }
    std::string text;
    if (bFullPath) {
        HANDLE hProcess = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, TRUE, pid);
        if (hProcess == nullptr) {
            CloseHandle(hSnapshot);
            return kEmpty;
        }
        char path[MAX_PATH] = {0};
        const DWORD n = GetModuleFileNameExA(hProcess, nullptr, path, MAX_PATH);
        if (n == 0) {
            CloseHandle(hProcess);
            CloseHandle(hSnapshot);
            return kEmpty;
        }
        text.assign(path, std::min<std::size_t>(n, MAX_PATH - 1));
        ThePaths().Keep(pid, hProcess, text);
    } else {
        text = NarrowName(pe.szExeFile);
    }
    CloseHandle(hSnapshot);
    if (text.empty()) {
        return kEmpty;
    }
    std::memcpy(g_szProcessPath, text.data(), std::min<std::size_t>(text.size(), MAX_PATH - 1));
    return g_szProcessPath;
}

std::string ProcessNameOfPid(DWORD pid) {
    PROCESSENTRY32W pe;
    HANDLE hSnapshot = nullptr;
    if (pid == 0 || FindProcessEntry(pid, pe, hSnapshot) != Lookup::Found) {
        return std::string();
    }
    std::string name = NarrowName(pe.szExeFile);
    CloseHandle(hSnapshot);
    return name;
}

HICON GetExeIcon(const char* path, int nIconIndex) {
    if (path == nullptr || *path == '\0') {
        return nullptr;
    }
    // As data only: loading another program as a module would run its code.
    HMODULE hModule = platform::LoadLibraryAsDataFile(path);
    if (hModule == nullptr) {
        return nullptr;
    }
    const UINT count = static_cast<UINT>(
        reinterpret_cast<std::uintptr_t>(ExtractIconA(hModule, path, static_cast<UINT>(-1))));
    if (count == 0) {
        FreeLibrary(hModule);
        return nullptr;
    }
    HICON hIcon = ExtractIconA(hModule, path, static_cast<UINT>(nIconIndex));
    FreeLibrary(hModule);
    return hIcon;
}

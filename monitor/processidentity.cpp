// What a person recognises a process by. Every lookup takes a new snapshot,
// so a reused process ID resolves to the process that holds it now.
#include "processidentity.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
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

} // namespace

const char* GetProcessPathByPid(DWORD pid, int bFullPath) {
    std::memset(g_szProcessPath, 0, sizeof(g_szProcessPath));
    if (pid == 0) {
        return kEmpty;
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
        CloseHandle(hProcess);
        if (n == 0) {
            CloseHandle(hSnapshot);
            return kEmpty;
        }
        text.assign(path, std::min<std::size_t>(n, MAX_PATH - 1));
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

// What the program needs from the system beyond the Win32 calls it makes:
// the means to stop the worker cleanly, which the original never did, and to
// read another program's resources without running its code.
// Both sides implement these.
#pragma once

#include "platform.h"

#include <cwchar>
#include <memory>
#include <string>

namespace platform {

// Closes every message box that is open on behalf of a thread other than the
// GUI thread, as if its user had pressed OK, so a thread that waits in
// MessageBoxW returns. Called on the GUI thread while the worker is stopped.
void CloseMessageBoxesOfOtherThreads();

// Opens a file as data only (its resources can be read, its code never runs),
// whatever its name. Freed with FreeLibrary; null when it cannot be opened.
HMODULE LoadLibraryAsDataFile(LPCSTR path);

// The icon cache's key for a path that GetProcessPathByPid has just given
// in path mode on this thread: the file's name as the system holds it. The
// code-page text may have lost characters, so two programs could share it.
// A path that came from elsewhere is keyed by its text.
std::wstring ExecutablePathKey(const char* path);

// Two threads that take turns, each waiting while the other runs, hand over
// cheapest on one CPU: waking the other is then a switch on that CPU, not a
// wake-up of an idle one, which on a virtual machine costs several times as
// much. While a SharedCpu lives, the thread that made it and `partner` (a
// thread of this process) run only on the CPU the maker was on; when it goes,
// each gets back the CPUs it was allowed before. Where the system refuses
// either, or the partner may not run there, neither is changed.
class SharedCpu {
public:
    explicit SharedCpu(DWORD partnerThreadId);
    ~SharedCpu();
    SharedCpu(const SharedCpu&) = delete;
    SharedCpu& operator=(const SharedCpu&) = delete;

    // Whether the two share the CPU now.
    bool Holds() const { return m_saved != nullptr; }

private:
    struct Saved;
    std::unique_ptr<Saved> m_saved;
};

// Narrow text in the thread's ANSI code page, widened as CStringW does.
inline std::wstring AnsiToWide(const char* text) {
    if (text == nullptr || *text == '\0') {
        return std::wstring();
    }
    const int needed = MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, nullptr, 0);
    if (needed <= 1) {
        return std::wstring();
    }
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    if (MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, &wide[0], needed) <= 0) {
        return std::wstring();
    }
    // The count includes the terminating zero; keep the text only.
    wide.resize(std::wcslen(wide.c_str()));
    return wide;
}

} // namespace platform

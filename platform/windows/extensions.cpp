// The Windows side of what the program needs beyond the Win32 calls it makes.
#include "platform.h"

namespace {

// The window class of the system's dialog boxes, MessageBox's among them.
const char kDialogClass[] = "#32770";

BOOL CALLBACK CloseIfBoxOfOtherThread(HWND hwnd, LPARAM /*unused*/) {
    DWORD pid = 0;
    const DWORD tid = GetWindowThreadProcessId(hwnd, &pid);
    if (pid != GetCurrentProcessId() || tid == GetCurrentThreadId())
        return TRUE;
    char cls[16] = {};
    if (GetClassNameA(hwnd, cls, static_cast<int>(sizeof(cls))) > 0 && lstrcmpA(cls, kDialogClass) == 0) {
        // A box with a single OK button takes WM_CLOSE as that button, so
        // MessageBoxW returns IDOK in the thread that waits in it.
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
    }
    return TRUE;
}

} // namespace

namespace platform {

void CloseMessageBoxesOfOtherThreads() {
    EnumWindows(CloseIfBoxOfOtherThread, 0);
}

// The text itself, as before. (The wide form of the path query would give
// the lossless name here.)
std::wstring ExecutablePathKey(const char* path) {
    return AnsiToWide(path);
}

} // namespace platform

namespace platform {

struct SharedCpu::Saved {
    HANDLE partner = nullptr;
    DWORD_PTR selfMask = 0;
    DWORD_PTR partnerMask = 0;
};

SharedCpu::SharedCpu(DWORD partnerThreadId) {
    if (partnerThreadId == 0 || partnerThreadId == GetCurrentThreadId())
        return;
    HANDLE partner = OpenThread(THREAD_SET_INFORMATION | THREAD_QUERY_INFORMATION, FALSE, partnerThreadId);
    if (partner == nullptr)
        return;
    // A thread ID is system-wide; another process's threads are not ours to move.
    const DWORD cpu = GetCurrentProcessorNumber();
    if (GetProcessIdOfThread(partner) != GetCurrentProcessId() || cpu >= sizeof(DWORD_PTR) * 8) {
        CloseHandle(partner);
        return;
    }
    const DWORD_PTR one = DWORD_PTR{1} << cpu;
    auto saved = std::make_unique<Saved>();
    saved->partner = partner;
    saved->selfMask = SetThreadAffinityMask(GetCurrentThread(), one);
    if (saved->selfMask == 0) {
        CloseHandle(partner);
        return;
    }
    saved->partnerMask = SetThreadAffinityMask(partner, one);
    if (saved->partnerMask == 0 || (saved->partnerMask & one) == 0) {
        if (saved->partnerMask != 0)
            SetThreadAffinityMask(partner, saved->partnerMask);
        SetThreadAffinityMask(GetCurrentThread(), saved->selfMask);
        CloseHandle(partner);
        return;
    }
    m_saved = std::move(saved);
}

SharedCpu::~SharedCpu() {
    if (m_saved) {
        SetThreadAffinityMask(m_saved->partner, m_saved->partnerMask);
        SetThreadAffinityMask(GetCurrentThread(), m_saved->selfMask);
        CloseHandle(m_saved->partner);
    }
}

} // namespace platform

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

// The text itself, widened as CStringW does.
std::wstring ExecutablePathKey(const char* path) {
    if (path == nullptr || *path == '\0')
        return std::wstring();
    const int needed = MultiByteToWideChar(CP_THREAD_ACP, 0, path, -1, nullptr, 0);
    if (needed <= 1)
        return std::wstring();
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    MultiByteToWideChar(CP_THREAD_ACP, 0, path, -1, &wide[0], needed);
    wide.resize(static_cast<std::size_t>(needed - 1));
    return wide;
}

} // namespace platform

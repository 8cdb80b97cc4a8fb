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

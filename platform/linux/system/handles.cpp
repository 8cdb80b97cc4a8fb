// The last error of each thread, and CloseHandle for every kind of handle
// the layer hands out.
#include "kernelobject.h"
#include "win32.h"

namespace {
thread_local DWORD t_lastError = 0;
}

DWORD GetLastError(void) {
    return t_lastError;
}

void SetLastError(DWORD dwErrCode) {
    t_lastError = dwErrCode;
}

BOOL CloseHandle(HANDLE hObject) {
    if (hObject == nullptr || hObject == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete static_cast<platform::KernelObject*>(hObject);
    return TRUE;
}

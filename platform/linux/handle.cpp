/*
 * Closing a handle deletes its kernel object; null and INVALID_HANDLE_VALUE fail with
 * ERROR_INVALID_HANDLE.
 */
#include "kernelobject.h"
#include "win32.h"

BOOL CloseHandle(HANDLE hObject) {
    if (hObject == nullptr || hObject == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete static_cast<platform::KernelObject*>(hObject);
    return TRUE;
}

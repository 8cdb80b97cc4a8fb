// What a person recognises a process by: its executable's name, path and icon.
#pragma once

#include "platform.h"

#include <string>

// The one result buffer of GetProcessPathByPid; valid until its next call.
extern char g_szProcessPath[MAX_PATH];

// bFullPath non-zero: the executable's full path; zero: its file name.
// Returns the empty text when there is none, null when no snapshot could be taken.
const char* GetProcessPathByPid(DWORD pid, int bFullPath);

// What name mode gives, from a snapshot of its own and without the shared
// buffer, so any thread may ask at any time. Empty when there is none.
std::string ProcessNameOfPid(DWORD pid);

// The icon nIconIndex of the executable at path, or null. The caller owns it.
HICON GetExeIcon(const char* path, int nIconIndex);

// Where a named mutex lives on Linux: one lock file per name in a machine-wide
// directory. Exposed so tests can look at (and tamper with) that file.
#pragma once

#include <string>

namespace platform {

// The machine-wide folder of the lock files.
const char* MutexDirectory();

// The file name a mutex name maps to inside MutexDirectory(): "Global\" names
// are shared by every session, other names get the user ID as a prefix; every
// character outside [A-Za-z0-9._-] (and a leading '.') is escaped as %XX of
// its UTF-8 bytes. Empty for a null or empty name or one too long for a file.
std::string MutexFileName(const wchar_t* name);

} // namespace platform

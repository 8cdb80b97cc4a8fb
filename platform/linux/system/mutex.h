// Where a named mutex lives on Linux: one lock file per name in a folder that
// belongs to the calling user alone. Exposed so tests can look at (and tamper
// with) those places.
#pragma once

#include <string>

namespace platform {

// How many folders a user's mutexes may live in. The first is the usual
// place; the others are taken, in order, only when another user has planted
// something at the earlier ones.
constexpr int kMutexFolderCandidates = 4;

// The folder candidate (0 .. kMutexFolderCandidates - 1) for user uid:
// "/tmp/.tarvex-<uid>", then "/tmp/.tarvex-<uid>-1", ... It depends on the
// user ID alone, never on the environment, so every way a user starts the
// program meets the same mutexes.
std::string MutexFolder(unsigned int uid, int candidate);

// The file name a mutex name maps to inside the folder: "Global\" names keep
// their name, other names get the user ID as a prefix; every character
// outside [A-Za-z0-9._-] (and a leading '.') is escaped as %XX of its UTF-8
// bytes. Empty for a null or empty name or one too long for a file.
std::string MutexFileName(const wchar_t* name);

namespace testing {
// Puts the folders under root instead of /tmp (a sticky folder of the test's
// own), so tests can plant things without touching the real places. An
// empty root restores /tmp.
void SetMutexRoot(const std::string& root);
} // namespace testing

} // namespace platform

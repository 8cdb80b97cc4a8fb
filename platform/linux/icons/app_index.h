// The application index: which icon name the desktop entries give each
// program file.
#pragma once

#include "files.h"

#include <cstdint>
#include <string>

namespace platform::desktop {

// Budget of one build of the index: folders walked (at most kMaxFolderDepth
// deep) and desktop files read.
constexpr std::size_t kMaxApplicationFolders = 2000;
constexpr std::size_t kMaxDesktopFiles = 20000;
constexpr int kMaxFolderDepth = 4;
constexpr std::size_t kMaxDesktopFileSize = 256 * 1024;

// The icon name of the entry whose program (Exec or TryExec, through PATH and
// links) is the file `program` (compared by device and inode), else of the
// entry whose program has the name `programName` (a program replaced on disk
// while it runs keeps its entry's icon), or empty. Only the entries' programs
// are looked at, never the file the name names now. The index is built again
// when the generation differs from the one it was built at.
std::string IconNameForProgram(const files::FileIdentity& program, const std::string& programName,
                               std::uint64_t generation);

} // namespace platform::desktop

// Small readers of /proc shared by the process calls of the layer. Every
// reader checks what it parses and reports failure instead of guessing.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform::procfs {

// The numeric entries of /proc, ascending: the processes (thread groups).
std::vector<std::uint32_t> ListPids();

// readlink of /proc/<pid>/exe. On failure returns false and leaves errno set.
bool ReadExeLink(std::uint32_t pid, std::string& target);

// /proc/<pid> opened as a handle on that very process (O_PATH), or -1 with
// errno set. Lookups through it fail once the process has ended, even when
// its ID has been handed to a new process meanwhile.
int OpenProcessDir(std::uint32_t pid);

// readlink of exe through such a handle; false with errno set on failure.
bool ReadExeLinkAt(int processDir, std::string& target);

// The kernel marks the link of a removed file with this suffix; it is cut
// when the text with it names no file.
std::string StripDeletedSuffix(const std::string& target);

struct StatFacts {
    std::string comm;            // the command name, at most 15 bytes
    std::uint64_t startTime = 0; // clock ticks after boot
};
// Parses the text of /proc/<pid>/stat; false when it is malformed.
bool ParseStat(const char* text, std::size_t len, StatFacts& facts);
bool ReadStat(std::uint32_t pid, StatFacts& facts);

// The first argument of /proc/<pid>/cmdline (empty for kernel threads).
std::string ReadArgv0(std::uint32_t pid);
// The same from the file's text: up to the first NUL.
std::string Argv0FromCmdline(const std::string& text);

// The part after the last '/'.
std::string BaseName(const std::string& path);

// The name a person knows the process by, from the facts an unprivileged
// reader has: argv[0]'s file name when it agrees with the command name (which
// the kernel cuts to 15 bytes), else the command name.
std::string NameFromArgv0AndComm(const std::string& argv0, const std::string& comm);

} // namespace platform::procfs

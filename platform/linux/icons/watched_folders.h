// The XDG folders that desktop entries and icon themes live in, and the
// generation of what the lookups found there.
//
// Every folder a lookup lists, and every settings, theme or picture file it
// reads, is watched: its identity and change time are kept. The generation
// grows when one of them changes or the environment names other folders.
// Checking the disk costs a stat per watched path, so the cheap form of the
// question checks at most once per kRecheckIntervalNs; a lookup about to do
// its full work asks the checked form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::desktop {

// How often the cheap form looks at the disk.
constexpr std::int64_t kRecheckIntervalNs = std::int64_t(1000) * 1000000;
// Budget of what is watched; past it, the generation is taken as changed at
// every check, so nothing is remembered for long.
constexpr std::size_t kMaxWatchedPaths = 16384;

std::string Env(const char* name);

// The non-empty parts of a colon-separated list ($PATH, $XDG_DATA_DIRS).
std::vector<std::string> SplitColons(const std::string& list);

// The folders searched, in order of precedence ($XDG_DATA_HOME, then
// $XDG_DATA_DIRS, with the defaults of the base-directory rules).
std::vector<std::string> DataDirs();

// $XDG_CONFIG_HOME, or ~/.config; empty when neither is known.
std::string ConfigHome();

// Remembers path (a folder or a file, present or not) as it is now.
void Watch(const std::string& path);

// The current generation. `checkDisk` looks at every watched path now;
// otherwise the disk is looked at only when the last look is older than
// kRecheckIntervalNs.
std::uint64_t Generation(bool checkDisk);

} // namespace platform::desktop

// Seams that let tests see what the process calls of the Linux layer did.
#pragma once

#include <cstdint>

namespace platform::testing {

// How many process snapshots CreateToolhelp32Snapshot has taken so far.
std::uint64_t ProcessSnapshotCount();

// How many files have been opened as data only (for their icons) so far.
std::uint64_t DataFileLoadCount();

} // namespace platform::testing

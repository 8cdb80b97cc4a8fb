// The memo of icon lookups that found nothing: for each program file
// (device, inode, size, change time), what a full lookup found at a
// generation of the desktop entries and icon themes: how many icons, and
// which of them could not be made. While both key halves stay, the answer
// comes from here without reading the file; a changed file or changed
// entries make the next lookup a full one again.
#pragma once

#include "files.h"

#include <cstddef>
#include <cstdint>

namespace platform::icons {

// Budget of the memo; it starts afresh when full.
constexpr std::size_t kMaxRememberedFiles = 4096;

struct Outcome {
    std::size_t count = 0;
    std::uint32_t failedIndexes = 0; // bit i: icon i could not be made (i < 32)
};

bool RecallOutcome(const files::FileIdentity& file, std::uint64_t generation, Outcome& out);

// Remembers a count, or that icon `index` could not be made. A file changed
// within the file times' granularity of now is not remembered: it may
// change again without a new change time.
void RememberCount(const files::FileIdentity& file, std::uint64_t generation, std::size_t count);
void RememberFailure(const files::FileIdentity& file, std::uint64_t generation, std::size_t index);

} // namespace platform::icons

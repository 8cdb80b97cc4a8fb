// Seams for tests: what cannot be made real on demand (a box that a person
// would have to close, a tick counter 49 days from its wrap).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform::testing {

// Replaces every message box with a call of the recorder, which returns the
// button pressed (IDOK). Pass an empty function to show real boxes again.
using MessageBoxRecorder =
    std::function<int(const std::wstring& text, const std::wstring& caption, unsigned int type)>;
void SetMessageBoxRecorder(MessageBoxRecorder recorder);

// Adds a fixed amount to every GetTickCount result (modulo 2^32).
void SetTickCountShift(std::uint32_t shift);

} // namespace platform::testing

// File names on Linux are bytes, by convention UTF-8. The calls that hand
// them out as text decode them as UTF-8 when they are valid UTF-8 (else in the
// locale's character set), so a name means the same whatever the locale.
#pragma once

#include <string>

namespace platform {

// The name as wide text.
std::wstring FileNameToWide(const std::string& name);

// The name as wide text that tells every byte string apart: UTF-8 decoded,
// and each byte of no character kept as a lone surrogate (0xDC00 + byte).
// A key, never shown.
std::wstring FileNameToKey(const std::string& name);

// The name in the calling thread's ANSI code page (the locale's character
// set); characters it cannot hold become '?'. Unchanged in a UTF-8 locale.
std::string FileNameToAnsi(const std::string& name);

} // namespace platform

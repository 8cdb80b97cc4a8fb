// The desktop-entry reader, the Exec word splitter and the ini reader of
// theme files on arbitrary text.
#include "desktop_entry.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    platform::desktop::DesktopEntry entry;
    if (platform::desktop::ParseDesktopEntry(text, size, entry)) {
        const std::string program = platform::desktop::ExecProgram(entry.exec);
        if (program.size() > entry.exec.size()) {
            std::abort(); // a word is never longer than the line it came from
        }
    }
    platform::desktop::IniValue(text, size, "Icon Theme", "Inherits");
    return 0;
}

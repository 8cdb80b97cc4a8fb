// Our handling of theme and picture files before any picture decoder sees
// them: the input is written as a theme's index.theme and as an Icon=
// picture, then the theme lookup follows it (type checks, Inherits, the
// budgets) and the picture is read through the bounded regular-file read.
#include "files.h"
#include "icon_theme.h"
#include "watched_folders.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string Scratch() {
    static std::string dir;
    if (dir.empty()) {
        char pattern[] = "/tmp/tarvex-fuzz-theme-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::abort();
        }
        dir = pattern;
        for (const char* sub :
             {"/data", "/data/icons", "/data/icons/fuzzed", "/data/icons/hicolor",
              "/data/icons/hicolor/32x32", "/data/icons/hicolor/32x32/apps", "/config", "/config/gtk-3.0"}) {
            mkdir((dir + sub).c_str(), 0700);
        }
        std::ofstream(dir + "/config/gtk-3.0/settings.ini") << "[Settings]\ngtk-icon-theme-name=fuzzed\n";
        std::ofstream(dir + "/data/icons/hicolor/32x32/apps/found.png") << "not looked into";
        setenv("XDG_DATA_DIRS", (dir + "/data").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir + "/home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        setenv("HOME", (dir + "/home").c_str(), 1);
    }
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string dir = Scratch();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::ofstream(dir + "/data/icons/fuzzed/index.theme", std::ios::binary | std::ios::trunc) << bytes;
    const std::string picture = dir + "/picture.png";
    std::ofstream(picture, std::ios::binary | std::ios::trunc) << bytes;

    const std::uint64_t generation = platform::desktop::Generation(true);
    for (const char* name : {"found", "absent"}) {
        const std::string file = platform::desktop::FindIconFile(name, generation);
        if (!file.empty() && file.compare(0, dir.size(), dir) != 0) {
            std::abort(); // only files of the folders searched
        }
    }
    // A cap on either side of the size: the whole file, or a refusal.
    for (std::size_t cap : {size, size / 2}) {
        std::string read;
        const bool ok = platform::files::ReadRegularFile(picture, cap, read);
        if (ok != (size <= cap) || (ok && read != bytes)) {
            std::abort();
        }
    }
    std::string none;
    if (platform::files::ReadRegularFile(dir + "/data/icons", size + 1, none)) {
        std::abort(); // a folder is no picture
    }
    return 0;
}

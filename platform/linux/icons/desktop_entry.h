// Entry parsing: desktop entries (the .desktop files of the XDG application
// folders) and the ini-style files of icon themes. Text in, fields out;
// nothing here touches the disk.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace platform::desktop {

struct DesktopEntry {
    std::string type;
    std::string exec; // the Exec value as written
    std::string tryExec;
    std::string icon;
    bool hidden = false; // Hidden=true: the entry is deleted
};

// The [Desktop Entry] group of a file's text; false when there is none.
bool ParseDesktopEntry(const char* text, std::size_t len, DesktopEntry& out);

// The program of an Exec value: its first word, with the quoting rules of
// desktop entries, past a leading "env NAME=value ..." (empty when none).
std::string ExecProgram(const std::string& exec);

// The value of key in group of an ini-style text (index.theme, settings.ini).
std::string IniValue(const char* text, std::size_t len, const std::string& group, const std::string& key);

} // namespace platform::desktop

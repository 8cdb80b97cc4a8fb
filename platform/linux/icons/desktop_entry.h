// Desktop entries (the .desktop files of the XDG application folders) and the
// icon themes they name: how an ELF program gets its icon.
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

// The folders searched, in order of precedence ($XDG_DATA_HOME, then
// $XDG_DATA_DIRS, with the defaults of the base-directory rules).
std::vector<std::string> DataDirs();

// The icon name of the entry whose program is the file at exePath (compared
// after resolving links and PATH), or empty. Remembers the folders' index
// until one of them changes.
std::string IconNameForExecutable(const std::string& exePath);

// The picture file for an icon name: the current icon theme, the themes it
// inherits, hicolor, then /usr/share/pixmaps; PNG or XPM. Empty when none.
std::string FindIconFile(const std::string& iconName);

} // namespace platform::desktop

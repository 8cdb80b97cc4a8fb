/*
 * Reads the few keys of a desktop entry that the icon index uses. ForEachKey walks the text line
 * by line, tracks which group header it is under, and hands each trimmed key and value of the
 * asked group to a callback that may stop it. ParseDesktopEntry and IniValue are both built on
 * ForEachKey.
 */
#include "desktop_entry.h"

#include <cstring>
#include <string>
#include <vector>

namespace platform::desktop {

namespace {

// Strips spaces, tabs and carriage returns, so lines with CRLF endings compare like plain ones.
std::string Trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) {
        ++b;
    }
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) {
        --e;
    }
    return s.substr(b, e - b);
}

// Calls f(key, value) for every "key=value" line of group; stops early when
// f returns false.
template <class F> void ForEachKey(const char* text, std::size_t len, const std::string& group, F&& f) {
    bool inGroup = false;
    std::size_t pos = 0;
    while (pos < len) {
        const char* nl = static_cast<const char*>(std::memchr(text + pos, '\n', len - pos));
        const std::size_t end = nl != nullptr ? static_cast<std::size_t>(nl - text) : len;
        const std::string line = Trim(std::string(text + pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line[0] == '[') {
            // Every header line sets the group again: another group's header, or a malformed one
            // such as "[Desktop Entry", ends the current group until the next matching header.
            inGroup = line.size() >= 2 && line.back() == ']' && line.compare(1, line.size() - 2, group) == 0;
            continue;
        }
        if (!inGroup) {
            continue;
        }
        // A line without = is skipped; only the first = splits, so "Icon = app" gives key Icon and
        // value app.
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        if (!f(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)))) {
            return;
        }
    }
}

} // namespace

bool ParseDesktopEntry(const char* text, std::size_t len, DesktopEntry& out) {
    out = DesktopEntry();
    bool found = false;
    // Only the group header tells whether the file has the group at all.
    std::size_t pos = 0;
    while (pos < len && !found) {
        const char* nl = static_cast<const char*>(std::memchr(text + pos, '\n', len - pos));
        const std::size_t end = nl != nullptr ? static_cast<std::size_t>(nl - text) : len;
        if (Trim(std::string(text + pos, end - pos)) == "[Desktop Entry]") {
            found = true;
        }
        pos = end + 1;
    }
    // Without the header, the reset output stays as it is and the file is refused; with it, even
    // an empty group succeeds.
    if (!found) {
        return false;
    }
    // Unlike the other keys, Hidden follows the last line that sets it, and any value other than
    // exactly true clears it.
    ForEachKey(text, len, "Desktop Entry", [&out](const std::string& key, const std::string& value) {
        // Localised keys (Icon[de]) are not what we want; the first of a
        // repeated key counts.
        if (key == "Type" && out.type.empty()) {
            out.type = value;
        } else if (key == "Exec" && out.exec.empty()) {
            out.exec = value;
        } else if (key == "TryExec" && out.tryExec.empty()) {
            out.tryExec = value;
        } else if (key == "Icon" && out.icon.empty()) {
            out.icon = value;
        } else if (key == "Hidden") {
            out.hidden = value == "true";
        }
        return true;
    });
    return true;
}

// Splits at spaces and tabs into at most 64 words; backslash escapes work only inside quotes, and
// an unclosed quote runs to the end.
std::string ExecProgram(const std::string& exec) {
    // Words, with "double quotes" and backslash escapes inside them.
    std::vector<std::string> words;
    std::size_t i = 0;
    const std::size_t n = exec.size();
    while (i < n && words.size() < 64) {
        while (i < n && (exec[i] == ' ' || exec[i] == '\t')) {
            ++i;
        }
        if (i >= n) {
            break;
        }
        std::string word;
        if (exec[i] == '"') {
            ++i;
            while (i < n && exec[i] != '"') {
                if (exec[i] == '\\' && i + 1 < n) {
                    ++i;
                }
                word += exec[i++];
            }
            ++i; // the closing quote, if any
        } else {
            while (i < n && exec[i] != ' ' && exec[i] != '\t') {
                word += exec[i++];
            }
        }
        words.push_back(word);
    }
    std::size_t w = 0;
    // A leading env is skipped together with the NAME=value words after it: "env LANG=C
    // /opt/app/bin/run %U" gives /opt/app/bin/run.
    if (w < words.size() && (words[w] == "env" || words[w] == "/usr/bin/env")) {
        ++w;
        while (w < words.size() && words[w].find('=') != std::string::npos && words[w][0] != '/') {
            ++w;
        }
    }
    return w < words.size() ? words[w] : std::string();
}

// Gives the value of the first matching key line in the group. An absent group or key also gives
// empty, the same as an empty value.
std::string IniValue(const char* text, std::size_t len, const std::string& group, const std::string& key) {
    std::string result;
    ForEachKey(text, len, group, [&](const std::string& k, const std::string& v) {
        if (k == key) {
            result = v;
            return false;
        }
        return true;
    });
    return result;
}

} // namespace platform::desktop

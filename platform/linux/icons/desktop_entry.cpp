#include "desktop_entry.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace platform::desktop {

namespace {

const std::size_t kMaxDesktopFileSize = 256 * 1024;
const std::size_t kMaxDesktopFiles = 20000;
const int kMaxFolderDepth = 4;
const int kMaxThemeInheritance = 8;
const int kWantedIconSize = 32; // as for program icons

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
            inGroup = line.size() >= 2 && line.back() == ']' && line.compare(1, line.size() - 2, group) == 0;
            continue;
        }
        if (!inGroup) {
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        if (!f(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)))) {
            return;
        }
    }
}

bool ReadFile(const std::string& path, std::string& out, std::size_t cap) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<unsigned long long>(st.st_size) > cap) {
        close(fd);
        return false;
    }
    out.assign(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = read(fd, &out[got], out.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    out.resize(got);
    return true;
}

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

std::vector<std::string> SplitColons(const std::string& s) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= s.size()) {
        const std::size_t colon = s.find(':', start);
        const std::string part =
            s.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!part.empty()) {
            parts.push_back(part);
        }
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    return parts;
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// The file a program word names: itself when it has a '/', else the first
// executable file of that name on PATH.
std::string ResolveProgram(const std::string& word) {
    if (word.empty()) {
        return std::string();
    }
    if (word.find('/') != std::string::npos) {
        return word[0] == '/' ? word : std::string();
    }
    std::string path = Env("PATH");
    if (path.empty()) {
        path = "/usr/local/bin:/usr/bin:/bin";
    }
    for (const std::string& dir : SplitColons(path)) {
        const std::string candidate = dir + "/" + word;
        if (IsRegularFile(candidate) && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::string();
}

std::int64_t ChangeTime(const struct stat& st) {
    return std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

const std::int64_t kRacyWindowNs = 100 * 1000000; // far above any file time granularity

// Files found under the application folders, by desktop-file ID, the first
// folder winning: an entry in $XDG_DATA_HOME hides the system one.
void CollectDesktopFiles(const std::string& dir, const std::string& idPrefix, int depth,
                         std::map<std::string, std::string>& byId,
                         std::vector<std::pair<std::string, std::int64_t>>& stamps) {
    if (depth > kMaxFolderDepth || byId.size() >= kMaxDesktopFiles) {
        return;
    }
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        stamps.emplace_back(dir, 0);
        return;
    }
    stamps.emplace_back(dir, ChangeTime(st));
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    std::vector<std::string> subdirs;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string full = dir + "/" + name;
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".desktop") == 0) {
            if (byId.size() < kMaxDesktopFiles) {
                byId.emplace(idPrefix + name, full);
            }
        } else if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) {
            subdirs.push_back(name);
        }
    }
    closedir(d);
    for (const std::string& sub : subdirs) {
        CollectDesktopFiles(dir + "/" + sub, idPrefix + sub + "-", depth + 1, byId, stamps);
    }
}

struct Index {
    std::vector<std::string> roots;
    std::vector<std::pair<std::string, std::int64_t>> stamps; // every folder read, with its time (ns)
    std::int64_t builtAt = 0;                                 // ns, real time
    std::string pathVar;
    std::unordered_map<std::string, std::string> iconByProgram; // real path -> icon name
};

std::mutex g_indexMutex;
Index g_index;
bool g_haveIndex = false;

bool StampsStillValid(const Index& index, const std::vector<std::string>& roots) {
    if (index.roots != roots || index.pathVar != Env("PATH")) {
        return false;
    }
    for (const auto& [dir, stamp] : index.stamps) {
        struct stat st {};
        const std::int64_t now = (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? ChangeTime(st) : 0;
        // A folder changed within the clock's granularity of the reading
        // may have changed again unseen: read it again until that is past.
        if (now != stamp || (stamp != 0 && stamp >= index.builtAt - kRacyWindowNs)) {
            return false;
        }
    }
    return true;
}

Index BuildIndex(const std::vector<std::string>& roots) {
    Index index;
    index.builtAt = NowNs();
    index.roots = roots;
    index.pathVar = Env("PATH");
    std::map<std::string, std::string> byId;
    for (const std::string& root : roots) {
        CollectDesktopFiles(root, "", 0, byId, index.stamps);
    }
    for (const auto& [id, file] : byId) {
        std::string text;
        DesktopEntry entry;
        if (!ReadFile(file, text, kMaxDesktopFileSize) ||
            !ParseDesktopEntry(text.data(), text.size(), entry) || entry.hidden || entry.icon.empty() ||
            (!entry.type.empty() && entry.type != "Application")) {
            continue;
        }
        for (const std::string& word : {ExecProgram(entry.exec), entry.tryExec}) {
            const std::string real = RealPath(ResolveProgram(word));
            if (!real.empty()) {
                index.iconByProgram.emplace(real, entry.icon);
            }
        }
    }
    return index;
}

std::vector<std::string> ApplicationDirs() {
    std::vector<std::string> dirs;
    for (const std::string& d : DataDirs()) {
        dirs.push_back(d + "/applications");
    }
    return dirs;
}

// Icon themes.

std::vector<std::string> IconBaseDirs() {
    std::vector<std::string> dirs;
    const std::string home = Env("HOME");
    if (!home.empty()) {
        dirs.push_back(home + "/.icons");
    }
    for (const std::string& d : DataDirs()) {
        dirs.push_back(d + "/icons");
    }
    return dirs;
}

std::string CurrentThemeName() {
    std::string config = Env("XDG_CONFIG_HOME");
    if (config.empty() && !Env("HOME").empty()) {
        config = Env("HOME") + "/.config";
    }
    for (const char* file : {"/gtk-3.0/settings.ini", "/gtk-4.0/settings.ini"}) {
        std::string text;
        if (!config.empty() && ReadFile(config + file, text, kMaxDesktopFileSize)) {
            const std::string name = IniValue(text.data(), text.size(), "Settings", "gtk-icon-theme-name");
            if (!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..") {
                return name;
            }
        }
    }
    return std::string();
}

std::vector<std::string> ThemeInherits(const std::string& theme, const std::vector<std::string>& bases) {
    for (const std::string& base : bases) {
        std::string text;
        if (ReadFile(base + "/" + theme + "/index.theme", text, kMaxDesktopFileSize)) {
            std::vector<std::string> parents;
            std::string list = IniValue(text.data(), text.size(), "Icon Theme", "Inherits");
            std::size_t start = 0;
            while (start <= list.size()) {
                const std::size_t comma = list.find(',', start);
                const std::string p =
                    Trim(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
                if (!p.empty() && p.find('/') == std::string::npos && p != "." && p != "..") {
                    parents.push_back(p);
                }
                if (comma == std::string::npos) {
                    break;
                }
                start = comma + 1;
            }
            return parents;
        }
    }
    return {};
}

// The size a folder name states: "32x32", "32x32@2" or "32".
int FolderSize(const std::string& name) {
    int a = 0;
    std::size_t i = 0;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9' && a < 100000) {
        a = a * 10 + (name[i++] - '0');
    }
    if (i == 0) {
        return 0;
    }
    if (i == name.size() || name[i] == 'x' || name[i] == '@') {
        return a;
    }
    return 0;
}

// Lower is better: the wanted size, else the smallest larger one, else the
// largest smaller one.
int SizeRank(int size) {
    if (size == kWantedIconSize) {
        return 0;
    }
    if (size > kWantedIconSize) {
        return size - kWantedIconSize;
    }
    return 100000 + (kWantedIconSize - size);
}

// The names in a folder that do not start with '.'; none if it cannot be read.
std::vector<std::string> VisibleEntries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return names;
    }
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') {
            names.push_back(e->d_name);
        }
    }
    closedir(d);
    return names;
}

// Looks for name.png / name.xpm in a theme folder, two levels down (size
// and context folders in either order).
std::string FindInTheme(const std::string& themeDir, const std::string& name) {
    std::string best;
    int bestRank = INT_MAX;
    for (const std::string& a : VisibleEntries(themeDir)) {
        for (const std::string& b : VisibleEntries(themeDir + "/" + a)) {
            const int size = FolderSize(a) != 0 ? FolderSize(a) : FolderSize(b);
            if (size == 0) {
                continue; // "scalable" and the like hold vector pictures
            }
            for (const char* ext : {".png", ".xpm"}) {
                const std::string file = themeDir + "/" + a + "/" + b + "/" + name + ext;
                const int rank = SizeRank(size);
                if (rank < bestRank && IsRegularFile(file)) {
                    best = file;
                    bestRank = rank;
                }
            }
        }
    }
    return best;
}

bool HasPictureExtension(const std::string& name) {
    const auto ends = [&name](const char* ext) {
        const std::size_t n = std::strlen(ext);
        return name.size() > n && name.compare(name.size() - n, n, ext) == 0;
    };
    return ends(".png") || ends(".xpm");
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
    if (!found) {
        return false;
    }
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
    if (w < words.size() && (words[w] == "env" || words[w] == "/usr/bin/env")) {
        ++w;
        while (w < words.size() && words[w].find('=') != std::string::npos && words[w][0] != '/') {
            ++w;
        }
    }
    return w < words.size() ? words[w] : std::string();
}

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

std::vector<std::string> DataDirs() {
    std::vector<std::string> dirs;
    std::string home = Env("XDG_DATA_HOME");
    if (home.empty() || home[0] != '/') {
        home = Env("HOME").empty() ? std::string() : Env("HOME") + "/.local/share";
    }
    if (!home.empty()) {
        dirs.push_back(home);
    }
    std::vector<std::string> system = SplitColons(Env("XDG_DATA_DIRS"));
    if (system.empty()) {
        system = {"/usr/local/share", "/usr/share"};
    }
    for (const std::string& d : system) {
        if (d[0] == '/') { // relative entries are ignored by the rules
            dirs.push_back(d);
        }
    }
    return dirs;
}

std::string IconNameForExecutable(const std::string& exePath) {
    const std::string real = RealPath(exePath);
    if (real.empty()) {
        return std::string();
    }
    const std::vector<std::string> roots = ApplicationDirs();
    std::lock_guard<std::mutex> lock(g_indexMutex);
    if (!g_haveIndex || !StampsStillValid(g_index, roots)) {
        g_index = BuildIndex(roots);
        g_haveIndex = true;
    }
    const auto it = g_index.iconByProgram.find(real);
    return it != g_index.iconByProgram.end() ? it->second : std::string();
}

namespace {

// Theme searches remembered for a while: a program whose entry names a
// picture we cannot use is asked about at every delivery.
const std::int64_t kIconMemoNs = std::int64_t(30) * 1000000000;
const std::size_t kIconMemoMax = 4096;
std::mutex g_iconMemoMutex;
std::unordered_map<std::string, std::pair<std::string, std::int64_t>> g_iconMemo;

std::string SearchIconFile(const std::string& iconName);

} // namespace

std::string FindIconFile(const std::string& iconName) {
    std::string key = iconName + '\n' + CurrentThemeName();
    for (const std::string& d : DataDirs()) {
        key += '\n' + d;
    }
    const std::int64_t now = NowNs();
    {
        std::lock_guard<std::mutex> lock(g_iconMemoMutex);
        const auto it = g_iconMemo.find(key);
        if (it != g_iconMemo.end() && now - it->second.second < kIconMemoNs &&
            (it->second.first.empty() || IsRegularFile(it->second.first))) {
            return it->second.first;
        }
    }
    std::string file = SearchIconFile(iconName);
    std::lock_guard<std::mutex> lock(g_iconMemoMutex);
    if (g_iconMemo.size() >= kIconMemoMax) {
        g_iconMemo.clear();
    }
    g_iconMemo[key] = {file, now};
    return file;
}

namespace {

std::string SearchIconFile(const std::string& iconName) {
    if (iconName.empty()) {
        return std::string();
    }
    if (iconName[0] == '/') {
        return IsRegularFile(iconName) ? iconName : std::string();
    }
    if (iconName.find('/') != std::string::npos || iconName == "." || iconName == "..") {
        return std::string();
    }
    const std::vector<std::string> bases = IconBaseDirs();
    // The current theme and what it inherits, then hicolor, each once.
    std::vector<std::string> themes;
    std::set<std::string> seen;
    std::vector<std::string> pending;
    const std::string current = CurrentThemeName();
    if (!current.empty()) {
        pending.push_back(current);
    }
    for (int depth = 0; depth < kMaxThemeInheritance && !pending.empty(); ++depth) {
        std::vector<std::string> next;
        for (const std::string& t : pending) {
            if (seen.insert(t).second) {
                themes.push_back(t);
                for (const std::string& p : ThemeInherits(t, bases)) {
                    next.push_back(p);
                }
            }
        }
        pending = next;
    }
    if (seen.insert("hicolor").second) {
        themes.push_back("hicolor");
    }
    for (const std::string& theme : themes) {
        for (const std::string& base : bases) {
            const std::string file = FindInTheme(base + "/" + theme, iconName);
            if (!file.empty()) {
                return file;
            }
        }
    }
    std::vector<std::string> pixmapDirs;
    for (const std::string& d : DataDirs()) {
        pixmapDirs.push_back(d + "/pixmaps");
    }
    pixmapDirs.push_back("/usr/share/pixmaps");
    for (const std::string& dir : pixmapDirs) {
        for (const char* ext : {"", ".png", ".xpm"}) {
            if (*ext == '\0' && !HasPictureExtension(iconName)) {
                continue;
            }
            const std::string file = dir + "/" + iconName + ext;
            if (IsRegularFile(file)) {
                return file;
            }
        }
    }
    return std::string();
}

} // namespace

} // namespace platform::desktop

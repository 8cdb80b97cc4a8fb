#include "icon_theme.h"

#include "desktop_entry.h"
#include "files.h"
#include "watched_folders.h"

#include <climits>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace platform::desktop {

namespace {

const int kWantedIconSize = 32; // as for program icons
const std::size_t kMaxThemeFileSize = 256 * 1024;
const std::size_t kMaxRememberedSearches = 4096;

// Candidates are not watched one by one: a picture that appears later
// changes the folder it appears in, which is.
bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A name that stays inside the folder it is looked up in.
bool IsPlainName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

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

bool ReadWatched(const std::string& path, std::string& text) {
    Watch(path);
    return files::ReadRegularFile(path, kMaxThemeFileSize, text);
}

std::string CurrentThemeName() {
    const std::string config = ConfigHome();
    if (config.empty()) {
        return std::string();
    }
    for (const char* file : {"/gtk-3.0/settings.ini", "/gtk-4.0/settings.ini"}) {
        std::string text;
        if (ReadWatched(config + file, text)) {
            const std::string name = IniValue(text.data(), text.size(), "Settings", "gtk-icon-theme-name");
            if (IsPlainName(name)) {
                return name;
            }
        }
    }
    return std::string();
}

std::string Trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) {
        ++b;
    }
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) {
        --e;
    }
    return s.substr(b, e - b);
}

// The themes a theme inherits, in order; each name once.
std::vector<std::string> ThemeInherits(const std::string& theme, const std::vector<std::string>& bases) {
    for (const std::string& base : bases) {
        std::string text;
        if (!ReadWatched(base + "/" + theme + "/index.theme", text)) {
            continue;
        }
        std::vector<std::string> parents;
        const std::string list = IniValue(text.data(), text.size(), "Icon Theme", "Inherits");
        std::size_t start = 0;
        while (start <= list.size()) {
            const std::size_t comma = list.find(',', start);
            const std::string p =
                Trim(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (IsPlainName(p)) {
                parents.push_back(p);
            }
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
        return parents;
    }
    return {};
}

// The current theme and what it inherits, breadth first, then hicolor; each
// theme once. A name already seen is never expanded again, and no more
// than kMaxThemesFollowed are taken.
std::vector<std::string> ThemesToSearch(const std::vector<std::string>& bases) {
    std::vector<std::string> themes;
    std::set<std::string> seen{"hicolor"}; // always last
    const std::string current = CurrentThemeName();
    if (!current.empty() && seen.insert(current).second) {
        themes.push_back(current);
    }
    for (std::size_t i = 0; i < themes.size() && themes.size() < kMaxThemesFollowed - 1; ++i) {
        for (const std::string& parent : ThemeInherits(themes[i], bases)) {
            if (themes.size() >= kMaxThemesFollowed - 1) {
                break;
            }
            if (seen.insert(parent).second) {
                themes.push_back(parent);
            }
        }
    }
    themes.push_back("hicolor");
    return themes;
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

struct Search {
    std::string name;
    std::size_t folders = 0; // listed so far, against kMaxThemeFolders
};

// The names in a folder that do not start with '.'; none once the search's
// folder budget is spent.
std::vector<std::string> VisibleEntries(const std::string& dir, Search& search) {
    std::vector<std::string> names;
    if (search.folders >= kMaxThemeFolders) {
        return names;
    }
    ++search.folders;
    Watch(dir);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return names;
    }
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] != '.' && names.size() < kMaxThemeFolders) {
            names.push_back(e->d_name);
        }
    }
    closedir(d);
    return names;
}

// Looks for name.png / name.xpm in a theme folder, two levels down (size
// and context folders in either order).
std::string FindInTheme(const std::string& themeDir, Search& search) {
    std::string best;
    int bestRank = INT_MAX;
    for (const std::string& a : VisibleEntries(themeDir, search)) {
        for (const std::string& b : VisibleEntries(themeDir + "/" + a, search)) {
            const int size = FolderSize(a) != 0 ? FolderSize(a) : FolderSize(b);
            if (size == 0) {
                continue; // "scalable" and the like hold vector pictures
            }
            for (const char* ext : {".png", ".xpm"}) {
                const std::string file = themeDir + "/" + a + "/" + b + "/" + search.name + ext;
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

std::string SearchIconFile(const std::string& iconName) {
    if (iconName.empty()) {
        return std::string();
    }
    if (iconName[0] == '/') {
        Watch(iconName);
        return IsRegularFile(iconName) ? iconName : std::string();
    }
    if (!IsPlainName(iconName)) {
        return std::string();
    }
    const std::vector<std::string> bases = IconBaseDirs();
    Search search{iconName};
    for (const std::string& theme : ThemesToSearch(bases)) {
        for (const std::string& base : bases) {
            const std::string file = FindInTheme(base + "/" + theme, search);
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
        Watch(dir);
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

struct Memo {
    std::mutex mutex;
    std::uint64_t generation = 0;
    std::unordered_map<std::string, std::string> fileByName;
};

// Never destroyed: lookups may still run on the worker while statics go.
Memo& TheMemo() {
    static Memo* memo = new Memo;
    return *memo;
}

} // namespace

std::string FindIconFile(const std::string& iconName, std::uint64_t generation) {
    Memo& memo = TheMemo();
    {
        std::lock_guard<std::mutex> lock(memo.mutex);
        if (memo.generation != generation) {
            memo.generation = generation;
            memo.fileByName.clear();
        }
        const auto it = memo.fileByName.find(iconName);
        if (it != memo.fileByName.end()) {
            return it->second;
        }
    }
    const std::string file = SearchIconFile(iconName);
    if (!file.empty()) {
        Watch(file); // a picture written over in place changes no folder
    }
    std::lock_guard<std::mutex> lock(memo.mutex);
    if (memo.generation == generation) {
        if (memo.fileByName.size() >= kMaxRememberedSearches) {
            memo.fileByName.clear();
        }
        memo.fileByName[iconName] = file;
    }
    return file;
}

} // namespace platform::desktop

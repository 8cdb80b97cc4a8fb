/*
 * Maps program files to the icon names that desktop entries give them. A build walks the
 * applications folder of each data directory, gathers the desktop files by ID, then parses each
 * one. It records the entry's icon under the files that its Exec program and its TryExec resolve
 * to, keyed both by device and inode and by real path. One shared index, guarded by a mutex, is
 * rebuilt inside IconNameForProgram whenever the caller's generation differs from the one it was
 * built at. A lookup tries the file's identity first and its name second.
 */
#include "app_index.h"

#include "desktop_entry.h"
#include "watched_folders.h"

#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace platform::desktop {

namespace {

// A file's identity: two paths that reach the same file, through hard or symbolic links, give
// equal keys.
struct FileKey {
    std::uint64_t device;
    std::uint64_t inode;
    bool operator==(const FileKey& o) const { return device == o.device && inode == o.inode; }
};
struct FileKeyHash {
    std::size_t operator()(const FileKey& k) const {
        return std::hash<std::uint64_t>()(k.inode * 31 + k.device);
    }
};

// Fills key only for an existing regular file, following links. An empty path, a failed stat or a
// directory gives false and leaves key untouched.
bool FileKeyOf(const std::string& path, FileKey& key) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    key = FileKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return true;
}

// The file a program word names: itself when it is an absolute path, else
// the first executable file of that name on PATH.
std::string ResolveProgram(const std::string& word) {
    if (word.empty()) {
        return std::string();
    }
    // A word with a slash counts only when it is absolute; a relative one such as bin/app gives
    // empty and is never resolved against a folder.
    if (word.find('/') != std::string::npos) {
        return word[0] == '/' ? word : std::string();
    }
    std::string path = Env("PATH");
    // An unset or empty PATH falls back to the usual system folders.
    if (path.empty()) {
        path = "/usr/local/bin:/usr/bin:/bin";
    }
    for (const std::string& dir : SplitColons(path)) {
        const std::string candidate = dir + "/" + word;
        struct stat st {};
        // Only a regular file this process may execute counts, so a directory or a non-executable
        // file of that name is passed over in favour of a later folder.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::string();
}

struct Walk {
    std::map<std::string, std::string> byId; // desktop-file ID -> file; the first folder wins
    std::size_t folders = 0;
};

// Files found under an application folder, by desktop-file ID: an entry in
// $XDG_DATA_HOME hides the system one of the same ID.
void CollectDesktopFiles(const std::string& dir, const std::string& idPrefix, int depth, Walk& walk) {
    // The root is depth 0, so folders down to kMaxFolderDepth levels below it are walked. Every
    // call that gets past this check spends one unit of the folder budget, even when its opendir
    // fails.
    if (depth > kMaxFolderDepth || walk.byId.size() >= kMaxDesktopFiles ||
        walk.folders >= kMaxApplicationFolders) {
        return;
    }
    ++walk.folders;
    Watch(dir);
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
        // emplace leaves alone an ID that an earlier folder already gave.
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".desktop") == 0) {
            if (walk.byId.size() < kMaxDesktopFiles) {
                walk.byId.emplace(idPrefix + name, dir + "/" + name);
            }
        } else if ((e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) &&
                   subdirs.size() < kMaxApplicationFolders) {
            subdirs.push_back(name);
        }
    }
    closedir(d);
    // Subfolders are walked only after closedir, so one directory stream is open at a time. A file
    // kde/foo.desktop gets the ID kde-foo.desktop.
    for (const std::string& sub : subdirs) {
        CollectDesktopFiles(dir + "/" + sub, idPrefix + sub + "-", depth + 1, walk);
    }
}

struct Index {
    std::uint64_t generation = 0;
    std::unordered_map<FileKey, std::string, FileKeyHash> iconByProgram;
    std::unordered_map<std::string, std::string> iconByName; // the program's real path
};

std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    return !path.empty() && realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

Index Build(std::uint64_t generation) {
    Index index;
    index.generation = generation;
    Walk walk;
    for (const std::string& root : DataDirs()) {
        CollectDesktopFiles(root + "/applications", "", 0, walk);
    }
    for (const auto& [id, file] : walk.byId) {
        std::string text;
        DesktopEntry entry;
        // Entries are skipped when ReadRegularFile or parsing fails, or when they are hidden, have
        // no icon, or name a Type other than Application; an entry with no Type still counts.
        if (!files::ReadRegularFile(file, kMaxDesktopFileSize, text) ||
            !ParseDesktopEntry(text.data(), text.size(), entry) || entry.hidden || entry.icon.empty() ||
            (!entry.type.empty() && entry.type != "Application")) {
            continue;
        }
        // byId is sorted, so when several entries name the same program, emplace keeps the icon of
        // the first ID. An empty or unresolvable word adds no key.
        for (const std::string& word : {ExecProgram(entry.exec), entry.tryExec}) {
            const std::string program = ResolveProgram(word);
            FileKey key{};
            if (FileKeyOf(program, key)) {
                index.iconByProgram.emplace(key, entry.icon);
                // The name key is the program's path with its links resolved.
                index.iconByName.emplace(RealPath(program), entry.icon);
            }
        }
    }
    return index;
}

struct Shared {
    std::mutex mutex;
    Index index;
};

// Never destroyed: lookups may still run on the worker while statics go.
Shared& TheIndex() {
    static Shared* shared = new Shared;
    return *shared;
}

} // namespace

// The build runs under the lock, so concurrent callers wait for it and none of them sees a
// half-built index.
std::string IconNameForProgram(const files::FileIdentity& program, const std::string& programName,
                               std::uint64_t generation) {
    Shared& shared = TheIndex();
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (shared.index.generation != generation) {
        shared.index = Build(generation);
    }
    const auto it = shared.index.iconByProgram.find(FileKey{program.device, program.inode});
    if (it != shared.index.iconByProgram.end()) {
        return it->second;
    }
    // Falls back to the name the caller passes, matched against the real paths of the indexed
    // programs; with neither match the result is empty.
    const auto named = shared.index.iconByName.find(programName);
    return named != shared.index.iconByName.end() ? named->second : std::string();
}

} // namespace platform::desktop

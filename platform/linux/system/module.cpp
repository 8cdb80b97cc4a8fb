// Module loading. "Iphlpapi.dll" is our own IP Helper library, found relative
// to the executable; every other file is opened as data only, so another
// program's code never runs inside ours.
#include "extensions.h"
#include "identity_testing.h"
#include "moduleobject.h"
#include "processfile.h"
#include "win32.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Counts data files that MapDataFile accepted; it grows only on success and is read by
// DataFileLoadCount, and relaxed order is enough for a plain count.
std::atomic<std::uint64_t> g_dataFileLoads{0};

const char kIpHelperName[] = "Iphlpapi.dll";
const char kIpHelperFile[] = "libiphlpapi.so";
// Appended to the executable's folder, so "/usr/bin" gives
// "/usr/bin/../lib/tarvex/libiphlpapi.so".
const char kPrivateLibDir[] = "/../lib/tarvex/";

std::string ExecutableDir() {
    char buf[PATH_MAX];
    // readlink writes no terminator, so the length n builds the string; "/usr/bin/prog" yields
    // "/usr/bin", and a failed readlink or a name without a slash yields empty.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
        return std::string();
    }
    std::string exe(buf, static_cast<std::size_t>(n));
    const std::size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

HMODULE LoadIpHelper() {
    const std::string dir = ExecutableDir();
    if (dir.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Tried in order, next to the executable first; a file that is absent or that dlopen refuses
    // moves on to the next one, and RTLD_LOCAL keeps its symbols out of global lookup.
    const std::string candidates[] = {dir + "/" + kIpHelperFile, dir + kPrivateLibDir + kIpHelperFile};
    for (const std::string& file : candidates) {
        if (access(file.c_str(), F_OK) != 0) {
            continue;
        }
        void* dl = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (dl == nullptr) {
            continue;
        }
        // With dl set, IsData is false, so GetProcAddress may look up symbols and FreeLibrary
        // calls dlclose.
        auto* module = new HINSTANCE__;
        module->dl = dl;
        module->path = file;
        SetLastError(ERROR_SUCCESS);
        return module;
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

// Maps the errno of OpenPath: a permission error becomes access denied, ENOMEM or EFBIG becomes
// out of memory, and anything else, ENOENT included, becomes module not found.
DWORD ErrorFromErrno(int err) {
    switch (err) {
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
    case EFBIG:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_MOD_NOT_FOUND;
    }
}

// A data file is opened by name only as an O_PATH descriptor; a path that
// the last process query on this thread handed out is the process's own file
// instead (processfile.h). Nothing is read until an icon lookup asks.
HMODULE MapDataFile(const char* path) {
    if (path == nullptr || *path == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* module = new HINSTANCE__;
    module->path = path;
    platform::processfile::Record process;
    // Lookup matches the exact text of the last process query on this thread; for that path only
    // the pid and identity are kept, and no descriptor is opened until the first read.
    if (platform::processfile::Lookup(path, process)) {
        if (!process.tied) {
            delete module;
            SetLastError(ERROR_MOD_NOT_FOUND); // the process's file cannot be told
            return nullptr;
        }
        module->processId = process.pid;
        module->file = process.identity;
        module->fileName = process.kernelName;
    } else {
        struct stat st {};
        module->pathFd = platform::files::OpenPath(path, st);
        if (!module->pathFd.Valid()) {
            // errno is saved before delete, because destroying the module closes descriptors and
            // may change it.
            const int err = errno;
            delete module;
            SetLastError(ErrorFromErrno(err));
            return nullptr;
        }
        // The O_PATH open succeeds on FIFOs, devices and folders too; only a regular file passes
        // here.
        if (!S_ISREG(st.st_mode)) {
            delete module;
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        module->file = platform::files::IdentityOf(st);
        module->fileName = path;
    }
    // Applies to both branches: a file of exactly 1 << 30 bytes is accepted, and one byte more is
    // refused.
    if (module->file.size > platform::kMaxDataModuleSize) {
        delete module;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    g_dataFileLoads.fetch_add(1, std::memory_order_relaxed);
    SetLastError(ERROR_SUCCESS);
    return module;
}

bool OpenForReading(HINSTANCE__& module) {
    // The first read descriptor is kept, so every later read of the module uses the same file.
    if (module.readFd.Valid()) {
        return true;
    }
    if (module.processId != 0 && !module.pathFd.Valid()) {
        struct stat st {};
        // pid 1234 gives "/proc/1234/exe".
        module.pathFd = platform::files::OpenPath("/proc/" + std::to_string(module.processId) + "/exe", st);
        // Still the file the process ran at the query (its change time may
        // have moved: a link to it made or removed), and still as long.
        const platform::files::FileIdentity now = platform::files::IdentityOf(st);
        // A pid reused by another program fails the device and inode check; the reset leaves no
        // descriptor behind, so a later read runs the check again.
        if (!module.pathFd.Valid() || !now.SameFile(module.file) || now.size != module.file.size) {
            module.pathFd.Reset();
            return false;
        }
    }
    if (!module.pathFd.Valid()) {
        return false;
    }
    module.readFd = platform::files::ReopenForReading(module.pathFd.Get(), module.file);
    return module.readFd.Valid();
}

} // namespace

HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
    if (lpLibFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Case-insensitive, so "IPHLPAPI.DLL" also loads the library; every other name goes to the
    // data path.
    if (strcasecmp(lpLibFileName, kIpHelperName) == 0) {
        return LoadIpHelper();
    }
    return MapDataFile(lpLibFileName);
}

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
    if (lpLibFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Paths on Linux are bytes; UTF-8 is the form file names take here.
    const int n = WideCharToMultiByte(CP_UTF8, 0, lpLibFileName, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string narrow(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, lpLibFileName, -1, &narrow[0], n, nullptr, nullptr);
    return LoadLibraryA(narrow.c_str());
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    if (hModule == nullptr || lpProcName == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A data module exports nothing.
    if (hModule->IsData()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* sym = dlsym(hModule->dl, lpProcName);
    if (sym == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    FARPROC fn;
    static_assert(sizeof(fn) == sizeof(sym), "function and data pointers have one size here");
    // memcpy moves an object pointer into a function pointer, which a plain cast cannot do
    // portably.
    std::memcpy(&fn, &sym, sizeof(fn));
    return fn;
}

BOOL FreeLibrary(HMODULE hLibModule) {
    if (hLibModule == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A data module has no dl; deleting it closes its descriptors through the Fd destructors.
    if (hLibModule->dl != nullptr) {
        dlclose(hLibModule->dl);
    }
    delete hLibModule;
    return TRUE;
}

namespace platform {
HMODULE LoadLibraryAsDataFile(LPCSTR path) {
    return MapDataFile(path);
}

bool ReadDataModule(HINSTANCE__& module, std::uint64_t offset, std::size_t len, void* out) {
    // len is compared with size - offset only once offset <= size holds, so nothing overflows:
    // with size 100, offset 90 and len 20, 20 > 10 is refused before any file is opened.
    if (!module.IsData() || offset > module.file.size || len > module.file.size - offset ||
        !OpenForReading(module)) {
        return false;
    }
    return platform::files::ReadExactly(module.readFd.Get(), offset, len, out);
}
} // namespace platform

namespace platform::testing {
std::uint64_t DataFileLoadCount() {
    return g_dataFileLoads.load(std::memory_order_relaxed);
}
} // namespace platform::testing

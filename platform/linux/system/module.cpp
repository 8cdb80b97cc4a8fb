// Module loading. "Iphlpapi.dll" is our own IP Helper library, found relative
// to the executable; every other file is mapped as data only, so another
// program's code never runs inside ours.
#include "extensions.h"
#include "identity_testing.h"
#include "moduleobject.h"
#include "win32.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<std::uint64_t> g_dataFileLoads{0};

const char kIpHelperName[] = "Iphlpapi.dll";
const char kIpHelperFile[] = "libiphlpapi.so";
const char kPrivateLibDir[] = "/../lib/tarvex/";

std::string ExecutableDir() {
    char buf[PATH_MAX];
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
    const std::string candidates[] = {dir + "/" + kIpHelperFile, dir + kPrivateLibDir + kIpHelperFile};
    for (const std::string& file : candidates) {
        if (access(file.c_str(), F_OK) != 0) {
            continue;
        }
        void* dl = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (dl == nullptr) {
            continue;
        }
        auto* module = new HINSTANCE__;
        module->dl = dl;
        module->path = file;
        SetLastError(ERROR_SUCCESS);
        return module;
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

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

// The last data file released stays mapped: the worker asks for the icon of
// an executable that has none at every record, and a mapping and unmapping
// per record cost more than the rest of the look-up.
struct KeptMapping {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::uint64_t fileId[6] = {0, 0, 0, 0, 0, 0};
};
std::mutex g_keptMutex;
KeptMapping g_kept;

void FileIdOf(const struct stat& st, std::uint64_t (&id)[6]) {
    id[0] = static_cast<std::uint64_t>(st.st_dev);
    id[1] = static_cast<std::uint64_t>(st.st_ino);
    id[2] = static_cast<std::uint64_t>(st.st_size);
    id[3] = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
            static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    id[4] = static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1000000000u +
            static_cast<std::uint64_t>(st.st_ctim.tv_nsec);
    id[5] = 1; // set
}

// The kept mapping of this very file, or null; the caller owns what it gets.
const std::uint8_t* TakeKeptMapping(const std::uint64_t (&id)[6]) {
    std::lock_guard<std::mutex> lock(g_keptMutex);
    if (g_kept.data == nullptr || std::memcmp(g_kept.fileId, id, sizeof(id)) != 0) {
        return nullptr;
    }
    const std::uint8_t* data = g_kept.data;
    g_kept = KeptMapping();
    return data;
}

// Keeps a released mapping in place of the one kept before.
void KeepMapping(const HINSTANCE__& module) {
    KeptMapping old;
    {
        std::lock_guard<std::mutex> lock(g_keptMutex);
        old = g_kept;
        g_kept.data = module.data;
        g_kept.size = module.size;
        std::memcpy(g_kept.fileId, module.fileId, sizeof(g_kept.fileId));
    }
    if (old.data != nullptr) {
        munmap(const_cast<std::uint8_t*>(old.data), old.size);
    }
}

HMODULE MapDataFile(const char* path) {
    if (path == nullptr || *path == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // O_NONBLOCK: a FIFO put where a program was must not hang us; it is
    // refused below as not a regular file anyway.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        SetLastError(ErrorFromErrno(errno));
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > platform::kMaxDataModuleSize) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    std::uint64_t fileId[6];
    FileIdOf(st, fileId);
    const std::uint8_t* data = size > 0 ? TakeKeptMapping(fileId) : nullptr;
    if (size > 0 && data == nullptr) {
        void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            const int err = errno;
            close(fd);
            SetLastError(ErrorFromErrno(err));
            return nullptr;
        }
        data = static_cast<const std::uint8_t*>(p);
    }
    close(fd);
    g_dataFileLoads.fetch_add(1, std::memory_order_relaxed);
    auto* module = new HINSTANCE__;
    module->data = data;
    module->size = size;
    module->path = path;
    std::memcpy(module->fileId, fileId, sizeof(fileId));
    SetLastError(ERROR_SUCCESS);
    return module;
}

} // namespace

HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
    if (lpLibFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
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
    std::memcpy(&fn, &sym, sizeof(fn));
    return fn;
}

BOOL FreeLibrary(HMODULE hLibModule) {
    if (hLibModule == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (hLibModule->dl != nullptr) {
        dlclose(hLibModule->dl);
    } else if (hLibModule->data != nullptr) {
        KeepMapping(*hLibModule);
    }
    delete hLibModule;
    return TRUE;
}

namespace platform {
HMODULE LoadLibraryAsDataFile(LPCSTR path) {
    return MapDataFile(path);
}
} // namespace platform

namespace platform::testing {
std::uint64_t DataFileLoadCount() {
    return g_dataFileLoads.load(std::memory_order_relaxed);
}
} // namespace platform::testing

// Module loading. "Iphlpapi.dll" is our own IP Helper library, found relative
// to the executable; every other file is mapped as data only, so another
// program's code never runs inside ours.
#include "../extensions.h"
#include "identity_testing.h"
#include "moduleobject.h"
#include "win32.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Counts successful data-file mappings; relaxed ordering is enough because it is only ever read as
// a count.
std::atomic<std::uint64_t> g_dataFileLoads{0};

// Matched case-insensitively, and only as the whole name: a path that ends in this name is mapped
// as data.
const char kIpHelperName[] = "Iphlpapi.dll";
const char kIpHelperFile[] = "libiphlpapi.so";
const char kPrivateLibDir[] = "/../lib/tarvex/";

std::string ExecutableDir() {
    char buf[PATH_MAX];
    // readlink does not terminate the buffer, so only the returned length is used; a failure gives
    // an empty directory, which LoadIpHelper reports as not found.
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
    // Tried in order: next to the executable, then the private lib folder; the first one that
    // exists and loads wins.
    const std::string candidates[] = {dir + "/" + kIpHelperFile, dir + kPrivateLibDir + kIpHelperFile};
    for (const std::string& file : candidates) {
        if (access(file.c_str(), F_OK) != 0) {
            continue;
        }
        // RTLD_NOW resolves every symbol at load, so a missing one fails here rather than at the
        // first call; RTLD_LOCAL keeps its symbols out of the global namespace.
        void* dl = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (dl == nullptr) {
            continue;
        }
        // A module carries either dl or data; FreeLibrary picks dlclose or munmap by which one is
        // set.
        auto* module = new HINSTANCE__;
        module->dl = dl;
        module->path = file;
        SetLastError(ERROR_SUCCESS);
        return module;
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

// Only errno values that are listed get their own error; every other one reads as a missing
// module.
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
    // fstat on the open descriptor checks the very file that was opened, not whatever the path
    // names later.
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
    const std::uint8_t* data = nullptr;
    // An empty file is not mapped, because mmap rejects length 0; it yields a module with null
    // data and size 0, for which FreeLibrary skips munmap.
    if (size > 0) {
        void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            const int err = errno;
            close(fd);
            SetLastError(ErrorFromErrno(err));
            return nullptr;
        }
        data = static_cast<const std::uint8_t*>(p);
    }
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    g_dataFileLoads.fetch_add(1, std::memory_order_relaxed);
    auto* module = new HINSTANCE__;
    module->data = data;
    module->size = size;
    module->path = path;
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
    // A data module has no dlopen handle, so it offers no procedures.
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
    // Copying the bytes turns an object pointer into a function pointer without a cast between the
    // two kinds.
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
        munmap(const_cast<std::uint8_t*>(hLibModule->data), hLibModule->size);
    }
    delete hLibModule;
    return TRUE;
}

namespace platform {
// Always maps as data, even for the IP Helper's name.
HMODULE LoadLibraryAsDataFile(LPCSTR path) {
    return MapDataFile(path);
}
} // namespace platform

namespace platform::testing {
std::uint64_t DataFileLoadCount() {
    return g_dataFileLoads.load(std::memory_order_relaxed);
}
} // namespace platform::testing

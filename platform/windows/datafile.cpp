// Opens another program's file for its resources only: mapped as an image
// resource, never initialised, so none of its code runs.
#include "platform.h"

namespace platform {
HMODULE LoadLibraryAsDataFile(LPCSTR path) {
    if (path == nullptr || *path == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
}
} // namespace platform

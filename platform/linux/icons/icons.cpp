// Icon extraction. A Windows program's icons come from its resources; a
// Linux program's from the desktop entry that starts it and the icon theme.
// Files are only ever read, never run.
#include "extensions.h"
#include "desktop_entry.h"
#include "icon_decode.h"
#include "iconimage.h"
#include "moduleobject.h"
#include "pe_resources.h"
#include "win32.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace platform {
HICON MakeIcon(int width, int height, std::vector<std::uint8_t> rgba) {
    auto* icon = new HICON__;
    icon->width = width;
    icon->height = height;
    icon->rgba = std::move(rgba);
    return icon;
}
} // namespace platform

BOOL DestroyIcon(HICON hIcon) {
    if (hIcon == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete hIcon;
    return TRUE;
}

namespace {

const UINT kCountQuery = static_cast<UINT>(-1);

HICON CountAsIcon(std::size_t count) {
    return reinterpret_cast<HICON>(static_cast<std::uintptr_t>(count));
}

bool IsElf(const std::uint8_t* data, std::size_t size) {
    return data != nullptr && size >= 4 &&
           std::memcmp(data,
                       "\x7F"
                       "ELF",
                       4) == 0;
}

HICON FromImage(platform::icons::RgbaImage&& image) {
    return platform::MakeIcon(image.width, image.height, std::move(image.rgba));
}

HICON ExtractFrom(const HINSTANCE__& file, LPCSTR path, UINT nIconIndex) {
    if (platform::pe::LooksLikePe(file.data, file.size)) {
        const std::size_t count = platform::icons::CountPeIcons(file.data, file.size);
        if (nIconIndex == kCountQuery) {
            return CountAsIcon(count);
        }
        platform::icons::RgbaImage image;
        if (nIconIndex < count && platform::icons::ExtractPeIcon(file.data, file.size, nIconIndex, image)) {
            return FromImage(std::move(image));
        }
        return nullptr;
    }
    if (IsElf(file.data, file.size)) {
        const std::string picture =
            platform::desktop::FindIconFile(platform::desktop::IconNameForExecutable(path));
        if (nIconIndex == kCountQuery) {
            return CountAsIcon(picture.empty() ? 0 : 1);
        }
        platform::icons::RgbaImage image;
        if (nIconIndex == 0 && !picture.empty() && platform::icons::LoadPictureFile(picture, image)) {
            return FromImage(std::move(image));
        }
        return nullptr;
    }
    return nullptr; // neither a Windows nor a Linux program: no icons
}

} // namespace

HICON ExtractIconA(HINSTANCE hInst, LPCSTR pszExeFileName, UINT nIconIndex) {
    if (pszExeFileName == nullptr || *pszExeFileName == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The caller has usually just mapped this very file; use that mapping.
    if (hInst != nullptr && hInst->IsData() && hInst->path == pszExeFileName) {
        return ExtractFrom(*hInst, pszExeFileName, nIconIndex);
    }
    HMODULE file = platform::LoadLibraryAsDataFile(pszExeFileName);
    if (file == nullptr) {
        return nullptr;
    }
    HICON result = ExtractFrom(*file, pszExeFileName, nIconIndex);
    FreeLibrary(file);
    return result;
}

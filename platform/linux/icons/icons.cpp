// Icon extraction. A Windows program's icons come from its resources; a
// Linux program's from the desktop entry that starts it and the icon theme.
// Files are only ever read, in bounded ranges, never run or mapped. What a
// lookup found is remembered per file and generation (failed_lookups.h), so
// a file without icons is read once, not at every record.
#include "app_index.h"
#include "extensions.h"
#include "failed_lookups.h"
#include "icon_decode.h"
#include "icon_theme.h"
#include "iconimage.h"
#include "moduleobject.h"
#include "pe_resources.h"
#include "watched_folders.h"
#include "win32.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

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
// Read at once by the first small read: the headers of any real program.
const std::size_t kHeadBytes = 4096;

HICON CountAsIcon(std::size_t count) {
    return reinterpret_cast<HICON>(static_cast<std::uintptr_t>(count));
}

// A data module's file in bounded reads, within the lookup's budget. What
// it hands out stays valid until the source goes.
class ModuleSource : public platform::pe::Source {
public:
    explicit ModuleSource(HINSTANCE__& module) : m_module(module) {}
    std::uint64_t Size() const override { return m_module.file.size; }

    bool Read(std::uint64_t offset, std::size_t length, platform::pe::Bytes& out) override {
        if (offset > Size() || length > Size() - offset) {
            return false;
        }
        for (const Chunk& c : m_chunks) {
            if (offset >= c.offset && offset + length <= c.offset + c.bytes.size()) {
                out.data = c.bytes.data() + (offset - c.offset);
                out.size = length;
                return true;
            }
        }
        std::uint64_t start = offset;
        std::size_t size = length;
        if (offset + length <= kHeadBytes) {
            start = 0;
            size = static_cast<std::size_t>(std::min<std::uint64_t>(Size(), kHeadBytes));
        }
        if (size > platform::pe::kMaxBytesRead - m_bytesRead) {
            return false;
        }
        Chunk chunk{start, std::vector<std::uint8_t>(size)};
        if (size > 0 && !platform::ReadDataModule(m_module, start, size, chunk.bytes.data())) {
            return false;
        }
        m_bytesRead += size;
        m_chunks.push_back(std::move(chunk));
        const Chunk& c = m_chunks.back();
        out.data = c.bytes.data() + (offset - c.offset);
        out.size = length;
        return true;
    }

private:
    struct Chunk {
        std::uint64_t offset;
        std::vector<std::uint8_t> bytes;
    };
    HINSTANCE__& m_module;
    std::deque<Chunk> m_chunks;
    std::size_t m_bytesRead = 0;
};

bool IsElf(platform::pe::Source& source) {
    platform::pe::Bytes magic;
    return source.Read(0, 4, magic) && std::memcmp(magic.data,
                                                   "\x7F"
                                                   "ELF",
                                                   4) == 0;
}

HICON FromImage(platform::icons::RgbaImage&& image) {
    platform::icons::ShrinkToKeptSize(image);
    return platform::MakeIcon(image.width, image.height, std::move(image.rgba));
}

// The full lookup: reads the file. Counts are remembered, and so is an icon
// that could not be made.
HICON Extract(HINSTANCE__& file, UINT nIconIndex, std::uint64_t generation) {
    ModuleSource source(file);
    std::size_t count = 0;
    platform::icons::RgbaImage image;
    bool made = false;
    if (platform::pe::LooksLikePe(source)) {
        count = platform::icons::CountPeIcons(source);
        made = nIconIndex < count && platform::icons::ExtractPeIcon(source, nIconIndex, image);
    } else if (IsElf(source)) {
        const std::string picture = platform::desktop::FindIconFile(
            platform::desktop::IconNameForProgram(file.file, file.fileName, generation), generation);
        count = picture.empty() ? 0 : 1;
        made = nIconIndex == 0 && count == 1 && platform::icons::LoadPictureFile(picture, image);
    } // neither a Windows nor a Linux program: no icons
    platform::icons::RememberCount(file.file, generation, count);
    if (nIconIndex == kCountQuery) {
        return CountAsIcon(count);
    }
    if (!made) {
        platform::icons::RememberFailure(file.file, generation, nIconIndex);
        return nullptr;
    }
    return FromImage(std::move(image));
}

HICON ExtractFrom(HINSTANCE__& file, UINT nIconIndex) {
    // The cheap question first: a file unchanged since a lookup found
    // nothing, with entries and themes unchanged, is not read again.
    platform::icons::Outcome known;
    if (platform::icons::RecallOutcome(file.file, platform::desktop::Generation(false), known)) {
        if (nIconIndex == kCountQuery) {
            return CountAsIcon(known.count);
        }
        if (nIconIndex >= known.count || (nIconIndex < 32 && (known.failedIndexes >> nIconIndex & 1) != 0)) {
            return nullptr;
        }
    }
    return Extract(file, nIconIndex, platform::desktop::Generation(true));
}

} // namespace

HICON ExtractIconA(HINSTANCE hInst, LPCSTR pszExeFileName, UINT nIconIndex) {
    if (pszExeFileName == nullptr || *pszExeFileName == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The caller has usually just loaded this very file; use that load.
    if (hInst != nullptr && hInst->IsData() && hInst->path == pszExeFileName) {
        return ExtractFrom(*hInst, nIconIndex);
    }
    HMODULE file = platform::LoadLibraryAsDataFile(pszExeFileName);
    if (file == nullptr) {
        return nullptr;
    }
    HICON result = ExtractFrom(*file, nIconIndex);
    FreeLibrary(file);
    return result;
}

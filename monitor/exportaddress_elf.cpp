// The export-table lookup over an ELF module: the dynamic symbol table is what
// the export directory is to a PE file. The ordinal base is 0 and an ordinal
// is a symbol's index in that table.
#ifndef _WIN32

#include "connection.h"
#include "linux/system/moduleobject.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <limits>
#include <link.h>

namespace {

// A module with more symbols than this is not one of ours; refuse it rather
// than walk memory on the strength of a damaged hash table.
constexpr std::uint64_t kMaxSymbols = 1u << 20;

struct DynamicInfo {
    const ElfW(Sym) * symtab = nullptr;
    const char* strtab = nullptr;
    std::uint64_t strsz = 0;
    std::uint64_t syment = sizeof(ElfW(Sym));
    const std::uint32_t* hash = nullptr;
    const std::uint32_t* gnuHash = nullptr;
};

// The loader rewrites most address entries of the dynamic section to run-time
// addresses, but not on every architecture; take both forms.
template <class T> const T* Relocated(ElfW(Addr) base, ElfW(Addr) value) {
    const ElfW(Addr) addr = value < base ? base + value : value;
    return reinterpret_cast<const T*>(addr);
}

bool ReadDynamic(const link_map* lm, DynamicInfo& info) {
    if (lm == nullptr || lm->l_ld == nullptr)
        return false;
    const ElfW(Addr) base = lm->l_addr;
    // The dynamic section ends at DT_NULL; bound the walk all the same.
    const ElfW(Dyn)* dyn = lm->l_ld;
    for (int i = 0; i < 4096 && dyn[i].d_tag != DT_NULL; ++i) {
        switch (dyn[i].d_tag) {
        case DT_SYMTAB:
            info.symtab = Relocated<ElfW(Sym)>(base, dyn[i].d_un.d_ptr);
            break;
        case DT_STRTAB:
            info.strtab = Relocated<char>(base, dyn[i].d_un.d_ptr);
            break;
        case DT_STRSZ:
            info.strsz = dyn[i].d_un.d_val;
            break;
        case DT_SYMENT:
            info.syment = dyn[i].d_un.d_val;
            break;
        case DT_HASH:
            info.hash = Relocated<std::uint32_t>(base, dyn[i].d_un.d_ptr);
            break;
        case DT_GNU_HASH:
            info.gnuHash = Relocated<std::uint32_t>(base, dyn[i].d_un.d_ptr);
            break;
        default:
            break;
        }
    }
    return info.symtab != nullptr && info.strtab != nullptr && info.strsz != 0 &&
           info.syment == sizeof(ElfW(Sym));
}

// The number of dynamic symbols. DT_HASH states it (nchain); DT_GNU_HASH only
// implies it: one past the last symbol reached from any bucket's chain.
std::uint64_t SymbolCount(const DynamicInfo& info) {
    if (info.hash != nullptr)
        return info.hash[1];
    if (info.gnuHash == nullptr)
        return 0;
    const std::uint32_t nbuckets = info.gnuHash[0];
    const std::uint32_t symoffset = info.gnuHash[1];
    const std::uint32_t bloomSize = info.gnuHash[2];
    if (nbuckets > kMaxSymbols || bloomSize > kMaxSymbols)
        return 0;
    const auto* bloom = reinterpret_cast<const ElfW(Addr)*>(info.gnuHash + 4);
    const auto* buckets = reinterpret_cast<const std::uint32_t*>(bloom + bloomSize);
    const std::uint32_t* chain = buckets + nbuckets;
    std::uint32_t last = 0;
    for (std::uint32_t b = 0; b < nbuckets; ++b)
        if (buckets[b] > last)
            last = buckets[b];
    if (last < symoffset)
        return symoffset;
    for (std::uint64_t steps = 0; steps < kMaxSymbols; ++steps, ++last)
        if ((chain[last - symoffset] & 1u) != 0)
            return static_cast<std::uint64_t>(last) + 1;
    return 0;
}

// The symbol's name, or null when its offset or its terminator falls outside
// the string table.
const char* SymbolName(const DynamicInfo& info, const ElfW(Sym) & sym) {
    if (sym.st_name >= info.strsz)
        return nullptr;
    const char* name = info.strtab + sym.st_name;
    const std::size_t room = static_cast<std::size_t>(info.strsz - sym.st_name);
    return std::memchr(name, '\0', room) != nullptr ? name : nullptr;
}

// Only a symbol the module defines has an address; the others are its imports.
bool IsDefined(const ElfW(Sym) & sym) {
    return sym.st_shndx != SHN_UNDEF && sym.st_value != 0;
}

} // namespace

void* GetExportAddress(const char* pszDllName, const char* pszFuncName, int nOrdinal) {
    HMODULE hModule = LoadLibraryA(pszDllName);
    if (hModule == nullptr)
        return nullptr;

    link_map* lm = nullptr;
    DynamicInfo info;
    if (hModule->IsData() || dlinfo(hModule->dl, RTLD_DI_LINKMAP, &lm) != 0 || !ReadDynamic(lm, info)) {
        FreeLibrary(hModule);
        return nullptr;
    }
    const std::uint64_t count = SymbolCount(info);
    if (count == 0 || count > kMaxSymbols) {
        FreeLibrary(hModule);
        return nullptr;
    }

    const int nBase = 0;
    std::printf("Base:%d\tNum:%d\n", nBase, static_cast<int>(count));
    std::fflush(stdout);

    const ElfW(Addr) moduleBase = lm->l_addr;
    if (pszFuncName != nullptr) {
        for (std::uint64_t i = 0; i < count; ++i) {
            const ElfW(Sym)& sym = info.symtab[i];
            if (!IsDefined(sym))
                continue;
            const char* name = SymbolName(info, sym);
            if (name != nullptr && _stricmp(name, pszFuncName) == 0) {
                void* address = reinterpret_cast<void*>(moduleBase + sym.st_value);
                FreeLibrary(hModule);
                return address;
            }
        }
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        if (static_cast<std::int64_t>(nBase) + static_cast<std::int64_t>(i) != nOrdinal)
            continue;
        const ElfW(Sym)& sym = info.symtab[i];
        if (!IsDefined(sym))
            break;
        // Found by ordinal, the reference stays taken: the caller keeps
        // using an address inside the module.
        return reinterpret_cast<void*>(moduleBase + sym.st_value);
    }
    FreeLibrary(hModule);
    return nullptr;
}

#endif

/*
 * Parses a PE file's headers only as far as the section table and the resource directory entry,
 * then walks the resource tree (type, then name, then language) to gather icon images and group
 * icon directories. Image::Parse must succeed before any other Image method is used: it fills the
 * section list and maps the resource table that Directory, FirstLanguageData and TypeEntries read
 * from. ReadGroupIcons first indexes every RT_ICON image by its numeric ID, then decodes each
 * RT_GROUP_ICON directory in resource order and joins its entries to those images. Offsets into
 * the resource table are checked with Fits, and RVAs are turned into file bytes through Map.
 */
#include "pe_resources.h"

#include <algorithm>
#include <map>

namespace platform::pe {

namespace {

// Resource type IDs as they appear among the numeric names of the root directory: single icon
// images, and the group directories that list them.
const std::uint16_t kRtIcon = 3;
const std::uint16_t kRtGroupIcon = 14;
// Enough for any real program; bounds the work a crafted file can cause.
const std::size_t kMaxEntriesPerDirectory = 4096;
// Caps the groups returned; group names past it are dropped, so their indexes never exist.
const std::size_t kMaxGroupIcons = 1024;

// Written as a subtraction, so no sum can overflow: with size 100, offset 90 and length 20, 20 >
// 100 - 90 gives false. The offset test comes first, so the subtraction never wraps.
bool Fits(std::size_t size, std::uint64_t offset, std::uint64_t length) {
    return offset <= size && length <= size - offset;
}

// Little-endian reads; the caller must already know that 2 or 4 bytes are there.
std::uint16_t U16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t U32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Fields of one 40-byte section header; the offsets they are read from are 12, 8, 16 and 20
// respectively.
struct Section {
    std::uint32_t virtualAddress;
    std::uint32_t virtualSize;
    std::uint32_t rawSize;
    std::uint32_t rawOffset;
};

// Keeps a reference to the source, so it must not outlive it; the Bytes it holds point into the
// source's bytes.
class Image {
public:
    explicit Image(Source& source) : m_source(source) {}

    bool Parse() {
        Bytes dos;
        // The DOS header's offset of the PE signature sits at 0x3C; LooksLikePe reads that
        // signature and checks it is "PE" followed by two zero bytes.
        if (!m_source.Read(0, 0x40, dos) || !LooksLikePe(m_source)) {
            return false;
        }
        const std::uint32_t peOffset = U32(dos.data + 0x3C);
        // The 20-byte COFF header follows the 4-byte signature; 64 bits, so a large offset plus 4
        // cannot wrap.
        const std::uint64_t coff = std::uint64_t(peOffset) + 4;
        Bytes header;
        if (!m_source.Read(coff, 20, header)) {
            return false;
        }
        // NumberOfSections and SizeOfOptionalHeader of the COFF header.
        const std::uint16_t sectionCount = U16(header.data + 2);
        const std::uint16_t optionalSize = U16(header.data + 16);
        const std::uint64_t optional = coff + 20;
        Bytes opt;
        // Two bytes at least, so that the magic below can be read.
        if (optionalSize < 2 || !m_source.Read(optional, optionalSize, opt)) {
            return false;
        }
        const std::uint16_t magic = U16(opt.data);
        std::uint64_t countField;
        std::uint64_t dirs;
        // 0x10B is PE32 and 0x20B is PE32+, whose wider fields move the directory count and the
        // directories 16 bytes further on.
        if (magic == 0x10B) {
            countField = 92, dirs = 96;
        } else if (magic == 0x20B) {
            countField = 108, dirs = 112;
        } else {
            return false;
        }
        if (optionalSize < countField + 4) {
            return false;
        }
        const std::uint32_t dirCount = U32(opt.data + countField);
        // The resource table is data directory 2.
        if (dirCount < 3 || optionalSize < dirs + 3 * 8) {
            return false;
        }
        m_resourceRva = U32(opt.data + dirs + 2 * 8);
        m_resourceSize = U32(opt.data + dirs + 2 * 8 + 4);
        Bytes table;
        // The section table follows the optional header directly, 40 bytes per section.
        if (!m_source.Read(optional + optionalSize, std::size_t(sectionCount) * 40, table)) {
            return false;
        }
        for (std::uint16_t i = 0; i < sectionCount; ++i) {
            const std::uint8_t* sec = table.data + std::size_t(i) * 40;
            m_sections.push_back(Section{U32(sec + 12), U32(sec + 8), U32(sec + 16), U32(sec + 20)});
        }
        // A zero RVA or size means the file has no resources.
        return m_resourceRva != 0 && m_resourceSize != 0 && Map(m_resourceRva, m_resourceSize, m_resources);
    }

    // The file bytes behind [rva, rva + length), when all of them are in
    // one section's raw data and in the file.
    bool Map(std::uint32_t rva, std::uint32_t length, Bytes& out) const {
        for (const Section& sec : m_sections) {
            // An RVA is matched against the larger of the two sizes, but only raw bytes are handed
            // out: with virtualAddress 0x1000, rawSize 0x200 and virtualSize 0x400, RVA 0x1300
            // matches, delta 0x300 exceeds 0x200, and the lookup fails. The first section that
            // matches decides; later sections are not tried.
            const std::uint64_t span = std::max(sec.virtualSize, sec.rawSize);
            if (rva < sec.virtualAddress || rva - sec.virtualAddress >= span) {
                continue;
            }
            const std::uint64_t delta = rva - sec.virtualAddress;
            if (delta + length > sec.rawSize) {
                return false;
            }
            return m_source.Read(std::uint64_t(sec.rawOffset) + delta, length, out);
        }
        return false;
    }

    // With the high bit set in target, it is the offset of a subdirectory; with it clear, the
    // offset of a data entry. Both offsets are relative to the start of the resource table.
    struct Entry {
        std::uint32_t name; // the ID, or the string offset with the high bit set
        std::uint32_t target;
    };

    // The entries of the directory at dirOffset within the resource table.
    bool Directory(std::uint32_t dirOffset, std::vector<Entry>& entries) const {
        entries.clear();
        if (!Fits(m_resources.size, dirOffset, 16)) {
            return false;
        }
        const std::uint8_t* d = m_resources.data + dirOffset;
        // Named entries are counted at 12 and ID entries at 14; both kinds follow the 16-byte
        // header, 8 bytes each.
        const std::size_t count = std::size_t(U16(d + 12)) + U16(d + 14);
        if (count > kMaxEntriesPerDirectory ||
            !Fits(m_resources.size, std::uint64_t(dirOffset) + 16, count * 8)) {
            return false;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* e = d + 16 + i * 8;
            entries.push_back(Entry{U32(e), U32(e + 4)});
        }
        return true;
    }

    // The data of the first language under a name entry of a type.
    bool FirstLanguageData(const Entry& nameEntry, Bytes& out) const {
        // A name entry must lead to a directory of languages, not directly to data.
        if ((nameEntry.target & 0x80000000u) == 0) {
            return false;
        }
        std::vector<Entry> languages;
        if (!Directory(nameEntry.target & 0x7FFFFFFFu, languages)) {
            return false;
        }
        for (const Entry& lang : languages) {
            if ((lang.target & 0x80000000u) != 0 || !Fits(m_resources.size, lang.target, 16)) {
                continue; // data entries are leaves; a deeper level is malformed
            }
            // A data entry holds an RVA at 0 and a size at 4. That RVA is relative to the image,
            // not to the table, so it goes through Map. A later language is used only when mapping
            // an earlier one fails.
            const std::uint8_t* de = m_resources.data + lang.target;
            if (Map(U32(de), U32(de + 4), out)) {
                return true;
            }
        }
        return false;
    }

    // The name entries of one resource type.
    bool TypeEntries(std::uint16_t type, std::vector<Entry>& names) const {
        std::vector<Entry> types;
        if (!Directory(0, types)) {
            return false;
        }
        for (const Entry& t : types) {
            // Only numeric type IDs can match, and the first matching type is the one used.
            if ((t.name & 0x80000000u) == 0 && t.name == type && (t.target & 0x80000000u) != 0) {
                return Directory(t.target & 0x7FFFFFFFu, names);
            }
        }
        return false;
    }

private:
    Source& m_source;
    std::vector<Section> m_sections;
    std::uint32_t m_resourceRva = 0;
    std::uint32_t m_resourceSize = 0;
    Bytes m_resources;
};

} // namespace

bool MemorySource::Read(std::uint64_t offset, std::size_t length, Bytes& out) {
    if (!Fits(m_size, offset, length)) {
        return false;
    }
    out.data = m_data + offset;
    out.size = length;
    return true;
}

bool LooksLikePe(Source& source) {
    Bytes dos;
    Bytes sig;
    return source.Read(0, 0x40, dos) && dos.data[0] == 'M' && dos.data[1] == 'Z' &&
           source.Read(U32(dos.data + 0x3C), 4, sig) && sig.data[0] == 'P' && sig.data[1] == 'E' &&
           sig.data[2] == 0 && sig.data[3] == 0;
}

bool LooksLikePe(const std::uint8_t* data, std::size_t size) {
    MemorySource source(data, size);
    return LooksLikePe(source);
}

std::vector<GroupIcon> ReadGroupIcons(const std::uint8_t* data, std::size_t size) {
    MemorySource source(data, size);
    return ReadGroupIcons(source);
}

std::vector<GroupIcon> ReadGroupIcons(Source& source) {
    std::vector<GroupIcon> groups;
    Image image(source);
    if (!image.Parse()) {
        return groups;
    }
    std::vector<Image::Entry> groupNames;
    if (!image.TypeEntries(kRtGroupIcon, groupNames)) {
        return groups;
    }
    // Images by their numeric ID; the first of a repeated ID counts.
    std::map<std::uint16_t, Bytes> icons;
    std::vector<Image::Entry> iconNames;
    if (image.TypeEntries(kRtIcon, iconNames)) {
        for (const Image::Entry& e : iconNames) {
            Bytes b;
            // Names given as strings are skipped; the 0xFFFF test keeps the 16-bit cast lossless,
            // and the count test keeps the first data for an ID.
            if ((e.name & 0x80000000u) == 0 && e.name <= 0xFFFF && icons.count(std::uint16_t(e.name)) == 0 &&
                image.FirstLanguageData(e, b)) {
                icons[std::uint16_t(e.name)] = b;
            }
        }
    }
    for (const Image::Entry& g : groupNames) {
        if (groups.size() >= kMaxGroupIcons) {
            break;
        }
        Bytes dir;
        // A group whose directory cannot be read still counts, as an icon
        // that cannot be made: the indexes of the ones after it stay right.
        GroupIcon group;
        // The group directory header holds reserved (0), type (1 for icons) and an entry count.
        if (image.FirstLanguageData(g, dir) && dir.size >= 6 && U16(dir.data) == 0 &&
            U16(dir.data + 2) == 1) {
            const std::size_t count = U16(dir.data + 4);
            // Stops at the stated count or at the last whole 14-byte entry: a 34-byte directory
            // stating a count of 5 yields 2 entries, since 6 + 28 = 34 fits and 6 + 42 does not.
            for (std::size_t i = 0; i < count && 6 + (i + 1) * 14 <= dir.size; ++i) {
                const std::uint8_t* e = dir.data + 6 + i * 14;
                GroupIconEntry entry;
                entry.width = e[0] == 0 ? 256 : e[0];
                entry.height = e[1] == 0 ? 256 : e[1];
                // Within a 14-byte entry the bit count is at 6 and the 16-bit image ID at 12.
                entry.bitCount = U16(e + 6);
                const auto it = icons.find(U16(e + 12));
                // An ID with no image leaves entry.image empty; such entries are kept, so
                // positions within the group follow the directory.
                if (it != icons.end()) {
                    entry.image = it->second;
                }
                group.entries.push_back(entry);
            }
        }
        groups.push_back(std::move(group));
    }
    return groups;
}

} // namespace platform::pe

// Writers of the binary forms the icon reader takes apart: a PE32+ file
// with a resource section, icon group directories and DIB icon images. They
// are written from the file format, independently of the reader.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <vector>

namespace testpe {

using Bytes = std::vector<std::uint8_t>;

// Checked: a writer that misplaces a field throws instead of writing past the end.
inline void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
    // Stores v little-endian, low byte first: v = 0x1234 at offset 10 gives b[10] = 0x34 and b[11]
    // = 0x12; both bytes must already exist.
    b.at(at) = std::uint8_t(v), b.at(at + 1) = std::uint8_t(v >> 8);
}
inline void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
    // Byte i takes bits 8i to 8i+7, so 0x11223344 is stored as 44 33 22 11.
    for (int i = 0; i < 4; ++i) {
        b.at(at + std::size_t(i)) = std::uint8_t(v >> (8 * i));
    }
}
// Unlike Put16, this grows the buffer, so it never fails on position; the builders below use it
// for data written in order.
inline void Append16(Bytes& b, std::uint16_t v) {
    b.push_back(std::uint8_t(v)), b.push_back(std::uint8_t(v >> 8));
}
inline void Append32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b.push_back(std::uint8_t(v >> (8 * i)));
    }
}

// Resource type IDs for single icon images and for icon group directories; they are keys of the
// outer map of Resources.
constexpr std::uint16_t kRtIcon = 3;
constexpr std::uint16_t kRtGroupIcon = 14;

// Resources by type, then by ID; one language (1033) each.
using Resources = std::map<std::uint16_t, std::map<std::uint16_t, Bytes>>;

// The one section is mapped at this RVA and stored at this file offset; PeFile pads its headers to
// exactly kSectionFileOffset, and ResourceSection adds kSectionRva to section offsets to get data
// RVAs.
constexpr std::uint32_t kSectionRva = 0x1000;
constexpr std::uint32_t kSectionFileOffset = 0x200;

// The .rsrc section: the three directory levels, the data entries, the data.
inline Bytes ResourceSection(const Resources& res) {
    // Counts every directory byte first: the root is a 16-byte header plus 8 per type, and each
    // type adds a name directory (16 plus 8 per ID) and one language directory per ID (16 plus one
    // 8-byte entry). One type with two IDs: 24 + 16 + 16 + 48 = 104.
    std::size_t dirBytes = 16 + res.size() * 8;
    std::size_t leaves = 0;
    for (const auto& [type, byId] : res) {
        dirBytes += 16 + byId.size() * 8 + byId.size() * (16 + 8);
        leaves += byId.size();
    }
    // The 16-byte data entries follow all directories, one per leaf; in that example they take
    // offsets 104 to 135 and the data starts at 136.
    const std::size_t dataEntries = dirBytes;
    std::size_t dataStart = dataEntries + leaves * 16;
    Bytes out(dataStart, 0);
    // Directories are laid out in map order, which is ascending by type and by ID; each name
    // directory is followed by its language directories, and typeDir moves past them.
    std::size_t typeDir = 16 + res.size() * 8; // next free directory offset
    // Offset 14 of a directory header holds its count of ID entries; the named-entry count at 12
    // stays zero.
    Put16(out, 14, std::uint16_t(res.size()));
    std::size_t t = 0;
    std::size_t leaf = 0;
    for (const auto& [type, byId] : res) {
        Put32(out, 16 + t * 8, type);
        // The high bit marks the offset as a subdirectory; the language entry below leaves it
        // clear, so its offset points at a data entry.
        Put32(out, 16 + t * 8 + 4, 0x80000000u | std::uint32_t(typeDir));
        const std::size_t nameDir = typeDir;
        Put16(out, nameDir + 14, std::uint16_t(byId.size()));
        std::size_t langDir = nameDir + 16 + byId.size() * 8;
        std::size_t n = 0;
        for (const auto& [id, data] : byId) {
            Put32(out, nameDir + 16 + n * 8, id);
            Put32(out, nameDir + 16 + n * 8 + 4, 0x80000000u | std::uint32_t(langDir));
            Put16(out, langDir + 14, 1);
            Put32(out, langDir + 16, 1033);
            const std::size_t entry = dataEntries + leaf * 16;
            Put32(out, langDir + 20, std::uint32_t(entry));
            // Each blob starts on a 4-byte boundary; its RVA is kSectionRva plus its offset, so
            // data at offset 136 gets RVA 0x1088.
            while (out.size() % 4 != 0) {
                out.push_back(0);
            }
            Put32(out, entry, kSectionRva + std::uint32_t(out.size()));
            Put32(out, entry + 4, std::uint32_t(data.size()));
            out.insert(out.end(), data.begin(), data.end());
            // Each language directory is 24 bytes, so the next ID's follows at once, and after the
            // last ID typeDir is where the next type's name directory goes, matching the count in
            // dirBytes.
            langDir += 16 + 8;
            ++n;
            ++leaf;
        }
        typeDir = langDir;
        ++t;
    }
    return out;
}

// A PE32+ file with one section; with resources, that section is .rsrc and
// data directory 2 points at it.
inline Bytes PeFile(const Resources& res) {
    const bool haveResources = !res.empty();
    // Without resources the section is a plain code section of filler bytes; either way it is
    // padded to a multiple of 0x200, so 64 bytes become 512.
    Bytes section = haveResources ? ResourceSection(res) : Bytes(64, 0xC3);
    while (section.size() % 0x200 != 0) {
        section.push_back(0);
    }
    Bytes f(kSectionFileOffset, 0);
    f[0] = 'M', f[1] = 'Z';
    // The signature is placed at 0x40, so the COFF header starts 4 bytes later at 0x44 and the
    // optional header 20 bytes after that.
    Put32(f, 0x3C, 0x40);
    f[0x40] = 'P', f[0x41] = 'E';
    const std::size_t coff = 0x44;
    Put16(f, coff, 0x8664);
    Put16(f, coff + 2, 1);
    // The optional header size is given as 240, which is where the section table begins (sec = opt
    // + 240).
    Put16(f, coff + 16, 240);
    Put16(f, coff + 18, 0x0022);
    const std::size_t opt = coff + 20;
    Put16(f, opt, 0x20B);
    // Section and file alignment, image size as the section's end RVA, header size, and 16 data
    // directories of 8 bytes each starting at opt + 112; directory 2 is the resource table.
    Put32(f, opt + 32, 0x1000);
    Put32(f, opt + 36, 0x200);
    Put32(f, opt + 56, kSectionRva + std::uint32_t(section.size()));
    Put32(f, opt + 60, kSectionFileOffset);
    Put32(f, opt + 108, 16);
    if (haveResources) {
        Put32(f, opt + 112 + 2 * 8, kSectionRva);
        Put32(f, opt + 112 + 2 * 8 + 4, std::uint32_t(section.size()));
    }
    const std::size_t sec = opt + 240;
    const char* name = haveResources ? ".rsrc" : ".text";
    for (int i = 0; name[i] != 0; ++i) {
        f[sec + std::size_t(i)] = std::uint8_t(name[i]);
    }
    // Virtual and raw sizes are both the padded section size, so every RVA in the section maps to
    // a file byte.
    Put32(f, sec + 8, std::uint32_t(section.size()));
    Put32(f, sec + 12, kSectionRva);
    Put32(f, sec + 16, std::uint32_t(section.size()));
    Put32(f, sec + 20, kSectionFileOffset);
    Put32(f, sec + 36, haveResources ? 0x40000040u : 0x60000020u);
    f.insert(f.end(), section.begin(), section.end());
    return f;
}

// One row of a group directory: a width or height of 256 or more is written as 0, bytes is the
// image's length and id the RT_ICON resource ID it names.
struct GroupEntry {
    int width;
    int height;
    int bitCount;
    std::uint32_t bytes;
    std::uint16_t id;
};

// A 6-byte header (reserved 0, type 1, count) and then 14 bytes per entry with colour count and
// reserved set to 0 and planes to 1; two entries make 34 bytes.
inline Bytes GroupDirectory(const std::vector<GroupEntry>& entries) {
    Bytes b;
    Append16(b, 0);
    Append16(b, 1);
    Append16(b, std::uint16_t(entries.size()));
    for (const GroupEntry& e : entries) {
        b.push_back(std::uint8_t(e.width >= 256 ? 0 : e.width));
        b.push_back(std::uint8_t(e.height >= 256 ? 0 : e.height));
        b.push_back(0);
        b.push_back(0);
        Append16(b, 1);
        Append16(b, std::uint16_t(e.bitCount));
        Append32(b, e.bytes);
        Append16(b, e.id);
    }
    return b;
}

struct Rgba {
    std::uint8_t r, g, b, a;
    bool operator==(const Rgba& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

// Components are printed as ints, since a uint8_t would otherwise be streamed as a character in
// test failure messages.
inline std::ostream& operator<<(std::ostream& os, const Rgba& c) {
    return os << "rgba(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << "," << int(c.a) << ")";
}

// A DIB icon image. For bpp <= 8 the pixel function gives palette indexes
// (in .r) and `palette` the colours; transparent(x, y) sets the AND mask bit.
struct DibLayout {
    int width;
    int height;
    int bpp;
    std::vector<Rgba> palette;
    std::function<Rgba(int, int)> pixel;
    std::function<bool(int, int)> transparent;
    // False leaves the AND mask out although the header height still counts its rows.
    bool withMask = true;
};

// A 40-byte info header without compression; the height is doubled because an icon DIB counts the
// colour rows and the mask rows together. The palette count is written as the colours-used field.
inline Bytes Dib(const DibLayout& s) {
    Bytes b;
    Append32(b, 40);
    Append32(b, std::uint32_t(s.width));
    Append32(b, std::uint32_t(s.height * 2));
    Append16(b, 1);
    Append16(b, std::uint16_t(s.bpp));
    Append32(b, 0);
    for (int i = 0; i < 3; ++i) { // image size, resolution
        Append32(b, 0);
    }
    Append32(b, std::uint32_t(s.palette.size()));
    Append32(b, 0);
    for (const Rgba& c : s.palette) {
        // Palette entries are stored blue, green, red, then a zero byte.
        b.push_back(c.b), b.push_back(c.g), b.push_back(c.r), b.push_back(0);
    }
    // Rows are padded to 4 bytes: width 16 at 24 bpp gives (384 + 31) / 32 * 4 = 48 bytes, and
    // width 3 at 1 bpp gives 4.
    const std::size_t stride = ((std::size_t(s.width) * std::size_t(s.bpp) + 31) / 32) * 4;
    // Rows are written bottom-up, so y = height - 1 comes first; a bpp not handled in the switch
    // leaves every row zero.
    for (int y = s.height - 1; y >= 0; --y) {
        Bytes row(stride, 0);
        for (int x = 0; x < s.width; ++x) {
            const Rgba p = s.pixel(x, y);
            const std::size_t ux = std::size_t(x);
            switch (s.bpp) {
            case 32:
                row[ux * 4] = p.b, row[ux * 4 + 1] = p.g, row[ux * 4 + 2] = p.r, row[ux * 4 + 3] = p.a;
                break;
            case 24:
                row[ux * 3] = p.b, row[ux * 3 + 1] = p.g, row[ux * 3 + 2] = p.r;
                break;
            case 8:
                row[ux] = p.r;
                break;
            case 4:
                // The even pixel of a byte takes the high nibble, the odd one the low nibble.
                row[ux / 2] |= std::uint8_t(ux % 2 == 0 ? (p.r << 4) : p.r);
                break;
            case 1:
                row[ux / 8] |= std::uint8_t((p.r & 1) << (7 - ux % 8));
                break;
            }
        }
        b.insert(b.end(), row.begin(), row.end());
    }
    if (s.withMask) {
        // The mask is one bit per pixel, leftmost pixel in the high bit, each row padded to 4
        // bytes; with transparent empty every bit stays clear.
        const std::size_t maskStride = ((std::size_t(s.width) + 31) / 32) * 4;
        for (int y = s.height - 1; y >= 0; --y) {
            Bytes row(maskStride, 0);
            for (int x = 0; x < s.width; ++x) {
                if (s.transparent && s.transparent(x, y)) {
                    row[std::size_t(x) / 8] |= std::uint8_t(1 << (7 - x % 8));
                }
            }
            b.insert(b.end(), row.begin(), row.end());
        }
    }
    return b;
}

} // namespace testpe

// Reader of the icon resources of a PE file (a Windows program or library).
// Every offset, RVA and length is checked against the bytes that are really
// there; a malformed file gives fewer icons or none. The bytes come from a
// source: memory, or bounded reads of a file, of at most kMaxBytesRead per
// lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::pe {

struct Bytes {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// Budget of one lookup: bytes read from a file, headers and resources
// together. Real programs keep their icons in far less.
constexpr std::size_t kMaxBytesRead = std::size_t(16) << 20;

// Where the reader gets its bytes. What Read hands out stays valid as long
// as the source does.
class Source {
public:
    virtual ~Source() = default;
    virtual std::uint64_t Size() const = 0;
    // [offset, offset + length), all of it, or false.
    virtual bool Read(std::uint64_t offset, std::size_t length, Bytes& out) = 0;
};

class MemorySource : public Source {
public:
    MemorySource(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(data ? size : 0) {}
    std::uint64_t Size() const override { return m_size; }
    bool Read(std::uint64_t offset, std::size_t length, Bytes& out) override;

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
};

// One image of a group icon as its directory describes it.
struct GroupIconEntry {
    int width = 0; // 256 where the directory says 0
    int height = 0;
    int bitCount = 0;
    Bytes image; // the RT_ICON resource it names; empty when that is missing
};

// One RT_GROUP_ICON resource, in the order of the resource directory.
struct GroupIcon {
    std::vector<GroupIconEntry> entries;
};

bool LooksLikePe(Source& source);
bool LooksLikePe(const std::uint8_t* data, std::size_t size);

// The group icons of the file; empty when it has none or is not a PE file.
// The images point into bytes the source owns.
std::vector<GroupIcon> ReadGroupIcons(Source& source);
std::vector<GroupIcon> ReadGroupIcons(const std::uint8_t* data, std::size_t size);

} // namespace platform::pe

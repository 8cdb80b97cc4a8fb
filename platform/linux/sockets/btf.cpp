// The subset of BTF read here: the header, the type records (each kind's
// trailing data only sized, so the next record can be found) and the names.
#include "btf.h"

#include <cstring>
#include <linux/btf.h>
#include <utility>

namespace sockets {

namespace {

constexpr std::uint16_t kMagic = 0xEB9F;
constexpr std::size_t kRecordSize = 12; // struct btf_type
// Anonymous structures nest a few levels deep in the kernel's own; a blob
// that nests deeper, or loops, is not followed further. The members one
// lookup reads are bounded too: a few anonymous members at each level, each
// of a type with as many, would otherwise take forever.
constexpr int kMaxNesting = 16;
constexpr std::size_t kMaxMembersPerLookup = std::size_t{1} << 20;
constexpr int kMaxTypeChain = 32;

std::uint32_t Read32(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::uint32_t KindOf(std::uint32_t info) {
    return (info >> 24) & 0x1f;
}
std::uint32_t VlenOf(std::uint32_t info) {
    return info & 0xffff;
}
bool KindFlagOf(std::uint32_t info) {
    return (info >> 31) != 0;
}

// The bytes that follow a record of this kind; false for a kind this reader
// does not know, whose length it therefore cannot tell.
bool TrailingBytes(std::uint32_t info, std::size_t& bytes) {
    const std::size_t vlen = VlenOf(info);
    switch (KindOf(info)) {
    case BTF_KIND_INT:
    case BTF_KIND_VAR:
    case BTF_KIND_DECL_TAG:
        bytes = 4;
        return true;
    case BTF_KIND_ARRAY:
        bytes = 12;
        return true;
    case BTF_KIND_STRUCT:
    case BTF_KIND_UNION:
    case BTF_KIND_DATASEC:
    case BTF_KIND_ENUM64:
        bytes = vlen * 12;
        return true;
    case BTF_KIND_ENUM:
    case BTF_KIND_FUNC_PROTO:
        bytes = vlen * 8;
        return true;
    case BTF_KIND_PTR:
    case BTF_KIND_FWD:
    case BTF_KIND_TYPEDEF:
    case BTF_KIND_VOLATILE:
    case BTF_KIND_CONST:
    case BTF_KIND_RESTRICT:
    case BTF_KIND_FUNC:
    case BTF_KIND_FLOAT:
    case BTF_KIND_TYPE_TAG:
        bytes = 0;
        return true;
    default:
        return false;
    }
}

} // namespace

bool BtfTypes::Load(std::vector<unsigned char> blob) {
    m_typeAt.clear();
    m_blob.clear();
    btf_header header;
    if (blob.size() < sizeof header) {
        return false;
    }
    std::memcpy(&header, blob.data(), sizeof header);
    // The magic in the other byte order is BTF of a foreign machine.
    if (header.magic != kMagic || header.version != 1 || header.hdr_len < sizeof header ||
        header.hdr_len > blob.size()) {
        return false;
    }
    const std::size_t body = blob.size() - header.hdr_len;
    auto inBody = [body](std::uint32_t off, std::uint32_t len) { return off <= body && len <= body - off; };
    if (!inBody(header.type_off, header.type_len) || !inBody(header.str_off, header.str_len) ||
        header.type_off % 4 != 0 || header.str_len == 0) {
        return false;
    }
    // Sections that overlap would let one be read as the other.
    const std::size_t typesEnd = std::size_t{header.type_off} + header.type_len;
    const std::size_t stringsEnd = std::size_t{header.str_off} + header.str_len;
    if (header.type_len != 0 && header.type_off < stringsEnd && header.str_off < typesEnd) {
        return false;
    }
    const std::size_t typesAt = header.hdr_len + header.type_off;
    const std::size_t stringsAt = header.hdr_len + header.str_off;
    // Every name then ends inside the section.
    if (blob[stringsAt + header.str_len - 1] != '\0') {
        return false;
    }
    std::vector<std::size_t> typeAt{0};
    for (std::size_t pos = 0; pos < header.type_len;) {
        if (header.type_len - pos < kRecordSize) {
            return false;
        }
        const std::uint32_t info = Read32(&blob[typesAt + pos + 4]);
        std::size_t trailing = 0;
        if (!TrailingBytes(info, trailing) || header.type_len - pos - kRecordSize < trailing) {
            return false;
        }
        typeAt.push_back(pos);
        pos += kRecordSize + trailing;
    }
    m_blob = std::move(blob);
    m_typesAt = typesAt;
    m_stringsAt = stringsAt;
    m_stringsLen = header.str_len;
    m_typeAt = std::move(typeAt);
    return true;
}

bool BtfTypes::TypeById(std::uint32_t id, Type& type) const {
    if (id == 0 || id >= m_typeAt.size()) {
        return false;
    }
    const unsigned char* p = &m_blob[m_typesAt + m_typeAt[id]];
    type = Type{Read32(p), Read32(p + 4), Read32(p + 8), m_typeAt[id]};
    return true;
}

bool BtfTypes::NameIs(std::uint32_t nameOff, const char* name) const {
    if (nameOff >= m_stringsLen) {
        return false;
    }
    // Terminated inside the section (checked at load).
    return std::strcmp(reinterpret_cast<const char*>(&m_blob[m_stringsAt + nameOff]), name) == 0;
}

bool BtfTypes::Resolve(std::uint32_t id, Type& type) const {
    for (int step = 0; step < kMaxTypeChain; ++step) {
        if (!TypeById(id, type)) {
            return false;
        }
        switch (KindOf(type.info)) {
        case BTF_KIND_TYPEDEF:
        case BTF_KIND_VOLATILE:
        case BTF_KIND_CONST:
        case BTF_KIND_RESTRICT:
        case BTF_KIND_TYPE_TAG:
            id = type.sizeOrType;
            continue;
        default:
            return true;
        }
    }
    return false;
}

bool BtfTypes::SizeOf(std::uint32_t id, std::uint32_t& size) const {
    Type type;
    if (!Resolve(id, type)) {
        return false;
    }
    switch (KindOf(type.info)) {
    case BTF_KIND_PTR:
        size = 8; // the kernel's pointers, which BPF sees as 64-bit
        return true;
    case BTF_KIND_INT:
    case BTF_KIND_ENUM:
    case BTF_KIND_ENUM64:
    case BTF_KIND_FLOAT:
    case BTF_KIND_STRUCT:
    case BTF_KIND_UNION:
        size = type.sizeOrType;
        return true;
    default:
        return false;
    }
}

bool BtfTypes::FindIn(const Type& composite, const char* memberName, int depth, std::size_t& budget,
                      Field& field) const {
    if (depth > kMaxNesting) {
        return false;
    }
    const bool bitfieldLayout = KindFlagOf(composite.info);
    const std::size_t membersAt = m_typesAt + composite.at + kRecordSize;
    for (std::uint32_t i = 0; i < VlenOf(composite.info); ++i) {
        if (budget == 0) {
            return false;
        }
        --budget;
        const unsigned char* m = &m_blob[membersAt + i * 12];
        const std::uint32_t nameOff = Read32(m);
        const std::uint32_t typeId = Read32(m + 4);
        const std::uint32_t rawOffset = Read32(m + 8);
        const std::uint32_t bitOffset = bitfieldLayout ? rawOffset & 0xffffff : rawOffset;
        const std::uint32_t bitfieldSize = bitfieldLayout ? rawOffset >> 24 : 0;
        if (NameIs(nameOff, memberName)) {
            Type type;
            if (bitfieldSize != 0 || bitOffset % 8 != 0 || !Resolve(typeId, type) ||
                !SizeOf(typeId, field.size)) {
                return false;
            }
            // Without the flag a bitfield shows in its integer's encoding.
            if (KindOf(type.info) == BTF_KIND_INT) {
                const std::uint32_t encoding = Read32(&m_blob[m_typesAt + type.at + kRecordSize]);
                const std::uint32_t bits = encoding & 0xff;
                const std::uint32_t intOffset = (encoding >> 16) & 0xff;
                if (intOffset != 0 || bits != field.size * 8) {
                    return false;
                }
            }
            field.offset = bitOffset / 8;
            return true;
        }
        if (nameOff != 0 && !NameIs(nameOff, "")) {
            continue;
        }
        Type inner;
        if (!Resolve(typeId, inner) ||
            (KindOf(inner.info) != BTF_KIND_STRUCT && KindOf(inner.info) != BTF_KIND_UNION) ||
            bitOffset % 8 != 0 || bitfieldSize != 0) {
            continue;
        }
        Field nested;
        if (FindIn(inner, memberName, depth + 1, budget, nested)) {
            field.offset = bitOffset / 8 + nested.offset;
            field.size = nested.size;
            return true;
        }
    }
    return false;
}

bool BtfTypes::FuncId(const char* name, std::uint32_t& id) const {
    Type type;
    for (std::uint32_t i = 1; i < m_typeAt.size(); ++i) {
        if (TypeById(i, type) && KindOf(type.info) == BTF_KIND_FUNC && NameIs(type.nameOff, name)) {
            id = i;
            return true;
        }
    }
    return false;
}

bool BtfTypes::Member(const char* structName, const char* memberName, Field& field) const {
    Type type;
    for (std::uint32_t i = 1; i < m_typeAt.size(); ++i) {
        if (TypeById(i, type) && KindOf(type.info) == BTF_KIND_STRUCT && VlenOf(type.info) != 0 &&
            NameIs(type.nameOff, structName)) {
            std::size_t budget = kMaxMembersPerLookup;
            return FindIn(type, memberName, 0, budget, field);
        }
    }
    return false;
}

} // namespace sockets

// A minimal reader of the kernel's BTF (/sys/kernel/btf/vmlinux): the type
// IDs and structure layouts a BPF program needs to be accepted by the
// verifier. The blob is outside input: every length and offset in it is
// checked before it is used, and nothing is read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sockets {

class BtfTypes {
public:
    // Where a structure member lies: its byte offset and its size in bytes.
    struct Field {
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
    };

    // Takes a raw BTF blob. False, with nothing kept, when its header, type
    // records or string section are not well formed.
    bool Load(std::vector<unsigned char> blob);

    // The type ID of the FUNC of this name.
    bool FuncId(const char* name, std::uint32_t& id) const;

    // The member of the named struct, searched in the anonymous structures
    // and unions nested in it too. False when there is no such member, when
    // it is a bitfield or does not start on a byte, or when its type cannot
    // be sized (arrays, functions, a chain of types that does not end).
    bool Member(const char* structName, const char* memberName, Field& field) const;

private:
    struct Type {
        std::uint32_t nameOff;
        std::uint32_t info;
        std::uint32_t sizeOrType;
        std::size_t at; // byte offset of the record in the type section
    };

    bool TypeById(std::uint32_t id, Type& type) const;
    bool NameIs(std::uint32_t nameOff, const char* name) const;
    bool Resolve(std::uint32_t id, Type& type) const; // through typedefs and qualifiers
    bool SizeOf(std::uint32_t id, std::uint32_t& size) const;
    bool FindIn(const Type& composite, const char* memberName, int depth, std::size_t& budget,
                Field& field) const;

    std::vector<unsigned char> m_blob;
    std::size_t m_typesAt = 0, m_stringsAt = 0, m_stringsLen = 0;
    std::vector<std::size_t> m_typeAt; // by ID; entry 0 (void) unused
};

} // namespace sockets

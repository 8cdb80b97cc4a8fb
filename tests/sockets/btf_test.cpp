// The BTF reader on hand-made blobs: the layouts it finds, and every kind of
// damaged or lying blob refused without a read past its end (the sanitised
// build checks that: each blob lies in a buffer of exactly its size).
#include "btf.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <linux/btf.h>
#include <string>
#include <vector>

using sockets::BtfTypes;

namespace {

using Bytes = std::vector<unsigned char>;

// One member as Composite writes it: name, type ID and offset in bits from the start of the
// enclosing struct or union.
struct MemberSpec {
    const char* name; // "" for an anonymous one
    std::uint32_t type;
    std::uint32_t bitOffset;
    // Written into the top 8 bits of the offset word only when Composite is given bitfieldLayout;
    // otherwise it is dropped and the offset word is the bare bit offset.
    std::uint32_t bitfieldSize = 0; // kept only in a struct that says so
};

// Writes type records the way the kernel lays them out; IDs count from 1.
class BtfBuilder {
public:
    // An integer record carries one extra word, with the bit offset from bit 16 up and the width
    // in bits below; KernelLikeBlob uses it for a 3-bit and for a shifted 4-byte integer.
    std::uint32_t Int(const char* name, std::uint32_t size, std::uint32_t bits, std::uint32_t bitOffset = 0) {
        const std::uint32_t id = Record(name, BTF_KIND_INT, 0, false, size);
        Word((bitOffset << 16) | bits);
        return id;
    }
    std::uint32_t Ptr(std::uint32_t target) { return Record("", BTF_KIND_PTR, 0, false, target); }
    std::uint32_t Typedef(const char* name, std::uint32_t target) {
        return Record(name, BTF_KIND_TYPEDEF, 0, false, target);
    }
    std::uint32_t Const(std::uint32_t target) { return Record("", BTF_KIND_CONST, 0, false, target); }
    std::uint32_t Array(std::uint32_t element, std::uint32_t count) {
        // The record's own size-or-type word is 0, and the element, index-type and count words
        // follow; element is written twice, so the index type is the element type as well.
        const std::uint32_t id = Record("", BTF_KIND_ARRAY, 0, false, 0);
        Word(element);
        Word(element);
        Word(count);
        return id;
    }
    // The member count goes into the info word's vlen, so vlen always matches the three words
    // written here for each member.
    std::uint32_t Composite(const char* name, bool isUnion, std::uint32_t size,
                            const std::vector<MemberSpec>& members, bool bitfieldLayout = false) {
        const std::uint32_t id = Record(name, isUnion ? BTF_KIND_UNION : BTF_KIND_STRUCT,
                                        static_cast<std::uint32_t>(members.size()), bitfieldLayout, size);
        for (const MemberSpec& m : members) {
            Word(Name(m.name));
            Word(m.type);
            Word(bitfieldLayout ? (m.bitfieldSize << 24) | m.bitOffset : m.bitOffset);
        }
        return id;
    }
    std::uint32_t FuncProto() { return Record("", BTF_KIND_FUNC_PROTO, 0, false, 0); }
    std::uint32_t Func(const char* name, std::uint32_t proto) {
        return Record(name, BTF_KIND_FUNC, 0, false, proto);
    }
    // A record of any kind with nothing after it.
    std::uint32_t Raw(std::uint32_t kind, std::uint32_t vlen) { return Record("", kind, vlen, false, 0); }

    // Header, type records and strings follow with no gaps: type_off 0 puts the records right
    // after the header, and str_off equal to type_len starts the strings right after the records,
    // both counted from the header's end.
    Bytes Blob() const {
        btf_header h{};
        // Like every word Word writes, the magic is in this machine's byte order.
        h.magic = 0xEB9F;
        h.version = 1;
        h.hdr_len = sizeof h;
        h.type_off = 0;
        h.type_len = static_cast<std::uint32_t>(m_types.size());
        h.str_off = h.type_len;
        h.str_len = static_cast<std::uint32_t>(m_strings.size());
        Bytes out(sizeof h);
        std::memcpy(out.data(), &h, sizeof h);
        out.insert(out.end(), m_types.begin(), m_types.end());
        out.insert(out.end(), m_strings.begin(), m_strings.end());
        return out;
    }

private:
    // Each record starts with name offset, info (kind flag in bit 31, kind from bit 24, vlen in
    // the low bits) and size or target type; the ID is the count of earlier records plus one, so
    // the first is 1 and 0 is never handed out.
    std::uint32_t Record(const char* name, std::uint32_t kind, std::uint32_t vlen, bool kindFlag,
                         std::uint32_t sizeOrType) {
        Word(Name(name));
        Word((kindFlag ? 1u << 31 : 0) | (kind << 24) | vlen);
        Word(sizeOrType);
        return m_next++;
    }
    // Names are appended each time with their zero byte, unshared; an empty name gets offset 0,
    // the zero byte m_strings starts with.
    std::uint32_t Name(const char* name) {
        if (!*name) {
            return 0;
        }
        const auto at = static_cast<std::uint32_t>(m_strings.size());
        m_strings.insert(m_strings.end(), name, name + std::strlen(name) + 1);
        return at;
    }
    // Copies the word's bytes as they lie in memory, so the blob has this machine's byte order.
    void Word(std::uint32_t v) {
        const auto* p = reinterpret_cast<const unsigned char*>(&v);
        m_types.insert(m_types.end(), p, p + sizeof v);
    }

    Bytes m_types;
    // The leading zero byte makes offset 0 the empty name and keeps the string section nonempty
    // even when no name is written.
    Bytes m_strings{0};
    std::uint32_t m_next = 1;
};

// Types shaped like the kernel's: qualifiers and typedefs over the integers,
// members inside anonymous unions and structs, bitfields both ways.
Bytes KernelLikeBlob() {
    // IDs follow the order of writing, and a nested call such as the Typedef inside Const is
    // written first: u16 1, u32 2, ulong 3, umode_t 4, its const 5, int 6, pid_t 7, narrow 8,
    // shifted 9, inner 10, anonUnion 11, the array 12, inode 13, the pointer 14, file 15,
    // task_struct 16, old_bits 17, proto 18, the function 19.
    BtfBuilder b;
    const auto u16 = b.Int("unsigned short", 2, 16);
    const auto u32 = b.Int("unsigned int", 4, 32);
    const auto ulong = b.Int("long unsigned int", 8, 64);
    const auto umode = b.Const(b.Typedef("umode_t", u16));
    const auto pid = b.Typedef("pid_t", b.Int("int", 4, 32));
    const auto narrow = b.Int("unsigned int", 4, 3); // a bitfield's integer, old style
    const auto shifted = b.Int("unsigned int", 4, 32, 8);
    const auto inner = b.Composite("", false, 16, {{"i_ino", ulong, 64}});
    const auto anonUnion = b.Composite("", true, 24, {{"i_rdev", u32, 0}, {"", inner, 0}});
    // Offsets are in bits: the union at 128 starts at byte 16, so i_rdev lies at 16, and i_ino, 64
    // bits into inner at the union's start, lies at 16 + 8 = 24. i_odd at bit 12 falls inside a
    // byte.
    const auto inode = b.Composite("inode", false, 96,
                                   {{"i_mode", umode, 0},
                                    {"i_flags", u32, 32},
                                    {"", anonUnion, 128},
                                    {"i_odd", u16, 12},
                                    {"i_bytes", b.Array(u16, 4), 448}});
    b.Composite("file", false, 64, {{"f_inode", b.Ptr(inode), 256}});
    // With the layout flag set, in_execve's offset word holds size 1 in its top byte; pid at bit
    // 64 and tgid at bit 96 give bytes 8 and 12.
    b.Composite("task_struct", false, 32,
                {{"flags", u32, 0}, {"in_execve", u32, 32, 1}, {"pid", pid, 64}, {"tgid", pid, 96}}, true);
    b.Composite("old_bits", false, 8, {{"low", narrow, 0}, {"mid", shifted, 32}});
    b.Func("bpf_iter_task_file", b.FuncProto());
    return b.Blob();
}

struct MemberCase {
    const char* structName;
    const char* member;
    bool found;
    std::uint32_t offset;
    std::uint32_t size;
};

class BtfMember : public ::testing::TestWithParam<MemberCase> {};

// Each case loads a fresh copy of the same blob, so no case depends on another.
TEST_P(BtfMember, FoundWhereItLiesOrRefused) {
    const MemberCase& c = GetParam();
    BtfTypes btf;
    ASSERT_TRUE(btf.Load(KernelLikeBlob()));
    BtfTypes::Field field;
    ASSERT_EQ(btf.Member(c.structName, c.member, field), c.found);
    if (c.found) {
        EXPECT_EQ(field.offset, c.offset);
        EXPECT_EQ(field.size, c.size);
    }
}

INSTANTIATE_TEST_SUITE_P(
    KernelLike, BtfMember,
    ::testing::Values(MemberCase{"inode", "i_mode", true, 0, 2},           // through const and typedef
                      MemberCase{"inode", "i_flags", true, 4, 4},          //
                      MemberCase{"inode", "i_rdev", true, 16, 4},          // in an anonymous union
                      MemberCase{"inode", "i_ino", true, 24, 8},           // a struct in that union
                      MemberCase{"file", "f_inode", true, 32, 8},          // a pointer
                      MemberCase{"task_struct", "tgid", true, 12, 4},      //
                      MemberCase{"task_struct", "pid", true, 8, 4},        //
                      MemberCase{"task_struct", "in_execve", false, 0, 0}, // bitfield, flagged
                      MemberCase{"old_bits", "low", false, 0, 0},          // bitfield by encoding
                      MemberCase{"old_bits", "mid", false, 0, 0},          // integer with an offset
                      MemberCase{"inode", "i_odd", false, 0, 0},           // not on a byte
                      MemberCase{"inode", "i_bytes", false, 0, 0},         // cannot be sized
                      MemberCase{"inode", "i_size", false, 0, 0},          // not there
                      MemberCase{"dentry", "d_inode", false, 0, 0}),       // no such struct
    [](const ::testing::TestParamInfo<MemberCase>& param) {
        // Names join struct and member with an underscore, inode_i_mode for example; every pair
        // differs, so every name is unique.
        return std::string(param.param.structName) + "_" + param.param.member;
    });

TEST(Btf, FindsAFunctionById) {
    BtfTypes btf;
    ASSERT_TRUE(btf.Load(KernelLikeBlob()));
    std::uint32_t id = 0;
    ASSERT_TRUE(btf.FuncId("bpf_iter_task_file", id));
    // 19 is the function record's place in the order KernelLikeBlob writes its records.
    EXPECT_EQ(id, 19u);
    // A prefix of the function's name does not match; the whole name has to.
    EXPECT_FALSE(btf.FuncId("bpf_iter_task", id));
    EXPECT_FALSE(btf.FuncId("inode", id)) << "a struct is no function";
}

// Every blob cut short is refused: each section reaches the end.
TEST(Btf, EveryTruncationIsRefused) {
    const Bytes whole = KernelLikeBlob();
    // Every length short of the whole, 0 included, so cuts fall in the header, in each record and
    // in the strings; each copy is exactly len bytes long.
    for (std::size_t len = 0; len < whole.size(); ++len) {
        EXPECT_FALSE(BtfTypes().Load(Bytes(whole.begin(), whole.begin() + static_cast<long>(len))))
            << len << " of " << whole.size() << " bytes";
    }
}

// Valid only while the blob holds a whole header and is not resized; the damage lambdas write
// through it in place.
btf_header& Header(Bytes& blob) {
    return *reinterpret_cast<btf_header*>(blob.data());
}

struct DamageCase {
    const char* what;
    std::function<void(Bytes&)> damage;
};

class BtfDamaged : public ::testing::TestWithParam<DamageCase> {};

TEST_P(BtfDamaged, IsRefused) {
    Bytes blob = KernelLikeBlob();
    GetParam().damage(blob);
    BtfTypes btf;
    EXPECT_FALSE(btf.Load(blob)) << GetParam().what;
    BtfTypes::Field field;
    // The same object, after its failed Load, must not answer from the parts of the blob that were
    // well formed.
    EXPECT_FALSE(btf.Member("inode", "i_mode", field)) << "nothing is kept of a refused blob";
}

// The first record's info word: kind and member count.
void SetFirstInfo(Bytes& blob, std::uint32_t info) {
    // With type_off 0 the first record, the unsigned short integer, starts right after the header;
    // its info word is its second word, 4 bytes in.
    std::memcpy(blob.data() + Header(blob).hdr_len + 4, &info, sizeof info);
}

INSTANTIATE_TEST_SUITE_P(
    Lies, BtfDamaged,
    ::testing::Values(DamageCase{"foreign byte order", [](Bytes& b) { Header(b).magic = 0x9FEB; }},
                      DamageCase{"unknown version", [](Bytes& b) { Header(b).version = 2; }},
                      DamageCase{"header longer than the blob",
                                 [](Bytes& b) { Header(b).hdr_len = 0x7fffffff; }},
                      DamageCase{"header shorter than a header", [](Bytes& b) { Header(b).hdr_len = 8; }},
                      DamageCase{"types over the strings", [](Bytes& b) { Header(b).type_len += 12; }},
                      DamageCase{"strings over the types", [](Bytes& b) { Header(b).str_off -= 4; }},
                      DamageCase{"types wrapping round", [](Bytes& b) { Header(b).type_off = 0xfffffff0; }},
                      DamageCase{"strings past the end", [](Bytes& b) { Header(b).str_len += 1; }},
                      DamageCase{"strings wrapping round",
                                 [](Bytes& b) {
                                     // 0xffffffff + 2 wraps round to 1 in 32 bits.
                                     Header(b).str_off = 0xffffffff;
                                     Header(b).str_len = 2;
                                 }},
                      DamageCase{"no strings", [](Bytes& b) { Header(b).str_len = 0; }},
                      DamageCase{"unterminated last name", [](Bytes& b) { b.back() = 'x'; }},
                      DamageCase{"misaligned types", [](Bytes& b) { Header(b).type_off = 2; }},
                      DamageCase{"a record cut in two", [](Bytes& b) { Header(b).type_len -= 4; }},
                      DamageCase{"more members than there are bytes",
                                 [](Bytes& b) { SetFirstInfo(b, (BTF_KIND_STRUCT << 24) | 0xffff); }},
                      DamageCase{"unknown kind", [](Bytes& b) { SetFirstInfo(b, 31u << 24); }},
                      DamageCase{"kind zero", [](Bytes& b) { SetFirstInfo(b, 0); }}),
    [](const ::testing::TestParamInfo<DamageCase>& param) { return "Case" + std::to_string(param.index); });

// Well-formed records that point nowhere or in circles: the lookups end and
// find nothing.
TEST(Btf, DanglingAndCircularTypesFindNothing) {
    BtfBuilder b;
    // IDs: 1 typedef -> 2, 2 typedef -> 1, 3 struct "loop" with a thousand
    // anonymous members of its own type (followed naively, 1000^depth), 4 struct "odd" with members of
    // types 1, 999 and 777.
    b.Typedef("a", 2);
    b.Typedef("b", 1);
    // Type 3 is this struct, so each of its members points back at it; a search that entered every
    // anonymous member again would never end.
    b.Composite("loop", false, 8, std::vector<MemberSpec>(1000, MemberSpec{"", 3, 0}));
    // circle leads into the typedef loop 1, 2, 1 and on; 999 and 777 name no record, since the
    // last ID here is 4.
    b.Composite("odd", false, 8, {{"circle", 1, 0}, {"nowhere", 999, 32}, {"", 777, 0}});
    BtfTypes btf;
    ASSERT_TRUE(btf.Load(b.Blob()));
    BtfTypes::Field field;
    EXPECT_FALSE(btf.Member("loop", "x", field));
    EXPECT_FALSE(btf.Member("odd", "circle", field));
    EXPECT_FALSE(btf.Member("odd", "nowhere", field));
    // A search for x has to try the anonymous member of type 777 and come back with nothing.
    EXPECT_FALSE(btf.Member("odd", "x", field));
}

} // namespace

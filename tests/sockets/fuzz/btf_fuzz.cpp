// Kernel type information (BTF) of any shape: loaded or refused, and every
// lookup on what loads ends. The sanitisers are the check: no read past the
// blob, no endless chain of types, no runaway nesting.
#include "btf.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sockets::BtfTypes btf;
    if (!btf.Load(std::vector<unsigned char>(data, data + size))) {
        return 0;
    }
    // The names of the seed's types, so mutations keep finding them.
    static const char* const kLookups[][2] = {
        {"file", "f_inode"}, {"inode", "i_mode"}, {"inode", "i_ino"},      {"inode", "i_bytes"},
        {"inode", "i_odd"},  {"old_bits", "low"}, {"task_struct", "tgid"}, {"task_struct", "in_execve"},
    };
    for (const auto& lookup : kLookups) {
        sockets::BtfTypes::Field field;
        btf.Member(lookup[0], lookup[1], field);
    }
    std::uint32_t id = 0;
    btf.FuncId("bpf_iter_task_file", id);
    return 0;
}

// Every socket descriptor of every process in one pass, from the kernel's
// BPF task-file iterator: a small program runs in the kernel for each open
// file and writes out the sockets. The /proc walk reads one link per
// descriptor instead. Only for root in the initial PID namespace, where the
// iterator's process IDs are those /proc shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sockets {

// One socket descriptor: the process (its thread-group leader's ID), the
// descriptor number and the socket's inode.
struct SocketHolder {
    std::uint32_t pid;
    std::uint32_t fd;
    std::uint64_t inode;
};

// Appends what the iterator lists now to out. False, with out as it was,
// when the iterator is not available to this process (it is set up once; a
// refusal is remembered for the life of the process) or this read failed.
bool ListSocketHoldersInKernel(std::vector<SocketHolder>& out);

// Tests: make owner lookups walk /proc as if the iterator were refused.
void ForceOwnerWalkForTesting(bool force);
// Whether the last owner lookup came from the iterator (each one asks
// it first).
bool LastOwnersFromKernelIteratorForTesting();
// Why the iterator could not be set up (the step, the error, the verifier's
// log); empty while it works or has not been tried.
std::string KernelIteratorRefusalForTesting();

} // namespace sockets

// Two threads on one CPU for a while, with sched_setaffinity, and back.
#include "extensions.h"
#include "win32.h"

#include <algorithm>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

// A mask as wide as the kernel may report; it refuses narrower ones on
// machines with many CPUs.
std::size_t MaskBytes() {
    static const std::size_t bytes = CPU_ALLOC_SIZE(std::max<long>(1024, sysconf(_SC_NPROCESSORS_CONF)));
    return bytes;
}

using Mask = std::vector<unsigned long>;

bool GetMask(pid_t tid, Mask& mask) {
    mask.assign(MaskBytes() / sizeof(unsigned long) + 1, 0);
    return sched_getaffinity(tid, MaskBytes(), reinterpret_cast<cpu_set_t*>(mask.data())) == 0;
}

bool SetMask(pid_t tid, const Mask& mask) {
    return sched_setaffinity(tid, MaskBytes(), reinterpret_cast<const cpu_set_t*>(mask.data())) == 0;
}

// Whether tid names a thread of this process: a thread ID is system-wide,
// and the affinity of another process's thread is not ours to change.
bool IsOurThread(pid_t tid) {
    return syscall(SYS_tgkill, getpid(), tid, 0) == 0;
}

} // namespace

DWORD GetCurrentThreadId(void) {
    return static_cast<DWORD>(syscall(SYS_gettid));
}

namespace platform {

struct SharedCpu::Saved {
    pid_t self = 0;
    pid_t partner = 0;
    Mask selfMask;
    Mask partnerMask;
};

SharedCpu::SharedCpu(DWORD partnerThreadId) {
    const pid_t self = static_cast<pid_t>(GetCurrentThreadId());
    const pid_t partner = static_cast<pid_t>(partnerThreadId);
    if (partner <= 0 || partner == self || !IsOurThread(partner)) {
        return;
    }
    const int cpu = sched_getcpu();
    if (cpu < 0 || static_cast<std::size_t>(cpu) >= MaskBytes() * 8) {
        return;
    }
    auto saved = std::make_unique<Saved>();
    saved->self = self;
    saved->partner = partner;
    if (!GetMask(self, saved->selfMask) || !GetMask(partner, saved->partnerMask) ||
        !CPU_ISSET_S(cpu, MaskBytes(), reinterpret_cast<const cpu_set_t*>(saved->partnerMask.data()))) {
        return;
    }
    Mask one(saved->selfMask.size(), 0);
    CPU_SET_S(cpu, MaskBytes(), reinterpret_cast<cpu_set_t*>(one.data()));
    if (!SetMask(self, one)) {
        return;
    }
    if (!SetMask(partner, one)) {
        SetMask(self, saved->selfMask);
        return;
    }
    m_saved = std::move(saved);
}

SharedCpu::~SharedCpu() {
    if (m_saved) {
        SetMask(m_saved->partner, m_saved->partnerMask);
        SetMask(m_saved->self, m_saved->selfMask);
    }
}

} // namespace platform

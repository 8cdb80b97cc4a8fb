// The CPUs a thread of this process may run on, read and set with the
// kernel's own calls, for tests that check where threads are let run.
#pragma once

#include <sched.h>
#include <set>
#include <sys/types.h>

namespace testcpu {

// tid 0: the calling thread.
inline std::set<int> CpusOf(pid_t tid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::set<int> cpus;
    if (sched_getaffinity(tid, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set))
                cpus.insert(cpu);
    return cpus;
}

inline bool Allow(pid_t tid, const std::set<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus)
        CPU_SET(cpu, &set);
    return sched_setaffinity(tid, sizeof set, &set) == 0;
}

} // namespace testcpu

// A kernel thread of this machine: a process that exists but that no one,
// root included, may open for query and read, since it has no executable.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>

namespace testsupport {

// The lowest PID whose /proc/<pid>/stat carries PF_KTHREAD, or 0 when this
// process sees none (in a PID namespace of its own, for example).
inline std::uint32_t FindKernelThread() {
    constexpr unsigned long kPfKthread = 0x00200000;
    std::uint32_t found = 0;
    DIR* dir = opendir("/proc");
    if (dir == nullptr)
        return 0;
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
        if (pid == 0 || *end != '\0' || (found != 0 && pid >= found))
            continue;
        FILE* f = std::fopen(("/proc/" + std::string(entry->d_name) + "/stat").c_str(), "r");
        if (f == nullptr)
            continue;
        char line[1024] = {};
        const bool read = std::fgets(line, sizeof line, f) != nullptr;
        std::fclose(f);
        // "pid (comm) state ppid pgrp session tty tpgid flags ...": the name
        // may hold spaces and parentheses, so count from its last ')'.
        const char* p = read ? std::strrchr(line, ')') : nullptr;
        unsigned long flags = 0;
        if (p != nullptr && std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %lu", &flags) == 1 &&
            (flags & kPfKthread) != 0)
            found = static_cast<std::uint32_t>(pid);
    }
    closedir(dir);
    return found;
}

} // namespace testsupport

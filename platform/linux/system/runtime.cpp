// Time, the sockets start-up and the run-time library calls.
#include "testhooks.h"
#include "win32.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <strings.h>
#include <thread>
#include <time.h>

namespace {
std::atomic<std::uint32_t> g_tickShift{0};
}

DWORD GetTickCount(void) {
    timespec ts{};
    // CLOCK_BOOTTIME keeps counting through suspend, as the Windows counter does.
    clock_gettime(CLOCK_BOOTTIME, &ts);
    const std::uint64_t ms =
        static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<DWORD>(ms) + g_tickShift.load(std::memory_order_relaxed);
}

void Sleep(DWORD dwMilliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

namespace platform::testing {
void SetTickCountShift(std::uint32_t shift) {
    g_tickShift.store(shift, std::memory_order_relaxed);
}
} // namespace platform::testing

// The sockets of Linux need no start-up; report the version asked for.
int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
    if (lpWSAData != nullptr) {
        std::memset(lpWSAData, 0, sizeof(*lpWSAData));
        lpWSAData->wVersion = wVersionRequested;
        lpWSAData->wHighVersion = wVersionRequested;
    }
    return 0;
}

int _stricmp(const char* a, const char* b) {
    return strcasecmp(a, b);
}

// The program itself with one icon lookup of its worker held for a few
// seconds, as a slow disk would hold it: long enough for a test to close the
// window while the worker is inside the lookup. The program says on stderr
// when the hold begins and ends.
#include "connection.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// A few lookups first fill the lookup layer's caches, which the lookups after
// the hold use again.
constexpr int kHeldLookup = 3;
constexpr auto kHold = std::chrono::seconds(4);

std::atomic<int> g_iconLookups{0};

void HoldOneIconLookup(const char* what) {
    if (std::strcmp(what, "icon") != 0 || ++g_iconLookups != kHeldLookup)
        return;
    std::fprintf(stderr, "lookup held\n");
    std::fflush(stderr);
    std::this_thread::sleep_for(kHold);
    std::fprintf(stderr, "lookup released\n");
    std::fflush(stderr);
}

const bool g_installed = [] {
    monitor_testing::SetLookupHook(HoldOneIconLookup);
    return true;
}();

} // namespace

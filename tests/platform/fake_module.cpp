// A shared library standing in for the IP Helper module where the tests need
// one of their own. Loading it as code leaves a mark: the file named by
// TARVEX_PROBE_MARKER is created when the library is initialised.
#include <cstdio>
#include <cstdlib>

namespace {
struct Mark {
    Mark() {
        const char* marker = std::getenv("TARVEX_PROBE_MARKER");
        if (marker != nullptr) {
            if (FILE* f = std::fopen(marker, "w")) {
                std::fclose(f);
            }
        }
    }
} g_mark;
} // namespace

extern "C" __attribute__((visibility("default"))) int TarvexProbe() {
    return 4242;
}

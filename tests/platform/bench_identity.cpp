// What the worker pays per delivered row: a process snapshot and the walk to
// one process, in both lookup modes; and the bare snapshot listing.
#include "processidentity.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

namespace {

void BM_SnapshotAndFullWalk(benchmark::State& state) {
    std::size_t processes = 0;
    for (auto _ : state) {
        HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        PROCESSENTRY32W pe{};
        pe.dwSize = sizeof(pe);
        processes = 0;
        for (BOOL more = Process32FirstW(snap, &pe); more; more = Process32NextW(snap, &pe)) {
            ++processes;
        }
        CloseHandle(snap);
    }
    state.counters["processes"] = double(processes);
}
BENCHMARK(BM_SnapshotAndFullWalk)->Unit(benchmark::kMicrosecond);

void BM_LookupOwnProcess(benchmark::State& state) {
    const DWORD pid = DWORD(getpid());
    const int mode = int(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetProcessPathByPid(pid, mode));
    }
}
BENCHMARK(BM_LookupOwnProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_LookupFirstProcess(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetProcessPathByPid(1, int(state.range(0))));
    }
}
BENCHMARK(BM_LookupFirstProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A program without an icon is asked about again at every delivery: the
// cost of that retry for this very (ELF) program.
void BM_ExeIconRetryWithoutIcon(benchmark::State& state) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    exe[n > 0 ? n : 0] = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetExeIcon(exe, 0));
    }
}
BENCHMARK(BM_ExeIconRetryWithoutIcon)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();

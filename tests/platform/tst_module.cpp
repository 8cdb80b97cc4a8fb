// Module loading: "Iphlpapi.dll" is found beside the program or in its
// private library folder and loaded as code; every other file is opened as
// data only, and its code never runs.
#include "child_process.h"
#include "identity_testing.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>

#ifndef MODULE_PROBE
#error "MODULE_PROBE names the probe program"
#endif
#ifndef FAKE_MODULE
#error "FAKE_MODULE names the stand-in library"
#endif

namespace {

// True when stat succeeds on the path, whatever kind of file it is. Any stat failure gives false,
// so an unreadable parent folder also reads as absent.
bool Exists(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0;
}

// Runs program with one argument and returns its first output line.
std::string RunProbe(const std::string& program, const char* arg) {
    // The program path is single-quoted so that a temporary root with blanks stays one shell word.
    // The argument goes in unquoted, so it must hold no shell characters.
    const std::string cmd = "'" + program + "' " + arg;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return "<popen>";
    }
    char line[256] = {0};
    const bool got = std::fgets(line, sizeof(line), p) != nullptr;
    pclose(p);
    std::string s = got ? line : "<none>";
    if (!s.empty() && s.back() == '\n') {
        s.pop_back();
    }
    return s;
}

struct Layout {
    const char* label;
    const char* programAt; // relative to a temporary root
    const char* moduleAt;  // empty: no module anywhere
    const char* arg;
    const char* expected;
};

class IpHelperLookup : public ::testing::TestWithParam<Layout> {};

TEST_P(IpHelperLookup, FindsTheModuleRelativeToTheProgram) {
    const Layout& c = GetParam();
    testchild::TempDir root;
    ASSERT_TRUE(root.ok());
    ASSERT_TRUE(testchild::CopyProgram(MODULE_PROBE, root.path() + "/" + c.programAt));
    // An empty moduleAt copies no library at all, so the probe's lookup has nothing to find.
    if (*c.moduleAt != '\0') {
        ASSERT_TRUE(testchild::CopyProgram(FAKE_MODULE, root.path() + "/" + c.moduleAt));
    }
    EXPECT_EQ(RunProbe(root.path() + "/" + c.programAt, c.arg), c.expected);
}

// "elsewhere" puts the library in lib/ instead of lib/tarvex/ and expects the same "null 126" as
// "missing", so only the folder beside the program and lib/tarvex are searched.
INSTANTIATE_TEST_SUITE_P(
    Layouts, IpHelperLookup,
    ::testing::Values(Layout{"beside", "probe", "libiphlpapi.so", "-", "loaded 4242"},
                      Layout{"letter_case", "probe", "libiphlpapi.so", "u", "loaded 4242"},
                      Layout{"installed", "bin/probe", "lib/tarvex/libiphlpapi.so", "-", "loaded 4242"},
                      Layout{"missing", "bin/probe", "", "-", "null 126"},
                      Layout{"elsewhere", "bin/probe", "lib/libiphlpapi.so", "-", "null 126"}),
    [](const ::testing::TestParamInfo<Layout>& i) { return std::string(i.param.label); });

TEST(DataModules, AnotherLibraryIsOpenedAsDataAndNeverRun) {
    testchild::TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The library's initialiser would create this file at the path in TARVEX_PROBE_MARKER. Its
    // absence at the end is the proof that no code ran.
    const std::string marker = dir.path() + "/ran";
    ASSERT_EQ(setenv("TARVEX_PROBE_MARKER", marker.c_str(), 1), 0);
    // Both loads below, the plain LoadLibraryA and the explicit data-file load, must count as
    // data-file loads, hence loads + 2.
    const std::uint64_t loads = platform::testing::DataFileLoadCount();
    for (HMODULE m : {LoadLibraryA(FAKE_MODULE), platform::LoadLibraryAsDataFile(FAKE_MODULE)}) {
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(GetProcAddress(m, "TarvexProbe"), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
        EXPECT_TRUE(FreeLibrary(m));
    }
    EXPECT_EQ(platform::testing::DataFileLoadCount(), loads + 2);
    // The "Iphlpapi.dll" name with a folder is a path like any other.
    const std::string copy = dir.path() + "/Iphlpapi.dll";
    ASSERT_TRUE(testchild::CopyProgram(FAKE_MODULE, copy));
    HMODULE m = LoadLibraryA(copy.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetProcAddress(m, "TarvexProbe"), nullptr);
    FreeLibrary(m);
    // The variable is cleared before the check so that later tests start without it.
    unsetenv("TARVEX_PROBE_MARKER");
    EXPECT_FALSE(Exists(marker)) << "the library's initialiser ran";
}

TEST(DataModules, OnlyRegularFilesOpen) {
    testchild::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string empty = dir.path() + "/empty";
    std::ofstream(empty).close();

    struct Case {
        std::string path;
        bool opens;
    };
    // Only a regular file opens, even an empty one. A folder, a fifo, an absent path, an empty
    // path and the device /dev/null all give null.
    const Case cases[] = {
        {dir.path(), false}, {fifo, false}, {dir.path() + "/absent", false},
        {"", false},         {empty, true}, {"/dev/null", false},
    };
    for (const Case& c : cases) {
        HMODULE m = platform::LoadLibraryAsDataFile(c.path.c_str());
        EXPECT_EQ(m != nullptr, c.opens) << c.path;
        if (m != nullptr) {
            EXPECT_TRUE(FreeLibrary(m));
        }
    }
    // Null module names and handles fail with a null or false result.
    EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
    EXPECT_FALSE(FreeLibrary(nullptr));
    EXPECT_EQ(GetProcAddress(nullptr, "x"), nullptr);
}

} // namespace

// Snapshots hand out the processes recent lookups ended at before they list
// /proc. What that shortcut could get wrong: an ended process still listed, a
// process that is not among the recent ones missed, an entry listed twice.
#include "child_process.h"
#include "processidentity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#ifndef SLEEPER_PROGRAM
#error "SLEEPER_PROGRAM names the program the children are copied from"
#endif

namespace {

std::string Lookup(DWORD pid, int full) {
    const char* r = GetProcessPathByPid(pid, full);
    return r != nullptr ? std::string(r) : std::string("<null>");
}

struct Entry {
    DWORD pid;
    std::wstring name;
};

// A whole walk of one snapshot.
std::vector<Entry> Walk() {
    std::vector<Entry> entries;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return entries;
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof(pe);
    for (BOOL more = Process32FirstW(snap, &pe); more && entries.size() < 1000000;
         more = Process32NextW(snap, &pe))
        entries.push_back(Entry{pe.th32ProcessID, pe.szExeFile});
    CloseHandle(snap);
    return entries;
}

bool Listed(const std::vector<Entry>& entries, DWORD pid) {
    return std::any_of(entries.begin(), entries.end(), [pid](const Entry& e) { return e.pid == pid; });
}

class SnapshotRecent : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.ok());
        for (int i = 0; i < 3; ++i) {
            const std::string program = m_dir.path() + "/recent-" + std::to_string(i);
            ASSERT_TRUE(testchild::CopyProgram(SLEEPER_PROGRAM, program));
            ASSERT_TRUE(m_children[i].Start(program));
        }
    }

    DWORD Pid(int i) const { return static_cast<DWORD>(m_children[i].pid()); }

    testchild::TempDir m_dir;
    testchild::Child m_children[3];
};

TEST_F(SnapshotRecent, EndedRecentProcessIsNeitherListedNorNamed) {
    // All three are now recent walk targets; the middle one then ends.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Lookup(Pid(i), 0), "recent-" + std::to_string(i));
    const DWORD ended = Pid(1);
    m_children[1].Stop();

    EXPECT_EQ(Lookup(ended, 0), "");
    EXPECT_EQ(Lookup(ended, 1), "");
    EXPECT_FALSE(Listed(Walk(), ended));
    // The others are still found, with their own names.
    EXPECT_EQ(Lookup(Pid(0), 0), "recent-0");
    EXPECT_EQ(Lookup(Pid(2), 1), m_dir.path() + "/recent-2");
}

TEST_F(SnapshotRecent, ProcessStartedAfterTheRecentOnesIsStillFound) {
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Lookup(Pid(i), 1), m_dir.path() + "/recent-" + std::to_string(i));
    testchild::Child late;
    const std::string program = m_dir.path() + "/late-comer";
    ASSERT_TRUE(testchild::CopyProgram(SLEEPER_PROGRAM, program));
    ASSERT_TRUE(late.Start(program));

    EXPECT_EQ(Lookup(static_cast<DWORD>(late.pid()), 0), "late-comer");
    EXPECT_EQ(Lookup(static_cast<DWORD>(late.pid()), 1), program);
}

TEST_F(SnapshotRecent, WalkListsRecentOnesFirstAndEveryProcessOnce) {
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Lookup(Pid(i), 0), "recent-" + std::to_string(i));
    const std::vector<Entry> entries = Walk();
    ASSERT_GE(entries.size(), 4u);
    // The last lookup's target comes first, with its name.
    EXPECT_EQ(entries[0].pid, Pid(2));
    EXPECT_EQ(entries[0].name, L"recent-2");

    std::vector<DWORD> pids;
    for (const Entry& e : entries)
        pids.push_back(e.pid);
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(std::adjacent_find(pids.begin(), pids.end()), pids.end()) << "an entry listed twice";
    // Processes nobody looked up are there too: the first process of all and ourselves.
    EXPECT_TRUE(Listed(entries, 1));
    EXPECT_TRUE(Listed(entries, static_cast<DWORD>(getpid())));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(Listed(entries, Pid(i)));
}

TEST_F(SnapshotRecent, WalkStartedAgainGivesTheSameEntries) {
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Lookup(Pid(i), 0), "recent-" + std::to_string(i));
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snap, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof(pe);
    std::vector<DWORD> first, second;
    // Part of a walk, then the whole walk from the start.
    for (BOOL more = Process32FirstW(snap, &pe); more && first.size() < 2; more = Process32NextW(snap, &pe))
        first.push_back(pe.th32ProcessID);
    for (BOOL more = Process32FirstW(snap, &pe); more && second.size() < 1000000;
         more = Process32NextW(snap, &pe))
        second.push_back(pe.th32ProcessID);
    CloseHandle(snap);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_GE(second.size(), 4u);
    EXPECT_EQ(second[0], first[0]);
    EXPECT_EQ(second[1], first[1]);
    std::sort(second.begin(), second.end());
    EXPECT_EQ(std::adjacent_find(second.begin(), second.end()), second.end());
}

} // namespace

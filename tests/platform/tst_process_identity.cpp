// Process snapshots, process handles and the monitor's name and path lookup,
// against the test's own process and children started from copies of a small
// program under names of the test's choosing.
#include "child_process.h"
#include "identity_testing.h"
#include "kernel_thread.h"
#include "processidentity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <langinfo.h>
#include <string>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef SLEEPER_PROGRAM
#error "SLEEPER_PROGRAM names the program the children are copied from"
#endif

namespace {

std::string SelfExe() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
    return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
}

std::string BaseName(const std::string& p) {
    return p.substr(p.rfind('/') + 1);
}

std::string Lookup(DWORD pid, int full) {
    const char* r = GetProcessPathByPid(pid, full);
    return r != nullptr ? std::string(r) : std::string("<null>");
}

bool Utf8Locale() {
    return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
}

TEST(ProcessLookup, PidZeroIsEmptyInBothModesWithoutSnapshot) {
    const std::uint64_t before = platform::testing::ProcessSnapshotCount();
    for (int mode : {0, 1}) {
        const char* r = GetProcessPathByPid(0, mode);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r, "");
        EXPECT_NE(r, g_szProcessPath) << "the empty text is a constant, not the buffer";
    }
    EXPECT_EQ(platform::testing::ProcessSnapshotCount(), before);
}

TEST(ProcessLookup, OwnProcessNameAndPath) {
    const std::string exe = SelfExe();
    ASSERT_FALSE(exe.empty());
    const std::uint64_t before = platform::testing::ProcessSnapshotCount();
    const char* name = GetProcessPathByPid(DWORD(getpid()), 0);
    ASSERT_EQ(name, g_szProcessPath);
    EXPECT_EQ(std::string(name), BaseName(exe));
    EXPECT_EQ(Lookup(DWORD(getpid()), 1), exe);
    EXPECT_EQ(platform::testing::ProcessSnapshotCount(), before + 2) << "one snapshot per lookup";
}

TEST(ProcessLookup, ResultIsValidOnlyUntilTheNextCall) {
    const char* first = GetProcessPathByPid(DWORD(getpid()), 1);
    ASSERT_EQ(first, g_szProcessPath);
    ASSERT_NE(first[0], '\0');
    GetProcessPathByPid(0, 0);
    // The buffer was cleared by the newer call, every byte of it.
    for (std::size_t i = 0; i < sizeof(g_szProcessPath); ++i) {
        ASSERT_EQ(g_szProcessPath[i], '\0') << "byte " << i;
    }
}

class ChildNames : public ::testing::TestWithParam<const char*> {};

TEST_P(ChildNames, NameAndPathWhileRunningEmptyOnceReaped) {
    const std::string name = GetParam();
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return (unsigned char)c < 0x80; });
    if (!Utf8Locale() && !ascii) {
        GTEST_SKIP() << "needs a UTF-8 locale";
    }
    testchild::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string program = dir.path() + "/" + name;
    ASSERT_TRUE(testchild::CopyProgram(SLEEPER_PROGRAM, program));
    testchild::Child child;
    ASSERT_TRUE(child.Start(program));
    const DWORD pid = DWORD(child.pid());
    EXPECT_EQ(Lookup(pid, 0), name);
    EXPECT_EQ(Lookup(pid, 1), program);
    child.Stop();
    EXPECT_EQ(Lookup(pid, 0), "");
    EXPECT_EQ(Lookup(pid, 1), "");
}

INSTANTIATE_TEST_SUITE_P(Names, ChildNames,
                         ::testing::Values("tarvex-probe", "probe with blanks.bin",
                                           "a-program-name-longer-than-the-fifteen-bytes-of-comm",
                                           "探针-prüfung-Ω"));

TEST(ProcessLookup, ArgumentZeroDoesNotChangeTheName) {
    testchild::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string program = dir.path() + "/real-name";
    ASSERT_TRUE(testchild::CopyProgram(SLEEPER_PROGRAM, program));
    testchild::Child child;
    ASSERT_TRUE(child.Start(program, "/usr/bin/something-else"));
    EXPECT_EQ(Lookup(DWORD(child.pid()), 0), "real-name");
}

TEST(ProcessLookup, RemovedExecutableKeepsItsPathWithoutTheKernelsMark) {
    testchild::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string program = dir.path() + "/short-lived";
    ASSERT_TRUE(testchild::CopyProgram(SLEEPER_PROGRAM, program));
    testchild::Child child;
    ASSERT_TRUE(child.Start(program));
    ASSERT_EQ(unlink(program.c_str()), 0);
    EXPECT_EQ(Lookup(DWORD(child.pid()), 1), program);
    EXPECT_EQ(Lookup(DWORD(child.pid()), 0), "short-lived");
}

// A path lookup answers from the process handle the last lookup of that ID
// kept; these check that it still gives what a full lookup gives now.
TEST(RememberedPath, RepeatedLookupTakesNoSnapshotAndFollowsRemoval) {
    testchild::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string program = dir.path() + "/remembered";
    ASSERT_TRUE(testchild::CopyProgram(SLEEPER_PROGRAM, program));
    testchild::Child child;
    ASSERT_TRUE(child.Start(program));
    const DWORD pid = DWORD(child.pid());
    ASSERT_EQ(Lookup(pid, 1), program);
    const std::uint64_t before = platform::testing::ProcessSnapshotCount();
    EXPECT_EQ(Lookup(pid, 1), program);
    EXPECT_EQ(platform::testing::ProcessSnapshotCount(), before) << "answered from the kept handle";
    // The kernel now marks the link as removed; the path shown stays the same.
    ASSERT_EQ(unlink(program.c_str()), 0);
    EXPECT_EQ(Lookup(pid, 1), program);
    child.Stop();
    EXPECT_EQ(Lookup(pid, 1), "");
}

// The kept handle answers from the file the link named last time while it is
// the same file; renaming the file changes it (its change time), and the
// lookup then names the new path.
TEST(RememberedPath, RenamedProgramIsNamedByItsNewPath) {
    testchild::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string program = dir.path() + "/before-rename";
    const std::string renamed = dir.path() + "/after-rename";
    ASSERT_TRUE(testchild::CopyProgram(SLEEPER_PROGRAM, program));
    testchild::Child child;
    ASSERT_TRUE(child.Start(program));
    const DWORD pid = DWORD(child.pid());
    ASSERT_EQ(Lookup(pid, 1), program);
    ASSERT_EQ(Lookup(pid, 1), program);
    ASSERT_EQ(rename(program.c_str(), renamed.c_str()), 0);
    EXPECT_EQ(Lookup(pid, 1), renamed);
}

// A process that starts another program in its place keeps its ID and start
// time; the path lookup names the new program at once.
TEST(RememberedPath, ExecIsSeenAtTheNextLookup) {
    testchild::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string program = dir.path() + "/after-exec";
    ASSERT_TRUE(testchild::CopyProgram(SLEEPER_PROGRAM, program));
    int go[2], ready[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char c = 0;
        if (read(go[0], &c, 1) == 1) {
            dup2(ready[1], STDOUT_FILENO);
            dup2(go[0], STDIN_FILENO); // the sleeper ends when this closes
            char* args[] = {const_cast<char*>(program.c_str()), nullptr};
            execv(program.c_str(), args);
        }
        _exit(127);
    }
    close(go[0]);
    close(ready[1]);
    EXPECT_EQ(Lookup(DWORD(pid), 1), SelfExe());
    ASSERT_EQ(write(go[1], "x", 1), 1);
    char line[6] = {0};
    std::size_t got = 0;
    for (int i = 0; i < 100 && got < sizeof line; ++i) {
        const ssize_t n = read(ready[0], line + got, sizeof line - got);
        if (n <= 0)
            break;
        got += std::size_t(n);
    }
    EXPECT_EQ(got, sizeof line) << "the new program did not start";
    EXPECT_EQ(Lookup(DWORD(pid), 1), program);
    EXPECT_EQ(Lookup(DWORD(pid), 0), "after-exec");
    close(go[1]);
    close(ready[0]);
    int status = 0;
    waitpid(pid, &status, 0);
}

// An ID that a new process got after the first one ended resolves to the new
// one. The kernel hands out the ID after the one written to ns_last_pid, so
// root can ask for the old ID again; other programs starting meanwhile may
// take it first, hence a few tries.
TEST(RememberedPath, ReusedIdResolvesToTheNewProcess) {
    const char kLastPid[] = "/proc/sys/kernel/ns_last_pid";
    if (geteuid() != 0 || access(kLastPid, W_OK) != 0) {
        GTEST_SKIP() << "needs root to choose a child's process ID";
    }
    testchild::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string first = dir.path() + "/first-holder";
    const std::string second = dir.path() + "/second-holder";
    ASSERT_TRUE(testchild::CopyProgram(SLEEPER_PROGRAM, first));
    ASSERT_TRUE(testchild::CopyProgram(SLEEPER_PROGRAM, second));
    for (int attempt = 0; attempt < 20; ++attempt) {
        testchild::Child old;
        ASSERT_TRUE(old.Start(first));
        const pid_t pid = old.pid();
        ASSERT_EQ(Lookup(DWORD(pid), 1), first);
        old.Stop();
        FILE* f = std::fopen(kLastPid, "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "%d", int(pid) - 1);
        std::fclose(f);
        testchild::Child reused;
        ASSERT_TRUE(reused.Start(second));
        if (reused.pid() != pid)
            continue;
        EXPECT_EQ(Lookup(DWORD(pid), 1), second);
        EXPECT_EQ(Lookup(DWORD(pid), 0), "second-holder");
        return;
    }
    GTEST_SKIP() << "other processes took the freed ID every time";
}

TEST(ProcessLookup, NameOutsideTheCodePageComesBackLossy) {
    if (!Utf8Locale()) {
        GTEST_SKIP() << "the name is written in UTF-8";
    }
    testchild::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string program = dir.path() + "/探针-prüfung";
    ASSERT_TRUE(testchild::CopyProgram(SLEEPER_PROGRAM, program));
    testchild::Child child;
    ASSERT_TRUE(child.Start(program));
    // This thread alone switches to the plain C locale (ASCII).
    locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    ASSERT_NE(c, static_cast<locale_t>(0));
    const locale_t old = uselocale(c);
    const std::string name = Lookup(DWORD(child.pid()), 0);
    const std::string path = Lookup(DWORD(child.pid()), 1);
    uselocale(old);
    freelocale(c);
    EXPECT_EQ(name, "?\?-pr?fung");
    EXPECT_EQ(path, dir.path() + "/?\?-pr?fung");
}

TEST(Toolhelp, WalkListsEveryProcessOnceAndChecksTheRecordSize) {
    // A lookup first: the process it found is listed first next time.
    ASSERT_NE(Lookup(DWORD(getpid()), 0), "");
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snap, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W pe;
    std::memset(&pe, 0, sizeof(pe));
    pe.dwSize = 556; // the Windows size is not this record's size
    EXPECT_FALSE(Process32FirstW(snap, &pe));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    pe.dwSize = sizeof(pe);
    std::vector<DWORD> pids;
    bool sawSelf = false;
    std::wstring kthreadName;
    for (BOOL more = Process32FirstW(snap, &pe); more && pids.size() < 1000000;
         more = Process32NextW(snap, &pe)) {
        EXPECT_EQ(pe.dwSize, sizeof(pe));
        if (pids.empty()) {
            EXPECT_EQ(pe.th32ProcessID, DWORD(getpid()));
        }
        pids.push_back(pe.th32ProcessID);
        sawSelf = sawSelf || pe.th32ProcessID == DWORD(getpid());
        if (pe.th32ProcessID == 2) {
            kthreadName = pe.szExeFile;
        }
    }
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(sawSelf);
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(std::adjacent_find(pids.begin(), pids.end()), pids.end());
    // A kernel thread has no executable and still gets its name.
    char comm[64] = {0};
    FILE* f = std::fopen("/proc/2/comm", "r");
    if (f != nullptr && std::fgets(comm, sizeof(comm), f) != nullptr) {
        comm[std::strcspn(comm, "\n")] = 0;
        std::wstring expected(comm, comm + std::strlen(comm));
        EXPECT_EQ(kthreadName, expected);
    }
    if (f != nullptr) {
        std::fclose(f);
    }
    EXPECT_TRUE(CloseHandle(snap));
    EXPECT_FALSE(Process32NextW(nullptr, &pe));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

// ERROR_INVALID_PARAMETER says the process does not exist, and nothing else
// does: the ageing pass removes a row for that code alone.
TEST(OpenProcessTest, OpensExactlyTheProcessesThatExist) {
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, TRUE, 0), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    for (const DWORD beyond : {DWORD(0x7FFFFFFF), DWORD(0xFFFFFFFF)}) {
        EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, TRUE, beyond), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << beyond;
    }

    HANDLE self = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, TRUE, DWORD(getpid()));
    ASSERT_NE(self, nullptr);
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameExA(self, nullptr, path, MAX_PATH);
    EXPECT_EQ(std::string(path, n), SelfExe());
    // Cut to the buffer, terminated.
    char small[5];
    std::memset(small, 'x', sizeof(small));
    EXPECT_EQ(GetModuleFileNameExA(self, nullptr, small, sizeof(small)), 4u);
    EXPECT_EQ(std::string(small), SelfExe().substr(0, 4));
    EXPECT_TRUE(CloseHandle(self));

    // A thread of a process is not a process.
    std::thread waiter([&] {
        pid_t own = pid_t(syscall(SYS_gettid));
        EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, TRUE, DWORD(own)), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    });
    waiter.join();

    // A kernel thread exists, and not even root may open it.
    if (const std::uint32_t kthread = testsupport::FindKernelThread(); kthread != 0) {
        EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, TRUE, kthread), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED)) << "kernel thread " << kthread;
    }

    testchild::Child child;
    ASSERT_TRUE(child.Start(SLEEPER_PROGRAM));
    const DWORD pid = DWORD(child.pid());
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, TRUE, pid);
    ASSERT_NE(h, nullptr);
    child.Stop();
    // The handle outlived its process: no path, even if the ID is reused.
    EXPECT_EQ(GetModuleFileNameExA(h, nullptr, path, MAX_PATH), 0u);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, TRUE, pid), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

// What a child wrote to the pipe until it closed its end (at most 5 MB).
std::string ReadToEnd(int fd) {
    std::string out;
    char buf[512];
    for (int i = 0; i < 10000; ++i) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        out.append(buf, std::size_t(n));
    }
    close(fd);
    return out;
}

// Runs f in a forked child and returns what it wrote to the pipe.
template <class F> std::string InChild(F&& f) {
    int fds[2];
    if (pipe(fds) != 0) {
        return "<pipe>";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string out = f();
        if (write(fds[1], out.data(), out.size()) < 0) {
            _exit(2);
        }
        _exit(0);
    }
    close(fds[1]);
    const std::string out = ReadToEnd(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

TEST(ProcessLookup, UnprivilegedCallerStillGetsNamesButNoPaths) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to drop to another user";
    }
    // A root-owned child under a long name, which only its arguments tell in
    // full to another user.
    testchild::TempDir dir;
    ASSERT_TRUE(dir.ok());
    chmod(dir.path().c_str(), 0755);
    const std::string longName = "root-owned-program-with-a-long-name";
    const std::string program = dir.path() + "/" + longName;
    ASSERT_TRUE(testchild::CopyProgram(SLEEPER_PROGRAM, program));
    testchild::Child child;
    ASSERT_TRUE(child.Start(program));
    const DWORD childPid = DWORD(child.pid());

    const std::string out = InChild([childPid] {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            return std::string("<setuid>");
        }
        std::string r;
        r += "path1=" + Lookup(1, 1) + "\n";
        r += "name1=" + Lookup(1, 0) + "\n";
        HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, TRUE, 1);
        r += "open1=" + std::string(h == nullptr ? "null" : "handle") + " " + std::to_string(GetLastError()) +
             "\n";
        r += "childpath=" + Lookup(childPid, 1) + "\n";
        r += "childname=" + Lookup(childPid, 0) + "\n";
        // Another user's process exists and may not be read; one's own may.
        for (const auto& [tag, pid] : {std::pair<const char*, DWORD>{"openchild", childPid},
                                       std::pair<const char*, DWORD>{"openself", DWORD(getpid())}}) {
            HANDLE hp = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, TRUE, pid);
            r += std::string(tag) + "=" + (hp == nullptr ? "null" : "handle") + " " +
                 std::to_string(GetLastError()) + "\n";
            if (hp != nullptr) {
                CloseHandle(hp);
            }
        }
        return r;
    });
    ASSERT_NE(out, "<setuid>");
    EXPECT_NE(out.find("path1=\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("name1=\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("name1=<null>"), std::string::npos) << out;
    EXPECT_NE(out.find("open1=null 5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("childpath=\n"), std::string::npos) << out;
    EXPECT_NE(out.find("childname=" + longName + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("openchild=null 5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("openself=handle 0\n"), std::string::npos) << out;
}

TEST(ProcessLookup, SnapshotFailurePrintsItsMessageAndGivesNull) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to hide /proc in a mount namespace";
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        // /proc hidden under an empty folder, in this child's view only.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) {
            _exit(3);
        }
        const bool bothNull = GetProcessPathByPid(1, 1) == nullptr && GetProcessPathByPid(1, 0) == nullptr;
        const bool zeroStillEmpty = GetProcessPathByPid(0, 1) != nullptr;
        std::fflush(stdout);
        _exit(bothNull && zeroStillEmpty ? 0 : 4);
    }
    close(fds[1]);
    const std::string out = ReadToEnd(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) {
        GTEST_SKIP() << "no mount namespace here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(out, "进程快照失败!进程快照失败!");
}

} // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// Ending processes through the Linux layer: OpenProcess with the right to
// terminate, TerminateProcess and WaitForSingleObject on children the test
// starts, also as another user when the test runs as root.
#include "child_process.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

#ifndef SLEEPER_PROGRAM
#error "SLEEPER_PROGRAM names the program the children are started from"
#endif

namespace {

const DWORD kEndRights = PROCESS_TERMINATE | SYNCHRONIZE;

// Generous: the grace before the kill is a few seconds.
const int kEndTimeoutMs = 30000;

bool Nobody(uid_t* uid, gid_t* gid) {
    const passwd* pw = geteuid() == 0 ? getpwnam("nobody") : nullptr;
    if (pw == nullptr || pw->pw_uid == 0) {
        return false;
    }
    *uid = pw->pw_uid;
    *gid = pw->pw_gid;
    return true;
}

bool BecomeUser(uid_t uid, gid_t gid) {
    return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
}

// Runs f in a forked child as the given user; f's result is the exit code.
template <class F> int AsUser(uid_t uid, gid_t gid, F&& f) {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(BecomeUser(uid, gid) ? f() : 100);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// "null <error>" or "handle", closing any handle.
std::string Open(DWORD rights, DWORD pid) {
    SetLastError(0);
    HANDLE h = OpenProcess(rights, FALSE, pid);
    if (h == nullptr) {
        return "null " + std::to_string(GetLastError());
    }
    CloseHandle(h);
    return "handle";
}

TEST(TerminateProcessTest, SigtermEndsAProcessThatHandlesIt) {
    testchild::Child child;
    ASSERT_TRUE(child.Start(SLEEPER_PROGRAM));
    HANDLE h = OpenProcess(kEndRights, FALSE, DWORD(child.pid()));
    ASSERT_NE(h, nullptr) << GetLastError();
    EXPECT_EQ(WaitForSingleObject(h, 0), DWORD(WAIT_TIMEOUT));
    EXPECT_TRUE(TerminateProcess(h, 1));
    EXPECT_EQ(WaitForSingleObject(h, kEndTimeoutMs), DWORD(WAIT_OBJECT_0));
    int status = 0;
    ASSERT_TRUE(child.Reap(&status, kEndTimeoutMs));
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_TRUE(CloseHandle(h));
}

// The grace runs beside the caller: TerminateProcess is back while the
// process that ignores SIGTERM still runs, and the kill comes later.
TEST(TerminateProcessTest, AProcessThatIgnoresSigtermIsKilledAfterTheGrace) {
    testchild::Child child;
    ASSERT_TRUE(child.Start(SLEEPER_PROGRAM, std::string(), true));
    HANDLE h = OpenProcess(kEndRights, FALSE, DWORD(child.pid()));
    ASSERT_NE(h, nullptr) << GetLastError();
    EXPECT_TRUE(TerminateProcess(h, 1));
    EXPECT_TRUE(child.Running()) << "TerminateProcess waited for the end";
    EXPECT_EQ(WaitForSingleObject(h, 0), DWORD(WAIT_TIMEOUT));
    // The handle may go; the kill does not need it.
    EXPECT_TRUE(CloseHandle(h));
    int status = 0;
    ASSERT_TRUE(child.Reap(&status, kEndTimeoutMs));
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// A handle stays with its process: once that has ended and its ID is free,
// the handle signals nobody, whoever may get the ID next.
TEST(TerminateProcessTest, HandleOfAnEndedProcessSignalsNobody) {
    testchild::Child child;
    ASSERT_TRUE(child.Start(SLEEPER_PROGRAM));
    const DWORD pid = DWORD(child.pid());
    HANDLE h = OpenProcess(kEndRights, FALSE, pid);
    ASSERT_NE(h, nullptr);
    child.Stop();
    EXPECT_EQ(WaitForSingleObject(h, 0), DWORD(WAIT_OBJECT_0));
    SetLastError(0);
    EXPECT_FALSE(TerminateProcess(h, 1));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(Open(kEndRights, pid), "null 87");
}

TEST(TerminateProcessTest, EachCallNeedsItsRight) {
    testchild::Child child;
    ASSERT_TRUE(child.Start(SLEEPER_PROGRAM));
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, DWORD(child.pid()));
    ASSERT_NE(h, nullptr);
    SetLastError(0);
    EXPECT_FALSE(TerminateProcess(h, 1));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(child.Running());
    CloseHandle(h);

    h = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(child.pid()));
    ASSERT_NE(h, nullptr);
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(h, 0), DWORD(WAIT_FAILED));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    CloseHandle(h);

    // Only processes can be waited for or ended here.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    EXPECT_EQ(WaitForSingleObject(snapshot, 0), DWORD(WAIT_FAILED));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(TerminateProcess(snapshot, 1));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    CloseHandle(snapshot);
    EXPECT_FALSE(TerminateProcess(nullptr, 1));

    EXPECT_EQ(Open(kEndRights, 0), "null 87");
    EXPECT_EQ(GetCurrentProcessId(), DWORD(getpid()));
}

// The right to terminate is the kernel's right to signal: another user's
// process may not be signalled, one's own may, even where it may not be read
// (a process that changed its user is not dumpable, so its links are closed).
TEST(TerminateProcessTest, RightToSignalIsNotTheRightToRead) {
    uid_t uid;
    gid_t gid;
    if (!Nobody(&uid, &gid)) {
        GTEST_SKIP() << "needs root and the user nobody";
    }
    testchild::Child rootChild;
    ASSERT_TRUE(rootChild.Start(SLEEPER_PROGRAM));
    const DWORD rootPid = DWORD(rootChild.pid());

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t own = fork();
    if (own == 0) {
        close(ready[0]);
        if (!BecomeUser(uid, gid) || prctl(PR_SET_DUMPABLE, 0) != 0 || write(ready[1], "r", 1) != 1) {
            _exit(3);
        }
        pause(); // until the probe below ends it
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    const DWORD ownPid = DWORD(own);

    const int result = AsUser(uid, gid, [&] {
        int bad = 0;
        bad |= Open(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, ownPid) != "null 5" ? 1 : 0;
        bad |= Open(PROCESS_TERMINATE, rootPid) != "null 5" ? 2 : 0;
        bad |= Open(SYNCHRONIZE, rootPid) != "handle" ? 4 : 0;
        HANDLE h = OpenProcess(kEndRights, FALSE, ownPid);
        bad |= h == nullptr || !TerminateProcess(h, 1) ? 8 : 0;
        bad |= h == nullptr || WaitForSingleObject(h, kEndTimeoutMs) != WAIT_OBJECT_0 ? 16 : 0;
        if (h != nullptr) {
            CloseHandle(h);
        }
        return bad;
    });
    EXPECT_EQ(result, 0) << "1: read allowed, 2: root's process signalled, 4: no wait handle, 8: own process "
                            "not ended, 16: its end not seen";
    int status = 0;
    ASSERT_EQ(waitpid(own, &status, 0), own);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_TRUE(rootChild.Running());
}

} // namespace

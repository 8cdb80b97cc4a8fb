// The named mutex of the Linux layer: real lock files in the machine-wide
// folder, real child processes (also of another user when we are root).
// Every name here is private to this test process, so a running instance of
// the program is never disturbed.
#include "linux/system/mutex.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::wstring widen(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

std::string lockPath(const std::wstring& name) {
    return std::string(platform::MutexDirectory()) + "/" + platform::MutexFileName(name.c_str());
}

// A name no other test process uses; its lock file is removed afterwards.
class MutexTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string tag = std::string(info->name());
        for (char& c : tag)
            if (c == '/')
                c = '_';
        m_name = widen("Global\\tarvex-test-" + std::to_string(getpid()) + "-" + tag);
        m_path = lockPath(m_name);
        unlink(m_path.c_str());
    }
    void TearDown() override {
        for (pid_t pid : m_children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        unlink(m_path.c_str());
    }

    // Starts a child that takes the mutex (as user `uid` when given) and keeps
    // it until killed or 30 s have passed. Returns the child's PID once it
    // holds the mutex, with the error code it saw in *error.
    pid_t startHolder(DWORD* error, uid_t uid = uid_t(-1), gid_t gid = gid_t(-1)) {
        int ready[2];
        if (pipe(ready) != 0)
            return -1;
        const pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            if (uid != uid_t(-1) && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
                _exit(3);
            HANDLE h = CreateMutexW(nullptr, TRUE, m_name.c_str());
            const DWORD err = h != nullptr ? GetLastError() : 0xffffffffu;
            if (write(ready[1], &err, sizeof err) != sizeof err)
                _exit(4);
            sleep(30);
            _exit(0);
        }
        close(ready[1]);
        if (pid < 0) {
            close(ready[0]);
            return -1;
        }
        m_children.push_back(pid);
        pollfd pfd{ready[0], POLLIN, 0};
        DWORD err = 0xfffffffeu;
        if (poll(&pfd, 1, 10000) == 1 && read(ready[0], &err, sizeof err) == sizeof err)
            *error = err;
        close(ready[0]);
        return pid;
    }

    // Runs CreateMutexW in a child (as `uid` when given); its exit code says
    // what it got: 0 no handle, 1 a new mutex, 2 an existing one, 9 other.
    int probeInChild(uid_t uid = uid_t(-1), gid_t gid = gid_t(-1)) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (uid != uid_t(-1) && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
                _exit(8);
            HANDLE h = CreateMutexW(nullptr, TRUE, m_name.c_str());
            if (h == nullptr)
                _exit(0);
            const DWORD err = GetLastError();
            _exit(err == ERROR_SUCCESS ? 1 : err == ERROR_ALREADY_EXISTS ? 2 : 9);
        }
        if (pid < 0)
            return -1;
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }

    void killChild(pid_t pid) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        m_children.erase(std::remove(m_children.begin(), m_children.end(), pid), m_children.end());
    }

    std::wstring m_name;
    std::string m_path;
    std::vector<pid_t> m_children;
};

bool unprivilegedUser(uid_t* uid, gid_t* gid) {
    if (geteuid() != 0)
        return false;
    const passwd* pw = getpwnam("nobody");
    if (pw == nullptr || pw->pw_uid == 0)
        return false;
    *uid = pw->pw_uid;
    *gid = pw->pw_gid;
    return true;
}

TEST_F(MutexTest, SecondCreateInTheSameProcessSeesTheFirst) {
    HANDLE first = CreateMutexW(nullptr, TRUE, m_name.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));

    SetLastError(12345);
    HANDLE second = CreateMutexW(nullptr, TRUE, m_name.c_str());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_NE(second, first);

    // Closing the later handle leaves the mutex with its first holder.
    EXPECT_TRUE(CloseHandle(second));
    HANDLE third = CreateMutexW(nullptr, TRUE, m_name.c_str());
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_TRUE(CloseHandle(third));

    EXPECT_TRUE(CloseHandle(first));
    HANDLE fresh = CreateMutexW(nullptr, TRUE, m_name.c_str());
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(CloseHandle(fresh));
}

TEST_F(MutexTest, LockFileIsPrivateToItsOwnerInASharedStickyFolder) {
    HANDLE h = CreateMutexW(nullptr, TRUE, m_name.c_str());
    ASSERT_NE(h, nullptr);

    struct stat dir;
    ASSERT_EQ(lstat(platform::MutexDirectory(), &dir), 0);
    EXPECT_TRUE(S_ISDIR(dir.st_mode));
    EXPECT_EQ(dir.st_mode & 07777, mode_t(01777));

    struct stat file;
    ASSERT_EQ(lstat(m_path.c_str(), &file), 0);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_mode & 0777, mode_t(0600));
    EXPECT_EQ(file.st_uid, geteuid());
    CloseHandle(h);
}

TEST_F(MutexTest, HeldByAnotherProcessUntilItIsKilled) {
    DWORD childError = 0xdeadu;
    const pid_t holder = startHolder(&childError);
    ASSERT_GT(holder, 0);
    ASSERT_EQ(childError, DWORD(ERROR_SUCCESS));

    HANDLE h = CreateMutexW(nullptr, TRUE, m_name.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    CloseHandle(h);

    // SIGKILL gives the holder no chance to clean up; the kernel frees the lock.
    killChild(holder);
    h = CreateMutexW(nullptr, TRUE, m_name.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));

    // And now the other way round: the child sees ours.
    EXPECT_EQ(probeInChild(), 2);
    CloseHandle(h);
    EXPECT_EQ(probeInChild(), 1);
}

TEST_F(MutexTest, UnnamedMutexesAreIndependent) {
    HANDLE a = CreateMutexW(nullptr, TRUE, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    HANDLE b = CreateMutexW(nullptr, TRUE, L"");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(CloseHandle(a));
    EXPECT_TRUE(CloseHandle(b));
}

// What is planted at the lock path before the mutex is created.
enum class Plant { LinkToFile, LinkToMissingFile, LinkToFolder, Fifo, Folder };

class MutexPlantTest : public MutexTest, public ::testing::WithParamInterface<Plant> {
protected:
    void SetUp() override {
        MutexTest::SetUp();
        char tmpl[] = "/tmp/tarvex-mutex-target.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_targetDir = tmpl;
        m_target = m_targetDir + "/victim";
    }
    void TearDown() override {
        rmdir(m_path.c_str());
        unlink(m_target.c_str());
        rmdir(m_targetDir.c_str());
        MutexTest::TearDown();
    }
    std::string m_targetDir;
    std::string m_target;
};

TEST_P(MutexPlantTest, IsNeitherFollowedNorUsed) {
    const std::string content = "must stay as it is\n";
    switch (GetParam()) {
    case Plant::LinkToFile: {
        std::ofstream(m_target) << content;
        chmod(m_target.c_str(), 0644);
        ASSERT_EQ(symlink(m_target.c_str(), m_path.c_str()), 0);
        break;
    }
    case Plant::LinkToMissingFile:
        ASSERT_EQ(symlink(m_target.c_str(), m_path.c_str()), 0);
        break;
    case Plant::LinkToFolder:
        ASSERT_EQ(symlink(m_targetDir.c_str(), m_path.c_str()), 0);
        break;
    case Plant::Fifo:
        ASSERT_EQ(mkfifo(m_path.c_str(), 0666), 0);
        break;
    case Plant::Folder:
        ASSERT_EQ(mkdir(m_path.c_str(), 0755), 0);
        break;
    }

    // A FIFO would block an open without O_NONBLOCK: run the call on a
    // thread so a regression fails here instead of hanging the suite.
    HANDLE h = reinterpret_cast<HANDLE>(1);
    DWORD err = 0;
    std::atomic<bool> done{false};
    std::thread t([&] {
        h = CreateMutexW(nullptr, TRUE, m_name.c_str());
        err = GetLastError();
        done = true;
    });
    for (int i = 0; i < 100 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!done) {
        // Unblock the open so the thread can be joined.
        int fd = open(m_path.c_str(), O_RDWR | O_NONBLOCK);
        t.join();
        close(fd);
        FAIL() << "CreateMutexW blocked on the planted object";
    }
    t.join();

    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(err, DWORD(ERROR_ACCESS_DENIED));

    struct stat st;
    switch (GetParam()) {
    case Plant::LinkToFile: {
        std::ifstream in(m_target);
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(line, content);
        ASSERT_EQ(stat(m_target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, mode_t(0644));
        break;
    }
    case Plant::LinkToMissingFile:
        EXPECT_NE(lstat(m_target.c_str(), &st), 0) << "the link target was created";
        break;
    case Plant::LinkToFolder:
        EXPECT_NE(lstat(m_target.c_str(), &st), 0);
        break;
    case Plant::Fifo:
        ASSERT_EQ(lstat(m_path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        break;
    case Plant::Folder:
        ASSERT_EQ(lstat(m_path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        break;
    }
    if (GetParam() != Plant::Folder)
        unlink(m_path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Planted, MutexPlantTest,
                         ::testing::Values(Plant::LinkToFile, Plant::LinkToMissingFile, Plant::LinkToFolder,
                                           Plant::Fifo, Plant::Folder),
                         [](const ::testing::TestParamInfo<Plant>& p) {
                             switch (p.param) {
                             case Plant::LinkToFile:
                                 return "LinkToFile";
                             case Plant::LinkToMissingFile:
                                 return "LinkToMissingFile";
                             case Plant::LinkToFolder:
                                 return "LinkToFolder";
                             case Plant::Fifo:
                                 return "Fifo";
                             case Plant::Folder:
                                 return "Folder";
                             }
                             return "Unknown";
                         });

struct NameCase {
    const wchar_t* name;
    std::string file; // "{uid}" stands for the caller's user ID
};

class MutexNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(MutexNameTest, MapsToOneFileInsideTheFolder) {
    std::string expected = GetParam().file;
    const auto at = expected.find("{uid}");
    if (at != std::string::npos)
        expected.replace(at, 5, std::to_string(geteuid()));
    const std::string file = platform::MutexFileName(GetParam().name);
    EXPECT_EQ(file, expected);
    EXPECT_EQ(file.find('/'), std::string::npos);
    EXPECT_NE(file, ".");
    EXPECT_NE(file, "..");
}

INSTANTIATE_TEST_SUITE_P(
    Names, MutexNameTest,
    ::testing::Values(NameCase{L"Global\\kelvor", "kelvor"}, NameCase{L"Global\\a/b", "a%2Fb"},
                      NameCase{L"Global\\..", "%2E."},
                      NameCase{L"Global\\../../etc/x", "%2E.%2F..%2Fetc%2Fx"},
                      NameCase{L"Global\\.hidden", "%2Ehidden"}, NameCase{L"Global\\a b\\c", "a%20b%5Cc"},
                      NameCase{L"Global\\\u540d", "%E5%90%8D"}, NameCase{L"Local\\x", "u{uid}-x"},
                      NameCase{L"x", "u{uid}-x"}, NameCase{L"global\\x", "u{uid}-global%5Cx"},
                      NameCase{L"Global\\", ""}, NameCase{L"", ""}, NameCase{nullptr, ""}));

TEST_F(MutexTest, UnusableNamesGiveNoHandle) {
    const std::wstring tooLong = L"Global\\" + std::wstring(300, L'a');
    SetLastError(0);
    EXPECT_EQ(CreateMutexW(nullptr, TRUE, tooLong.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_EQ(CreateMutexW(nullptr, TRUE, L"Global\\"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(MutexTest, AnotherUsersInstanceGivesNoHandle) {
    uid_t uid;
    gid_t gid;
    if (!unprivilegedUser(&uid, &gid))
        GTEST_SKIP() << "needs root and the user nobody";

    // Ours held: the other user cannot even open the file.
    HANDLE h = CreateMutexW(nullptr, TRUE, m_name.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(probeInChild(uid, gid), 0);
    CloseHandle(h);
    unlink(m_path.c_str());

    // Theirs held: we get no handle and go on as a first instance would.
    DWORD childError = 0xdeadu;
    const pid_t holder = startHolder(&childError, uid, gid);
    ASSERT_GT(holder, 0);
    ASSERT_EQ(childError, DWORD(ERROR_SUCCESS));
    struct stat st;
    ASSERT_EQ(lstat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    SetLastError(0);
    EXPECT_EQ(CreateMutexW(nullptr, TRUE, m_name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));

    // Theirs left behind after a crash: it is replaced by ours.
    killChild(holder);
    h = CreateMutexW(nullptr, TRUE, m_name.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(lstat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(probeInChild(), 2);
    CloseHandle(h);
}

} // namespace

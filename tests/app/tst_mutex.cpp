// The named mutex of the Linux layer: real lock files in real per-user
// folders, real child processes (also of another user when we are root).
// Every folder lives under a sticky folder of this test's own, in place of
// /tmp, so planting things there never touches a running instance's lock.
#include "linux/system/mutex.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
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

std::string lockPath(const std::wstring& name, int candidate = 0) {
    return platform::MutexFolder(geteuid(), candidate) + "/" + platform::MutexFileName(name.c_str());
}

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

// A name of this test alone, and the mutex folders under a sticky folder of
// the test's own that goes with everything planted in it.
class MutexTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string tag = std::string(info->name());
        for (char& c : tag)
            if (c == '/')
                c = '_';
        m_name = widen("Global\\tarvex-test-" + std::to_string(getpid()) + "-" + tag);
        char root[] = "/tmp/tarvex-mutex-root.XXXXXX";
        ASSERT_NE(mkdtemp(root), nullptr);
        m_root = root;
        // Like /tmp: every user may make a folder here, none may take another's.
        ASSERT_EQ(chmod(m_root.c_str(), 01777), 0);
        platform::testing::SetMutexRoot(m_root);
        m_path = lockPath(m_name);
    }
    void TearDown() override {
        for (pid_t pid : m_children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        platform::testing::SetMutexRoot("");
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

    // A forked child shares our open lock files, and with them our locks:
    // it lets go of all but keep, so it holds only what it takes itself.
    static void closeInherited(int keep) {
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != keep)
                close(fd);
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
            closeInherited(ready[1]);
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
            closeInherited(-1);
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
    std::string m_root;
    std::string m_path;
    std::vector<pid_t> m_children;
};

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

TEST_F(MutexTest, LockFileLivesInAFolderPrivateToTheUser) {
    // A umask that would leave even the owner without rights to the folder.
    const mode_t oldMask = umask(0277);
    HANDLE h = CreateMutexW(nullptr, TRUE, m_name.c_str());
    umask(oldMask);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));

    struct stat dir;
    ASSERT_EQ(lstat(platform::MutexFolder(geteuid(), 0).c_str(), &dir), 0);
    EXPECT_TRUE(S_ISDIR(dir.st_mode));
    EXPECT_EQ(dir.st_mode & 07777, mode_t(0700));
    EXPECT_EQ(dir.st_uid, geteuid());

    struct stat file;
    ASSERT_EQ(lstat(m_path.c_str(), &file), 0);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_mode & 0777, mode_t(0600) & ~mode_t(0277));
    EXPECT_EQ(file.st_uid, geteuid());
    CloseHandle(h);

    // The file stays; the next start locks it again.
    h = CreateMutexW(nullptr, TRUE, m_name.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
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

// What is planted before the mutex is created: at the lock file's path in
// our folder, or at the place of the folder itself. Our own plants here; what
// another user's plants do is checked by the test after this one.
enum class Plant { LinkToFile, LinkToMissingFile, LinkToFolder, Fifo, Folder, FolderOpenToAll, FolderLink };

class MutexPlantTest : public MutexTest, public ::testing::WithParamInterface<Plant> {
protected:
    void SetUp() override {
        MutexTest::SetUp();
        m_targetDir = m_root + "/target";
        ASSERT_EQ(mkdir(m_targetDir.c_str(), 0700), 0);
        m_target = m_targetDir + "/victim";
    }
    std::string m_targetDir;
    std::string m_target;
};

TEST_P(MutexPlantTest, IsNeitherFollowedNorUsedAndTheNextFolderServes) {
    const std::string content = "must stay as it is\n";
    const std::string folder = platform::MutexFolder(geteuid(), 0);
    if (GetParam() <= Plant::Folder) {
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    }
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
    case Plant::FolderOpenToAll:
        // Anyone may have put files into it.
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
        break;
    case Plant::FolderLink:
        // A link to a private folder of ours, planted where our folder goes.
        ASSERT_EQ(symlink(m_targetDir.c_str(), folder.c_str()), 0);
        break;
    }

    // A FIFO would block an open without O_NONBLOCK: run the call on a
    // thread so a regression fails here instead of hanging the suite.
    HANDLE h = nullptr;
    DWORD err = 0;
    std::atomic<bool> done{false};
    std::thread t([&] {
        h = CreateMutexW(nullptr, TRUE, m_name.c_str());
        err = GetLastError();
        done = true;
    });
    for (int i = 0; i < 200 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!done) {
        // Unblock the open so the thread can be joined.
        int fd = open(m_path.c_str(), O_RDWR | O_NONBLOCK);
        t.join();
        close(fd);
        FAIL() << "CreateMutexW blocked on the planted object";
    }
    t.join();

    // The next folder holds the mutex, and every start finds it there.
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(err, DWORD(ERROR_SUCCESS));
    struct stat st;
    EXPECT_EQ(lstat(lockPath(m_name, 1).c_str(), &st), 0) << "the lock is not in the next folder";
    EXPECT_EQ(probeInChild(), 2);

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
    case Plant::LinkToFolder:
    case Plant::FolderLink:
        EXPECT_NE(lstat(m_target.c_str(), &st), 0) << "something was made through the link";
        EXPECT_NE(lstat((m_targetDir + "/" + platform::MutexFileName(m_name.c_str())).c_str(), &st), 0)
            << "the lock file was made through the link";
        break;
    case Plant::Fifo:
        ASSERT_EQ(lstat(m_path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        break;
    case Plant::Folder:
        ASSERT_EQ(lstat(m_path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        break;
    case Plant::FolderOpenToAll:
        EXPECT_NE(lstat(m_path.c_str(), &st), 0) << "the open folder was used";
        ASSERT_EQ(lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, mode_t(0777)) << "its mode was changed";
        break;
    }
    CloseHandle(h);
    EXPECT_EQ(probeInChild(), 1);
}

INSTANTIATE_TEST_SUITE_P(Planted, MutexPlantTest,
                         ::testing::Values(Plant::LinkToFile, Plant::LinkToMissingFile, Plant::LinkToFolder,
                                           Plant::Fifo, Plant::Folder, Plant::FolderOpenToAll,
                                           Plant::FolderLink),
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
                             case Plant::FolderOpenToAll:
                                 return "FolderOpenToAll";
                             case Plant::FolderLink:
                                 return "FolderLink";
                             }
                             return "Unknown";
                         });

TEST_F(MutexTest, EveryPlaceTakenGivesNoHandle) {
    for (int c = 0; c < platform::kMutexFolderCandidates; ++c)
        ASSERT_EQ(symlink("/", platform::MutexFolder(geteuid(), c).c_str()), 0);
    SetLastError(0);
    EXPECT_EQ(CreateMutexW(nullptr, TRUE, m_name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
}

// The planted place goes while an instance lives in the next folder: a new
// start takes the first folder again, and must still find that instance.
TEST_F(MutexTest, InstanceInALaterFolderIsFoundOnceThePlantedOneHasGone) {
    const std::string first = platform::MutexFolder(geteuid(), 0);
    ASSERT_EQ(symlink("/", first.c_str()), 0);
    DWORD childError = 0xdeadu;
    const pid_t holder = startHolder(&childError);
    ASSERT_GT(holder, 0);
    ASSERT_EQ(childError, DWORD(ERROR_SUCCESS));
    ASSERT_EQ(unlink(first.c_str()), 0);

    HANDLE h = CreateMutexW(nullptr, TRUE, m_name.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(probeInChild(), 2);
    // That handle owns nothing: with the instance gone, the mutex is free.
    killChild(holder);
    EXPECT_EQ(probeInChild(), 1);
    CloseHandle(h);
}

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

// The places of a user's mutexes, named by the user ID alone.
TEST(MutexFolder, IsNamedByTheUserIdAlone) {
    EXPECT_EQ(platform::MutexFolder(1000, 0), "/tmp/.tarvex-1000");
    EXPECT_EQ(platform::MutexFolder(1000, 1), "/tmp/.tarvex-1000-1");
    EXPECT_EQ(platform::MutexFolder(0, 3), "/tmp/.tarvex-0-3");
}

TEST_F(MutexTest, UnusableNamesGiveNoHandle) {
    const std::wstring tooLong = L"Global\\" + std::wstring(300, L'a');
    SetLastError(0);
    EXPECT_EQ(CreateMutexW(nullptr, TRUE, tooLong.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_EQ(CreateMutexW(nullptr, TRUE, L"Global\\"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

// As on Windows, where another user's mutex is not ours to open: the other
// user's instance never decides our start, nor ours theirs.
TEST_F(MutexTest, AnotherUsersInstanceNeverDecidesAStart) {
    uid_t uid;
    gid_t gid;
    if (!unprivilegedUser(&uid, &gid))
        GTEST_SKIP() << "needs root and the user nobody";

    HANDLE h = CreateMutexW(nullptr, TRUE, m_name.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(probeInChild(uid, gid), 1) << "our instance decided the other user's start";
    DWORD childError = 0xdeadu;
    const pid_t holder = startHolder(&childError, uid, gid);
    ASSERT_GT(holder, 0);
    ASSERT_EQ(childError, DWORD(ERROR_SUCCESS));
    EXPECT_EQ(probeInChild(uid, gid), 2);
    EXPECT_EQ(probeInChild(), 2) << "our own mutex";
    CloseHandle(h);
    EXPECT_EQ(probeInChild(), 1) << "their instance decided our start";
    killChild(holder);
}

// Another user (we, to them) planted their places before their first start:
// a folder of ours, then a folder of theirs that is open to all. They pass
// over both, and still get one instance.
TEST_F(MutexTest, PlacesAnotherUserPlantedArePassedOver) {
    uid_t uid;
    gid_t gid;
    if (!unprivilegedUser(&uid, &gid))
        GTEST_SKIP() << "needs root and the user nobody";
    const std::string planted = platform::MutexFolder(uid, 0);
    ASSERT_EQ(mkdir(planted.c_str(), 0777), 0);
    ASSERT_EQ(chmod(planted.c_str(), 0777), 0);
    const std::string open = platform::MutexFolder(uid, 1);
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(chown(open.c_str(), uid, gid), 0);
    DWORD childError = 0xdeadu;
    const pid_t theirs = startHolder(&childError, uid, gid);
    ASSERT_GT(theirs, 0);
    EXPECT_EQ(childError, DWORD(ERROR_SUCCESS));
    EXPECT_EQ(probeInChild(uid, gid), 2) << "their second start was not turned away";
    struct stat st;
    const std::string file = "/" + platform::MutexFileName(m_name.c_str());
    EXPECT_NE(lstat((planted + file).c_str(), &st), 0) << "the planted folder was used";
    EXPECT_NE(lstat((open + file).c_str(), &st), 0) << "the folder open to all was used";
    ASSERT_EQ(lstat((platform::MutexFolder(uid, 2) + file).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
}

} // namespace

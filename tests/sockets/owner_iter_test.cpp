// The kernel's task-file iterator against the /proc walk, as root on this
// kernel: the same owner for every socket this test arranges, each kind the
// walk treats in its own way. Skipped (77) where the iterator is refused.
#include "bpf_owners.h"
#include "loopback.h"
#include "sockettable.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using testnet::Socket;

namespace {

std::uint64_t InodeOf(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// Reads exactly one value from a pipe within 30 s.
template <typename T> bool ReadWithin(int fd, T& value) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 30000) == 1 && read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

// A child that keeps one of our sockets (and closes the other copies fork
// gave it) and makes one of its own, then waits until the release pipe
// closes.
struct Child {
    pid_t pid = -1;
    int release = -1;
    std::uint64_t ownSocket = 0;

    bool Start(int keep) {
        int report[2], hold[2];
        if (pipe(report) != 0 || pipe(hold) != 0) {
            return false;
        }
        pid = fork();
        if (pid == 0) {
            ::close(report[0]);
            ::close(hold[1]);
            alarm(60); // never outlive a test that lost track of us
            for (int fd = 3; fd < 1024; ++fd) {
                if (fd != report[1] && fd != hold[0] && fd != keep) {
                    ::close(fd);
                }
            }
            const int own = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const std::uint64_t inode = InodeOf(own);
            if (write(report[1], &inode, sizeof inode) != static_cast<ssize_t>(sizeof inode)) {
                _exit(1);
            }
            char c;
            while (read(hold[0], &c, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        ::close(report[1]);
        ::close(hold[0]);
        release = hold[1];
        const bool reported = pid > 0 && ReadWithin(report[0], ownSocket);
        ::close(report[0]);
        return reported;
    }
    ~Child() {
        if (pid > 0) {
            ::close(release);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
};

// A thread that leaves this process's descriptor table (unshare), opens a
// socket there and holds it until told to end: /proc/<pid>/fd shows the
// leader's table only, so the walk does not see it.
struct SeparateTableThread {
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false, done = false;
    std::uint64_t socket = 0;
    std::thread thread;

    bool Start() {
        thread = std::thread([this] {
            std::uint64_t inode = 0;
            int fd = -1;
            if (unshare(CLONE_FILES) == 0) {
                fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                inode = InodeOf(fd);
            }
            std::unique_lock<std::mutex> lock(mutex);
            socket = inode;
            ready = true;
            changed.notify_all();
            changed.wait(lock, [this] { return done; });
            ::close(fd);
        });
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [this] { return ready; }) && socket != 0;
    }
    ~SeparateTableThread() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        changed.notify_all();
        if (thread.joinable()) {
            thread.join();
        }
    }
};

std::vector<std::uint32_t> Owners(const std::vector<std::uint64_t>& inodes, bool walk) {
    sockets::ForceOwnerWalkForTesting(walk);
    std::vector<std::uint32_t> owners = sockets::FindOwners(inodes);
    const bool fromIterator = sockets::LastOwnersFromKernelIteratorForTesting();
    sockets::ForceOwnerWalkForTesting(false);
    EXPECT_EQ(fromIterator, !walk);
    return owners;
}

TEST(KernelIterator, GivesTheWalksOwners) {
    const std::uint32_t self = static_cast<std::uint32_t>(getpid());
    Socket own(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    Socket shared(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); // kept by the child
    std::uint64_t closed = 0;
    {
        Socket gone(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        closed = InodeOf(gone.fd());
    }
    // A socket file on disk held by an O_PATH descriptor: socket mode, but
    // /proc shows its path, so neither counts it.
    char dir[] = "/tmp/owner-iter-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/s";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    Socket listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(bind(listener.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    Socket onDisk(::open(path.c_str(), O_PATH | O_CLOEXEC));
    ASSERT_GE(onDisk.fd(), 0);
    const std::uint64_t fileInode = InodeOf(onDisk.fd());
    unlink(path.c_str());
    rmdir(dir);

    Child child;
    ASSERT_TRUE(child.Start(shared.fd()));
    SeparateTableThread thread;
    ASSERT_TRUE(thread.Start());
    const std::uint32_t childPid = static_cast<std::uint32_t>(child.pid);

    const std::vector<std::pair<std::uint64_t, std::uint32_t>> expected{
        {InodeOf(own.fd()), self},
        {InodeOf(shared.fd()), std::min(self, childPid)},
        {InodeOf(listener.fd()), self},
        {child.ownSocket, childPid},
        {thread.socket, 0},
        {fileInode, 0},
        {closed, 0},
    };
    std::vector<std::uint64_t> inodes;
    for (const auto& e : expected) {
        ASSERT_NE(e.first, 0u);
        inodes.push_back(e.first);
    }
    std::sort(inodes.begin(), inodes.end());
    ASSERT_EQ(std::unique(inodes.begin(), inodes.end()), inodes.end());

    const std::vector<std::uint32_t> fromIterator = Owners(inodes, false);
    const std::vector<std::uint32_t> fromWalk = Owners(inodes, true);
    EXPECT_EQ(fromIterator, fromWalk);
    ASSERT_EQ(fromIterator.size(), inodes.size());
    for (const auto& e : expected) {
        const std::size_t at = static_cast<std::size_t>(
            std::lower_bound(inodes.begin(), inodes.end(), e.first) - inodes.begin());
        EXPECT_EQ(fromIterator[at], e.second) << "socket inode " << e.first;
    }
}

// Every socket the iterator lists is one the walk finds under the same
// owner, on the whole machine: other programs' sockets come and go during
// the two reads, so the comparison is repeated until one pair agrees.
TEST(KernelIterator, AgreesWithTheWalkOnEverySocket) {
    bool agreed = false;
    std::size_t differing = 0, total = 0;
    for (int attempt = 0; attempt < 20 && !agreed; ++attempt) {
        std::vector<sockets::SocketHolder> holders;
        ASSERT_TRUE(sockets::ListSocketHoldersInKernel(holders));
        std::vector<std::uint64_t> inodes;
        for (const auto& h : holders) {
            inodes.push_back(h.inode);
        }
        std::sort(inodes.begin(), inodes.end());
        inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
        const std::vector<std::uint32_t> fromIterator = Owners(inodes, false);
        const std::vector<std::uint32_t> fromWalk = Owners(inodes, true);
        total = inodes.size();
        differing = 0;
        for (std::size_t i = 0; i < total; ++i) {
            differing += fromIterator[i] != fromWalk[i] ? 1 : 0;
        }
        agreed = differing == 0;
    }
    EXPECT_TRUE(agreed) << differing << " of " << total << " sockets differ in the last of 20 attempts";
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const Socket probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockets::FindOwners({InodeOf(probe.fd())});
    if (!sockets::LastOwnersFromKernelIteratorForTesting()) {
        std::printf("skipped: the kernel's task-file iterator is refused here: %s\n",
                    sockets::KernelIteratorRefusalForTesting().c_str());
        return 77;
    }
    return RUN_ALL_TESTS();
}

// The box shown when the IP Helper module is missing, seen for real: a copy
// of a program in a folder without the module runs on a virtual X server of
// this test; the box is found by its title and closed with the Return key.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Forks and starts args[0] through PATH in the child, with stdout and stderr both sent to the file
// named by out, or to /dev/null when out is empty. The parent gets the child's pid, or -1 when
// fork fails, which Stop then ignores. The env entries are added on top of the inherited
// environment. If exec fails, the child leaves with 127 through _exit, so it runs no exit handlers
// or buffer flushes copied from the test process.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& out) {
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // putenv keeps the pointer it is given rather than a copy. This works because the strings in
    // env stay alive in the child until execvp replaces the image.
    for (const std::string& e : env)
        putenv(const_cast<char*>(e.c_str()));
    const int fd = open(out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// Waits for pid at most timeoutMs; -1 when it is still running.
int WaitFor(pid_t pid, int timeoutMs) {
    // Polls with WNOHANG every 20 ms, so a slow child never blocks the test beyond timeoutMs. A
    // normal exit gives its status, and death by a signal gives 128 plus the signal number, as a
    // shell reports it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// A pid of zero or less is the "nothing running" value, both the default -1 and the -1 the test
// stores once it has reaped the child. The child gets SIGTERM and five seconds to leave. After
// that it gets SIGKILL and a blocking reap, so no zombie outlives the test.
void Stop(pid_t pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    if (WaitFor(pid, 5000) < 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// Collects all of the command's stdout. An empty result means either that popen failed or that the
// command printed nothing, and the xdotool searches read it as "no such window".
std::string Shell(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof(buf), p) != nullptr)
            out += buf;
        pclose(p);
    }
    return out;
}

// A file that does not exist reads as the empty string, so the failure messages that print the
// child's output still work before the child writes anything.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

class LoadFailure : public ::testing::Test {
protected:
    void SetUp() override {
        if (system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null") != 0)
            GTEST_SKIP() << "needs Xvfb and xdotool";
        // mkdtemp overwrites the XXXXXX in this array, so the array, not a literal, holds the
        // unique name.
        char tmpl[] = "/tmp/tarvex-loadfail-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_child = m_dir + "/tarvex-child";
        // The child is copied into a new folder so that neither the folder beside it nor
        // ../lib/tarvex from it holds the module, which the two checks that follow confirm.
        // LOADFAILURE_CHILD is a path supplied by the build.
        ASSERT_EQ(system(("cp '" LOADFAILURE_CHILD "' '" + m_child + "'").c_str()), 0);
        ASSERT_FALSE(Exists(m_dir + "/libiphlpapi.so"));
        ASSERT_FALSE(Exists(m_dir + "/../lib/tarvex/libiphlpapi.so"));

        // Xvfb picks a free display itself and names it once it accepts
        // connections.
        int ready[2];
        // Xvfb writes its display number and a newline to the write end named by -displayfd once
        // it accepts connections.
        ASSERT_EQ(pipe(ready), 0);
        m_xvfb = Spawn({"Xvfb", "-displayfd", std::to_string(ready[1]), "-nolisten", "tcp", "-screen", "0",
                        "800x600x24"},
                       {}, "");
        // The parent closes its own copy of the write end, so a read returns 0 and ends the loop
        // if Xvfb dies without writing.
        close(ready[1]);
        std::string number;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        // Reads in pieces until a newline arrives or 20 s pass, polling in 100 ms steps so the
        // deadline is checked between reads.
        while (Clock::now() < deadline && number.find('\n') == std::string::npos) {
            pollfd pfd{ready[0], POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0)
                continue;
            char buf[16];
            const ssize_t n = read(ready[0], buf, sizeof(buf));
            if (n <= 0)
                break;
            number.append(buf, static_cast<std::size_t>(n));
        }
        close(ready[0]);
        ASSERT_NE(number.find('\n'), std::string::npos) << "Xvfb did not start";
        // Only the digits before the newline form the display name, for example ":1".
        m_display = ":" + number.substr(0, number.find('\n'));
    }
    void TearDown() override {
        // The child is stopped before the X server it draws on. m_childPid is already -1 when the
        // test has reaped the child itself.
        Stop(m_childPid);
        Stop(m_xvfb);
        if (!m_dir.empty())
            system(("rm -rf '" + m_dir + "'").c_str());
    }
    // Runs xdotool against this test's Xvfb with stderr dropped, so the result is only its stdout:
    // window ids, one per line.
    std::string X(const std::string& args) {
        return Shell("DISPLAY=" + m_display + " xdotool " + args + " 2>/dev/null");
    }

    std::string m_dir, m_child, m_display;
    pid_t m_xvfb = -1;
    pid_t m_childPid = -1;
};

TEST_F(LoadFailure, BoxComesBeforeMainAndStartUpGoesOnAfterIt) {
    const std::string out = m_dir + "/out.txt";
    // QT_QPA_PLATFORM=xcb makes the child's Qt draw on the X server named by DISPLAY rather than
    // on another platform plugin.
    m_childPid = Spawn({m_child}, {"DISPLAY=" + m_display, "QT_QPA_PLATFORM=xcb"}, out);

    std::string window;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    // Searches for a visible window whose title is exactly "error" every 50 ms, for up to a
    // minute.
    while (window.empty() && Clock::now() < deadline) {
        window = X("search --onlyvisible --name '^error$'");
        if (window.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(window.empty()) << "no box titled \"error\"; output:\n" << ReadFile(out);
    window = window.substr(0, window.find('\n'));
    // The child prints MAIN only once main runs, so its absence while the box is up shows that the
    // box was raised during static construction.
    EXPECT_EQ(ReadFile(out).find("MAIN"), std::string::npos) << "the box comes before main";
    // The first and last newline of the listing fall at the same place only when the listing has
    // exactly one line, that is, one visible window.
    EXPECT_EQ(X("search --onlyvisible --name '.'").find('\n'),
              X("search --onlyvisible --name '.'").rfind('\n'))
        << "the box is the only window";

    // Press OK: Return on the focused box. Synthetic keys once more if the
    // first press is missed.
    int rc = -1;
    // Each attempt focuses the box and presses Return, then looks again after 500 ms. When the box
    // is gone, or on the third attempt, it waits up to 30 s for the child to exit. Otherwise it
    // also sends Return straight to the window. rc stays -1 until WaitFor has run, and WaitFor
    // also gives -1 on timeout, so the ASSERT below fails if the child never exits.
    for (int attempt = 0; attempt < 3 && rc < 0; ++attempt) {
        X("windowfocus --sync " + window);
        X("key Return");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (X("search --onlyvisible --name '^error$'").empty() || attempt == 2)
            rc = WaitFor(m_childPid, 30000);
        else
            X("key --window " + window + " Return");
    }
    // WaitFor has already reaped or abandoned the child, so TearDown must not signal that pid
    // again.
    m_childPid = -1;
    ASSERT_EQ(rc, 0) << ReadFile(out);

    const std::string text = ReadFile(out);
    // All three table functions of the program's own monitor are unbound once its load has failed.
    EXPECT_NE(text.find("MAIN loaded=0 tcp=0 udp=0 set=0\n"), std::string::npos) << text;
    // This BOX line comes from the recorder the child installs in main, which captures the box
    // that the second monitor, made in main, asks for. The last field is the type in hex.
    EXPECT_NE(text.find("BOX 加载Iphlpapi.dll出错|error|0x40\n"), std::string::npos) << text;
    EXPECT_NE(text.find("OWN loaded=0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("DELIVERED tcp=0 udp=0\n"), std::string::npos) << text;
    // GetExportAddress prints its Base: line only after it has a loaded module, so no such line
    // means no lookup ever reached one.
    EXPECT_EQ(text.find("Base:"), std::string::npos) << "nothing was bound";
}

} // namespace

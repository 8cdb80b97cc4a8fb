// Child processes and temporary folders for the process and icon tests.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace testchild {

// A folder under the system's temporary folder, removed with its contents.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarvex-identity-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
        }
    }
    ~TempDir() {
        std::error_code ec;
        if (!m_path.empty()) {
            std::filesystem::remove_all(m_path, ec);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    bool ok() const { return !m_path.empty(); }

private:
    std::string m_path;
};

// Copies a program to dest and makes it executable.
inline bool CopyProgram(const std::string& from, const std::string& dest) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(dest).parent_path(), ec);
    if (!std::filesystem::copy_file(from, dest, std::filesystem::copy_options::overwrite_existing, ec)) {
        return false;
    }
    std::filesystem::permissions(dest,
                                 std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                     std::filesystem::perms::group_exec |
                                     std::filesystem::perms::others_read |
                                     std::filesystem::perms::others_exec,
                                 ec);
    return !ec;
}

// A running child: started from a program file, told to end by closing its
// input, always reaped by its owner.
class Child {
public:
    // Starts program (argv[0] = argv0, or the program itself) and waits up to
    // 10 s for its "ready" line. With ignoreTerm the child ignores SIGTERM.
    bool Start(const std::string& program, const std::string& argv0 = std::string(),
               bool ignoreTerm = false) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) {
            return false;
        }
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]), close(in[1]);
            return false;
        }
        const std::string a0 = argv0.empty() ? program : argv0;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            if (ignoreTerm) {
                signal(SIGTERM, SIG_IGN); // stays ignored across exec
            }
            char* args[] = {const_cast<char*>(a0.c_str()), nullptr};
            execv(program.c_str(), args);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_input = in[1];
        if (m_pid < 0) {
            close(out[0]);
            return false;
        }
        char buf[8] = {0};
        std::size_t got = 0;
        pollfd p{out[0], POLLIN, 0};
        for (int i = 0; i < 100 && got < 6; ++i) {
            if (poll(&p, 1, 100) > 0) {
                const ssize_t n = read(out[0], buf + got, 6 - got);
                if (n <= 0) {
                    break;
                }
                got += std::size_t(n);
            }
        }
        close(out[0]);
        return got == 6;
    }

    // Ends the child and reaps it; afterwards its PID is free.
    void Stop() {
        if (m_input >= 0) {
            close(m_input);
            m_input = -1;
        }
        if (m_pid > 0) {
            int status = 0;
            for (int i = 0; i < 100; ++i) {
                if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                    m_pid = -1;
                    return;
                }
                usleep(50 * 1000);
            }
            kill(m_pid, SIGKILL); // our own child, by its PID
            waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
    }

    // Waits up to timeoutMs for the child to end by itself (or by what the
    // test did to it) and reaps it; false if it still runs.
    bool Reap(int* status, int timeoutMs) {
        for (int waited = 0; m_pid > 0 && waited <= timeoutMs; waited += 10) {
            if (waitpid(m_pid, status, WNOHANG) == m_pid) {
                m_pid = -1;
                return true;
            }
            usleep(10 * 1000);
        }
        return false;
    }

    // Whether the child has not ended yet (it is not reaped by this).
    bool Running() const {
        siginfo_t info{};
        return m_pid > 0 &&
               waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }

    ~Child() { Stop(); }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_input = -1;
};

} // namespace testchild

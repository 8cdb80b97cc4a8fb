// A file descriptor closed when its owner goes.
#pragma once

#include <unistd.h>

// Owns one descriptor, or -1 for none, and closes it on destruction; copying is deleted so only
// one owner can close it.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : m_fd(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    // Hands the descriptor to the caller without closing it, leaving -1 here.
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // Closes any held descriptor before taking fd; the destructor calls it with -1.
    void reset(int fd = -1) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

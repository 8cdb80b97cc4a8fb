// Sees whether anything opens or reads a file: inotify's open and access
// events on it. An O_PATH descriptor, a stat or a readlink gives none.
#pragma once

#include <string>
#include <sys/inotify.h>
#include <unistd.h>

namespace testwatch {

class OpenWatch {
public:
    explicit OpenWatch(const std::string& path) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (m_fd >= 0 && inotify_add_watch(m_fd, path.c_str(), IN_OPEN | IN_ACCESS | IN_DONT_FOLLOW) < 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    ~OpenWatch() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    bool ok() const { return m_fd >= 0; }

    // Events since the last call.
    int Events() {
        int count = 0;
        alignas(inotify_event) char buf[4096];
        for (int i = 0; i < 1000; ++i) {
            const ssize_t n = read(m_fd, buf, sizeof(buf));
            if (n <= 0) {
                break;
            }
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                ++count;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return count;
    }

private:
    int m_fd;
};

} // namespace testwatch

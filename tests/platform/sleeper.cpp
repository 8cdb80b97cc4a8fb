// A small program the tests start under names of their choosing. It says
// "ready" once running and ends when its standard input closes, or after a
// minute at most.
#include <poll.h>
#include <unistd.h>

int main() {
    if (write(STDOUT_FILENO, "ready\n", 6) != 6) {
        return 1;
    }
    pollfd p{STDIN_FILENO, POLLIN, 0};
    for (int i = 0; i < 60; ++i) {
        if (poll(&p, 1, 1000) > 0) {
            char c;
            if (read(STDIN_FILENO, &c, 1) <= 0) {
                return 0;
            }
        }
    }
    return 0;
}

// A small program for the hostile-input tests: opens a TCP listener on the
// loopback address it is given, prints the port, and ends when its input
// ends. Copied under awkward file names by the tests.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    char buf[64];
    int fd;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc < 2)
        return 2;
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 1;
    a.sin_family = AF_INET;
    a.sin_port = 0;
    if (inet_pton(AF_INET, argv[1], &a.sin_addr) != 1)
        return 2;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0)
        return 1;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 1;
    printf("%u\n", static_cast<unsigned>(ntohs(a.sin_port)));
    fflush(stdout);
    while (read(0, buf, sizeof buf) > 0) {
    }
    return 0;
}

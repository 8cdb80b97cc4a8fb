// A socket load for the benchmarks: helper processes holding N loopback TCP
// connections (both ends), N/10 listeners and N/10 bound UDP sockets.
#pragma once

#include <sys/types.h>

#include <set>
#include <vector>

class SocketLoad {
public:
    SocketLoad() = default;
    SocketLoad(const SocketLoad&) = delete;
    SocketLoad& operator=(const SocketLoad&) = delete;
    ~SocketLoad() { Stop(); }

    // Starts the helpers and waits until every one holds its share; false
    // (with the helpers already started still running) when one failed.
    bool Start(int pairs);
    // Releases the helpers and waits for each of them to end.
    void Stop();

    // Rows the load adds to the tables: 2 per pair, plus listeners and UDP.
    static int EndpointsFor(int pairs);
    // The number of pairs whose load gives about this many endpoints.
    static int PairsFor(int endpoints);

    std::set<unsigned> Pids() const;

private:
    struct Helper {
        pid_t pid = -1;
        int release = -1;
    };
    std::vector<Helper> m_helpers;
};

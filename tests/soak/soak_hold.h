// Endpoints that outlive the churn, opened on one loopback address, with
// what the window must show for each. Some are marked to be dropped while the
// churn runs, so their rows must go.
#pragma once

#include "soak_net.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace soak {

struct Expected {
    std::string protocol; // "TCP" or "UDP"
    std::string localAddr;
    int localPort = 0;
    std::string remoteAddr; // "*" for UDP
    std::string remotePort; // "*" for UDP
    std::string state;      // the window's text; empty for UDP
    bool drop = false;

    std::string Line() const {
        std::ostringstream s;
        s << protocol << ' ' << localAddr << ' ' << localPort << ' ' << remoteAddr << ' ' << remotePort << ' '
          << (state.empty() ? "-" : state) << ' ' << (drop ? "drop" : "keep");
        return s.str();
    }
    // Fails on fewer than seven words, on a protocol other than TCP or UDP, or on a last word
    // other than drop or keep; e may already be partly filled when it returns false.
    static bool Parse(const std::string& line, Expected& e) {
        std::istringstream s(line);
        std::string keep;
        if (!(s >> e.protocol >> e.localAddr >> e.localPort >> e.remoteAddr >> e.remotePort >> e.state >>
              keep))
            return false;
        if (e.state == "-")
            e.state.clear();
        e.drop = keep == "drop";
        return (e.protocol == "TCP" || e.protocol == "UDP") && (keep == "drop" || keep == "keep");
    }
};

class SurvivorSet {
public:
    // Opens the set on addr (host byte order). False if any socket failed.
    bool Open(std::uint32_t addr) {
        const std::string a = AddrText(addr);
        Fd listener = Listener(addr);
        // A second listener holds the dropped pair, so dropping removes its LISTEN row while the
        // kept listener and its connections stay.
        Fd doomedListener = Listener(addr);
        if (!listener.valid() || !doomedListener.valid())
            return false;
        const int lport = LocalPort(listener.get());
        const int dport = LocalPort(doomedListener.get());
        Add("TCP", a, lport, "0.0.0.0", "0", "LISTEN", false);
        Add("TCP", a, dport, "0.0.0.0", "0", "LISTEN", true);

        // Established both ways.
        Fd c, s;
        // c and s are moved into the vectors after each pair, so the same two variables take the
        // next Pair's sockets.
        if (!Pair(addr, listener.get(), addr, static_cast<std::uint16_t>(lport), c, s))
            return false;
        // AddPair adds two rows, the client's and the server's, each naming the other's port as
        // its remote port.
        AddPair(a, LocalPort(c.get()), lport, "ESTAB", "ESTAB", false);
        m_keep.push_back(std::move(c));
        m_keep.push_back(std::move(s));

        // One side half-closed: FIN_WAIT2 on the client, close-wait on the other.
        if (!Pair(addr, listener.get(), addr, static_cast<std::uint16_t>(lport), c, s))
            return false;
        ::shutdown(c.get(), SHUT_WR);
        // After the client shuts its writing side, the client row is expected as FIN_WAIT2 and the
        // accepting side as CLOSE.
        AddPair(a, LocalPort(c.get()), lport, "FIN_WAIT2", "CLOSE", false);
        m_keep.push_back(std::move(c));
        m_keep.push_back(std::move(s));

        if (!Pair(addr, doomedListener.get(), addr, static_cast<std::uint16_t>(dport), c, s))
            return false;
        AddPair(a, LocalPort(c.get()), dport, "ESTAB", "ESTAB", true);
        m_drop.push_back(std::move(c));
        m_drop.push_back(std::move(s));

        Fd u = Udp(addr);
        Fd du = Udp(addr);
        if (!u.valid() || !du.valid())
            return false;
        Add("UDP", a, LocalPort(u.get()), "*", "*", "", false);
        Add("UDP", a, LocalPort(du.get()), "*", "*", "", true);
        // The listeners and UDP sockets are stored only at the end; on any earlier false return,
        // m_expected still holds the rows added so far.
        m_keep.push_back(std::move(listener));
        m_keep.push_back(std::move(u));
        m_drop.push_back(std::move(doomedListener));
        m_drop.push_back(std::move(du));
        return true;
    }

    // Only m_drop is emptied; m_expected keeps every row, so the rows whose drop is set are the
    // ones that must go.
    void Drop() { m_drop.clear(); }
    void CloseAll() {
        m_drop.clear();
        m_keep.clear();
    }
    const std::vector<Expected>& expected() const { return m_expected; }

private:
    void Add(const char* proto, const std::string& a, int port, const std::string& ra, const std::string& rp,
             const char* state, bool drop) {
        Expected e;
        e.protocol = proto;
        e.localAddr = a;
        e.localPort = port;
        e.remoteAddr = ra;
        e.remotePort = rp;
        e.state = state;
        e.drop = drop;
        m_expected.push_back(e);
    }
    void AddPair(const std::string& a, int clientPort, int serverPort, const char* clientState,
                 const char* serverState, bool drop) {
        Add("TCP", a, clientPort, a, std::to_string(serverPort), clientState, drop);
        Add("TCP", a, serverPort, a, std::to_string(clientPort), serverState, drop);
    }

    // These vectors hold the sockets of the set: kept ones until CloseAll, the marked ones until
    // Drop or CloseAll.
    std::vector<Fd> m_keep;
    std::vector<Fd> m_drop;
    std::vector<Expected> m_expected;
};

} // namespace soak

#include "tcpstate.h"

CStringW TcpStateToString(int nState) {
    // The texts are the ones people know from the command-line tools; "CLOSE"
    // for close-wait is short on purpose, it is what the column has room for.
    static const char* const kNames[] = {"CLOSED",  "LISTEN",    "SYN_SENT",  "SYN_RCVD",
                                         "ESTAB",   "FIN_WAIT1", "FIN_WAIT2", "CLOSE",
                                         "CLOSING", "LAST ACK",  "TIME WAIT", "DELETE TCB"};
    const char* name = "<ERR>";
    if (nState >= MIB_TCP_STATE_CLOSED && nState <= MIB_TCP_STATE_DELETE_TCB)
        name = kNames[nState - MIB_TCP_STATE_CLOSED];
    return CStringW(name);
}

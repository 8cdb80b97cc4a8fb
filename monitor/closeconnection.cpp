// The one use of the bound SetTcpEntry: deleting a connection the user
// picked in the window.
#include "connection.h"

DWORD CConnection::CloseTcpConnection(DWORD dwLocalAddr, WORD wLocalPort, DWORD dwRemoteAddr,
                                      WORD wRemotePort) {
    if (m_pfnSetTcpEntry == nullptr)
        return ERROR_PROC_NOT_FOUND;
    MIB_TCPROW row;
    row.dwState = MIB_TCP_STATE_DELETE_TCB;
    row.dwLocalAddr = dwLocalAddr;
    // The row carries ports in network order in the low 16 bits.
    row.dwLocalPort = htons(wLocalPort);
    row.dwRemoteAddr = dwRemoteAddr;
    row.dwRemotePort = htons(wRemotePort);
    return m_pfnSetTcpEntry(&row);
}

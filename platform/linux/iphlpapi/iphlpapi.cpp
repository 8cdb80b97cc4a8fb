// The IP Helper calls the program binds at run time, over the sockets
// library. Only these three symbols leave the module (exports.map).
#include "destroy.h"
#include "linux/win32.h"
#include "sockettable.h"

#define IPHLPAPI_EXPORT extern "C" __attribute__((visibility("default")))

IPHLPAPI_EXPORT DWORD GetExtendedTcpTable(PVOID pTcpTable, PDWORD pdwSize, BOOL bOrder, ULONG ulAf,
                                          TCP_TABLE_CLASS TableClass, ULONG /*Reserved*/) {
    return sockets::ExtendedTcpTable(pTcpTable, pdwSize, bOrder != FALSE, ulAf, static_cast<int>(TableClass));
}

IPHLPAPI_EXPORT DWORD GetExtendedUdpTable(PVOID pUdpTable, PDWORD pdwSize, BOOL bOrder, ULONG ulAf,
                                          UDP_TABLE_CLASS TableClass, ULONG /*Reserved*/) {
    return sockets::ExtendedUdpTable(pUdpTable, pdwSize, bOrder != FALSE, ulAf, static_cast<int>(TableClass));
}

// The one change of a connection Windows offers any program: deleting it,
// which resets it. The row's ports are in network order in the low 16 bits.
IPHLPAPI_EXPORT DWORD SetTcpEntry(PMIB_TCPROW pTcpRow) {
    if (pTcpRow == nullptr || pTcpRow->dwState != MIB_TCP_STATE_DELETE_TCB) {
        return ERROR_INVALID_PARAMETER;
    }
    sockets::TcpConnection connection;
    connection.localAddr = pTcpRow->dwLocalAddr;
    connection.localPort = ntohs(static_cast<std::uint16_t>(pTcpRow->dwLocalPort));
    connection.remoteAddr = pTcpRow->dwRemoteAddr;
    connection.remotePort = ntohs(static_cast<std::uint16_t>(pTcpRow->dwRemotePort));
    return sockets::DestroyTcpConnection(connection);
}

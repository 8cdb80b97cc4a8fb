// The IP Helper calls the program binds at run time, over the sockets
// library. Only these three symbols leave the module (exports.map).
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

// Changing a connection's state (in practice: resetting it) is not offered
// here; nothing in the program asks for it.
IPHLPAPI_EXPORT DWORD SetTcpEntry(PMIB_TCPROW /*pTcpRow*/) {
    return ERROR_ACCESS_DENIED;
}

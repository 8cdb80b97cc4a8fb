// One TCP connection or UDP endpoint as the worker hands it to the window.
#pragma once

#include "platform.h"

// Delivery codes for Tarvex::NotifyConn.
#define MSG_ADD_TCP_CONN 1137
#define MSG_ADD_UDP_CONN 1138

struct ConnInfo {
    BYTE byProtocol;    // 6 for TCP, 17 for UDP
    BYTE byState;       // TCP state 1..12 (MIB numbering); unset for UDP
    DWORD dwLocalAddr;  // network byte order
    DWORD dwRemoteAddr; // network byte order; unset for UDP
    WORD wLocalPort;    // host byte order
    WORD wRemotePort;   // host byte order; unset for UDP
    DWORD dwPid;
    HICON hIcon; // borrowed from the icon cache; never destroyed by a reader
};

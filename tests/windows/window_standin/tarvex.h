// The window as the monitor sees it, for builds without Qt: the one call the
// worker makes into it. The Windows test program defines it and records what
// it is handed.
#pragma once

class Tarvex {
public:
    int NotifyConn(unsigned int nCode, unsigned int nUnused, void* pConnInfo);
};

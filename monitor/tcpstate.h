#pragma once

#include "mfc.h"
#include "platform.h"

// The display name of a TCP state in the MIB numbering; "<ERR>" for others.
CStringW TcpStateToString(int nState);

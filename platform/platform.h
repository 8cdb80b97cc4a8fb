// The Win32 subset the program is written against.
//
// On Windows this is the SDK itself. On Linux it is our own implementation
// (platform/linux), which reads this machine's sockets and processes, so the
// code above this layer never needs to know which side it runs on.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>
#include <psapi.h>
#include <shellapi.h>
// clang-format on
#else
#include "linux/win32.h"
#endif

#include "extensions.h"

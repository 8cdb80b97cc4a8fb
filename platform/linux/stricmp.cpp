/*
 * Gives _stricmp's case-insensitive comparison through the C library's strcasecmp.
 */
#include "win32.h"

#include <strings.h>

int _stricmp(const char* a, const char* b) { return strcasecmp(a, b); }

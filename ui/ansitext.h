// Text the system hands out in the thread's ANSI code page (process names
// and paths), widened with that code page.
#pragma once

#include <QString>

// The empty text for null or empty input, or input that does not convert.
QString AnsiText(const char* pszText);

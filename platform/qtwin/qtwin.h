// QtWin::fromHICON: Qt's WinExtras on Windows, our own conversion on Linux,
// where an HICON is an RGBA image.
#pragma once

#ifdef _WIN32
#include <QtWinExtras/QtWin>
#else
#include "platform.h"

#include <QPixmap>

namespace QtWin {
// A copy of the icon's picture; the handle stays the caller's. An empty
// pixmap for a null or malformed handle.
QPixmap fromHICON(HICON icon);
} // namespace QtWin
#endif

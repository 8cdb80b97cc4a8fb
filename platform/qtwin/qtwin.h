// QtWin::fromHICON: Qt's WinExtras where the kit has it; otherwise our own,
// on Windows over the conversion QtGui exports, on Linux (where an HICON is
// an RGBA image) over that image.
#pragma once

#if defined(_WIN32) && defined(TARVEX_HAVE_WINEXTRAS)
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

// WinExtras' QtWin::fromHICON is a call of this function, which QtGui exports
// on Windows without declaring it in a public header.
#include "qtwin.h"

QPixmap qt_pixmapFromWinHICON(HICON icon);

namespace QtWin {

QPixmap fromHICON(HICON icon) {
    // Qt would warn about a null handle; it is simply no picture.
    if (icon == nullptr)
        return QPixmap();
    return qt_pixmapFromWinHICON(icon);
}

} // namespace QtWin

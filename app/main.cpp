// Process entry: one instance per machine, then the window and its event loop.
#include "platform.h"
#include "tarvex.h"
#ifndef _WIN32
#include "fonts.h"
#endif

#include <QApplication>
#include <QIcon>

namespace {
// Kept open for the life of the process; the system releases the mutex when
// the process ends.
HANDLE g_hInstanceMutex = NULL;
} // namespace

int main(int argc, char* argv[]) {
    g_hInstanceMutex = CreateMutexW(NULL, TRUE, L"Global\\kelvor");
    if (g_hInstanceMutex != NULL && GetLastError() == ERROR_ALREADY_EXISTS) {
        MessageBoxW(NULL, L"程序已在运行中！", L"Vorlane", MB_OK);
        return 0;
    }

    QApplication a(argc, argv);
#ifndef _WIN32
    // The form asks for a font that only Windows has.
    RegisterFontSubstitutes();
#endif
    a.setWindowIcon(QIcon(":/Resources/app.ico"));
    Tarvex w;
    w.show();
    return a.exec();
}

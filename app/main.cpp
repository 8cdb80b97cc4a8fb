// Process entry: the command line, one instance per machine, then the window
// and its event loop.
#include "commandline.h"
#include "platform.h"
#include "tarvex.h"
#ifndef _WIN32
#include "eventdispatcher.h"
#include "fonts.h"
#endif

#include <QApplication>
#include <QIcon>

#include <memory>

namespace {
// Kept open for the life of the process; the system releases the mutex when
// the process ends.
HANDLE g_hInstanceMutex = NULL;
} // namespace

int main(int argc, char* argv[]) {
    const int nAnswered = AnswerCommandLine(argc, argv);
    if (nAnswered != kStartProgram)
        return nAnswered;
    // Qt 5 leaves this off: on a 192 dpi screen the fonts would double inside
    // a window of unchanged pixel size, and the texts would be cut off. Set
    // before any application object, so the boxes scale like the window.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);

    g_hInstanceMutex = CreateMutexW(NULL, TRUE, L"Global\\kelvor");
    if (g_hInstanceMutex != NULL && GetLastError() == ERROR_ALREADY_EXISTS) {
        MessageBoxW(NULL, L"程序已在运行中！", L"Vorlane", MB_OK);
        return 0;
    }
#ifndef _WIN32
    // Every place our lock may live in was taken by someone else: the program
    // runs, but the user is told it is unguarded. (On Windows no handle means
    // another user's instance, which does not concern this one.)
    if (g_hInstanceMutex == NULL)
        MessageBoxW(NULL,
                    L"无法进行单实例检查：/tmp 中本用户的锁目录不可用（可能已被其他用户占用）。"
                    L"程序照常运行，但不会阻止重复启动。",
                    L"Vorlane", MB_OK | MB_ICONWARNING);
#endif

#ifndef _WIN32
    auto pDispatcherChoice = std::make_unique<QtEventDispatcherChoice>();
#endif
    QApplication a(argc, argv);
#ifndef _WIN32
    pDispatcherChoice.reset();
    // The form asks for a font that only Windows has.
    RegisterFontSubstitutes();
#endif
    a.setWindowIcon(QIcon(":/Resources/app.ico"));
    Tarvex w;
    w.show();
    return a.exec();
}

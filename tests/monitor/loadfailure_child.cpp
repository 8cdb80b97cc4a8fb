// Run from a folder without the IP Helper module: the program's own monitor
// fails while static objects are built and shows its box; once that box is
// closed, this reports what start-up finds and what a monitor made now shows.
#include "connection.h"
#include "pingsink.h"
#include "tarvex.h"
#include "testhooks.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>

namespace {
int Bound(const void* p) {
    return p != nullptr ? 1 : 0;
}
} // namespace

int main(int argc, char** argv) {
    std::printf("MAIN loaded=%d tcp=%d udp=%d set=%d\n", g_Connection.m_bLoaded,
                Bound(reinterpret_cast<const void*>(g_Connection.m_pfnGetExtendedTcpTable)),
                Bound(reinterpret_cast<const void*>(g_Connection.m_pfnGetExtendedUdpTable)),
                Bound(reinterpret_cast<const void*>(g_Connection.m_pfnSetTcpEntry)));
    std::fflush(stdout);

    QApplication app(argc, argv);
    // The window's usage ping goes to a listener of ours on 127.0.0.1.
    LoopbackPingSink sink;
    if (!sink.Listen())
        return 2;
    platform::testing::SetMessageBoxRecorder(
        [](const std::wstring& text, const std::wstring& caption, unsigned int type) {
            std::printf("BOX %s|%s|0x%x\n", QString::fromStdWString(text).toUtf8().constData(),
                        QString::fromStdWString(caption).toUtf8().constData(), type);
            std::fflush(stdout);
            return IDOK;
        });
    {
        CConnection own;
        std::printf("OWN loaded=%d\n", own.m_bLoaded);
    }

    // The window opens and runs a little over one poll cycle: without the
    // module nothing can be read, and no UDP record ever comes.
    int tcp = 0;
    int udp = 0;
    {
        Tarvex window;
        QObject::connect(
            &window, &Tarvex::sigAddTcpConn, &app, [&](void*) { ++tcp; }, Qt::BlockingQueuedConnection);
        QObject::connect(
            &window, &Tarvex::sigAddUdpConn, &app, [&](void*) { ++udp; }, Qt::BlockingQueuedConnection);
        window.show();
        QTimer::singleShot(3500, &app, &QCoreApplication::quit);
        app.exec();
    }
    std::printf("DELIVERED tcp=%d udp=%d\n", tcp, udp);
    return 0;
}

// Closing the main window ends the event loop even while another thread's
// message box is open, as it is for the program when a table read fails.
#include "gui_wait.h"
#include "platform.h"

#include <QtTest>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <thread>

class TestQuit : public QObject {
    Q_OBJECT

private slots:
    void closingTheWindowEndsTheLoopWhileAWorkersBoxIsOpen();
};

void TestQuit::closingTheWindowEndsTheLoopWhileAWorkersBoxIsOpen() {
    QWidget window;
    window.setWindowTitle("main");
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    std::atomic<bool> answered{false};
    std::thread worker([&] {
        MessageBoxW(NULL, L"failed", L"error", MB_ICONINFORMATION);
        answered = true;
    });
    QMessageBox* box = nullptr;
    QElapsedTimer clock;
    clock.start();
    while (box == nullptr && clock.elapsed() < 10000) {
        QTest::qWait(20);
        box = VisibleBox();
    }
    QVERIFY2(box != nullptr, "the worker's box did not appear");
    QCOMPARE(box->windowTitle(), QString("error"));
    QVERIFY(!answered);

    // Close the window from inside the loop, as a user would; a guard timer
    // ends a loop that would otherwise never end.
    bool guardFired = false;
    QTimer::singleShot(100, &window, [&] { window.close(); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        guardFired = true;
        QCoreApplication::exit(1);
    });
    guard.start(10000);
    const int code = QCoreApplication::exec();
    guard.stop();

    // What the window's tear-down does: let the worker go.
    platform::CloseMessageBoxesOfOtherThreads();
    worker.join();
    QCoreApplication::processEvents();

    QVERIFY2(!guardFired, "the loop went on after the window was closed");
    QCOMPARE(code, 0);
    QVERIFY(answered);
}

QTEST_MAIN(TestQuit)
#include "tst_quit.moc"

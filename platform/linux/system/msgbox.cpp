// MessageBoxW as a QMessageBox. Qt widgets live on the GUI thread only, so a
// box asked for by another thread is shown there while the asking thread
// waits; the GUI thread keeps running its event loop meanwhile.
#include "extensions.h"
#include "testhooks.h"
#include "win32.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex g_recorderMutex;
platform::testing::MessageBoxRecorder g_recorder;

// A box that a thread other than the GUI thread waits for.
struct PendingBox {
    QString text;
    QString caption;
    UINT type = 0;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    QPointer<QMessageBox> box; // GUI thread only
};

std::mutex g_pendingMutex;
std::vector<std::shared_ptr<PendingBox>> g_pending;

void Release(const std::shared_ptr<PendingBox>& pending) {
    {
        std::lock_guard<std::mutex> lock(pending->mutex);
        pending->done = true;
    }
    pending->cv.notify_all();
}

bool IsReleased(const std::shared_ptr<PendingBox>& pending) {
    std::lock_guard<std::mutex> lock(pending->mutex);
    return pending->done;
}

QString FromWide(LPCWSTR text) {
    return text != nullptr ? QString::fromWCharArray(text) : QString();
}

QMessageBox::Icon IconOf(UINT uType) {
    switch (uType & 0xF0u) {
    case 0x10u:
        return QMessageBox::Critical;
    case 0x20u:
        return QMessageBox::Question;
    case 0x30u:
        return QMessageBox::Warning;
    case MB_ICONINFORMATION:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}

int ShowModal(const QString& text, const QString& caption, UINT uType) {
    QMessageBox box(IconOf(uType), caption, text, QMessageBox::Ok);
    box.exec();
    return IDOK;
}

// Runs on the GUI thread: shows the box without blocking that thread.
void ShowForOtherThread(const std::shared_ptr<PendingBox>& pending) {
    if (IsReleased(pending))
        return;
    auto* box = new QMessageBox(IconOf(pending->type), pending->caption, pending->text, QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    // A worker's box must not keep the program alive once its window is closed.
    box->setAttribute(Qt::WA_QuitOnClose, false);
    QObject::connect(box, &QDialog::finished, [pending] { Release(pending); });
    QObject::connect(box, &QObject::destroyed, [pending] { Release(pending); });
    pending->box = box;
    box->show();
}

int ShowForOtherThreadAndWait(QCoreApplication* app, const QString& text, const QString& caption,
                              UINT uType) {
    auto pending = std::make_shared<PendingBox>();
    pending->text = text;
    pending->caption = caption;
    pending->type = uType;
    {
        std::lock_guard<std::mutex> lock(g_pendingMutex);
        g_pending.push_back(pending);
    }
    // If the application goes first, the queued call is dropped with it;
    // nobody would ever answer, so its end answers.
    const QMetaObject::Connection gone =
        QObject::connect(app, &QObject::destroyed, [pending] { Release(pending); });
    QMetaObject::invokeMethod(
        app, [pending] { ShowForOtherThread(pending); }, Qt::QueuedConnection);
    {
        std::unique_lock<std::mutex> lock(pending->mutex);
        pending->cv.wait(lock, [&] { return pending->done; });
    }
    QObject::disconnect(gone);
    {
        std::lock_guard<std::mutex> lock(g_pendingMutex);
        g_pending.erase(std::remove(g_pending.begin(), g_pending.end(), pending), g_pending.end());
    }
    return IDOK;
}

void CloseBoxes(const std::vector<std::shared_ptr<PendingBox>>& boxes) {
    for (const auto& pending : boxes)
        if (!pending->box.isNull())
            pending->box->close();
}

} // namespace

int MessageBoxW(HWND /*hWnd*/, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
    platform::testing::MessageBoxRecorder recorder;
    {
        std::lock_guard<std::mutex> lock(g_recorderMutex);
        recorder = g_recorder;
    }
    if (recorder)
        return recorder(lpText != nullptr ? std::wstring(lpText) : std::wstring(),
                        lpCaption != nullptr ? std::wstring(lpCaption) : std::wstring(), uType);

    const QString text = FromWide(lpText);
    const QString caption = FromWide(lpCaption);
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        // Before main has made its application (a box during start-up): one
        // of our own, for this box only.
        static int argc = 1;
        static char arg0[] = "tarvex";
        static char* argv[] = {arg0, nullptr};
        QApplication temporary(argc, argv);
        return ShowModal(text, caption, uType);
    }
    if (qobject_cast<QApplication*>(app) == nullptr) {
        // A program without widgets cannot show a box; its text still goes out.
        std::fprintf(stderr, "%s: %s\n", caption.toLocal8Bit().constData(), text.toLocal8Bit().constData());
        return IDOK;
    }
    if (QThread::currentThread() == app->thread())
        return ShowModal(text, caption, uType);
    return ShowForOtherThreadAndWait(app, text, caption, uType);
}

namespace platform {

void CloseMessageBoxesOfOtherThreads() {
    std::vector<std::shared_ptr<PendingBox>> boxes;
    {
        std::lock_guard<std::mutex> lock(g_pendingMutex);
        boxes = g_pending;
    }
    if (boxes.empty())
        return;
    // The waiting threads go on at once, as if OK had been pressed.
    for (const auto& pending : boxes)
        Release(pending);
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr)
        return;
    if (QThread::currentThread() == app->thread())
        CloseBoxes(boxes);
    else
        QMetaObject::invokeMethod(
            app, [boxes] { CloseBoxes(boxes); }, Qt::QueuedConnection);
}

namespace testing {
void SetMessageBoxRecorder(MessageBoxRecorder recorder) {
    std::lock_guard<std::mutex> lock(g_recorderMutex);
    g_recorder = std::move(recorder);
}
} // namespace testing

} // namespace platform

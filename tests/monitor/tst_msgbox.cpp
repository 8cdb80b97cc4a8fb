// MessageBoxW on Linux: a box asked for by another thread is shown by the GUI
// thread, with the caller's text, caption and icon, and the caller waits for
// its answer; the stop's closing releases the caller; the recorder replaces
// the box.
#include "extensions.h"
#include "gui_wait.h"
#include "platform.h"
#include "testhooks.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QThread>

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace {

// Asks for a box on a thread of its own and keeps its answer.
struct Asker {
    // Set only after MessageBoxW has returned, so a test can tell a caller still waiting from one
    // that has been answered.
    std::atomic<bool> returned{false};
    std::atomic<int> answer{0};
    std::thread thread;
    Asker(const wchar_t* text, const wchar_t* caption, UINT type) {
        // The lambda copies the pointers. The tests pass literals, which live for the whole run.
        thread = std::thread([=] {
            answer = MessageBoxW(nullptr, text, caption, type);
            returned = true;
        });
    }
    // The box can only be shown and closed by the GUI thread, which is the one running this
    // destructor. The destructor therefore serves events until the caller has returned before
    // joining it, because a plain join would wait for a thread that waits for this one.
    ~Asker() {
        ServeUntil([this] { return returned.load(); });
        if (thread.joinable())
            thread.join();
    }
};

// Pairs the MB_ type flags given to MessageBoxW with the icon the Qt box is expected to show.
struct IconCase {
    UINT type;
    QMessageBox::Icon icon;
};

class BoxForAnotherThread : public ::testing::TestWithParam<IconCase> {};

TEST_P(BoxForAnotherThread, IsShownByTheGuiThreadAndAnsweredWithOk) {
    Asker asker(L"获取UDP连接出错", L"error", GetParam().type);
    // The box only appears while the GUI thread runs its events, which ServeUntil does.
    ASSERT_TRUE(ServeUntil([] { return VisibleBox() != nullptr; }));
    QMessageBox* box = VisibleBox();
    // The box lives on the GUI thread even though another thread asked for it.
    EXPECT_EQ(box->thread(), qApp->thread());
    EXPECT_EQ(box->text(), QString::fromUtf8("获取UDP连接出错"));
    EXPECT_EQ(box->windowTitle(), QStringLiteral("error"));
    EXPECT_EQ(box->icon(), GetParam().icon);
    EXPECT_EQ(box->parent(), nullptr);
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->standardButton(box->buttons().first()), QMessageBox::Ok);

    // The caller waits while the box is up.
    ServeUntil([] { return false; }, 50);
    EXPECT_FALSE(asker.returned);
    box->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(ServeUntil([&] { return asker.returned.load(); }));
    EXPECT_EQ(asker.answer, IDOK);
    // The closed box is deleted through a deferred delete, so those events must be sent before it
    // stops being counted as visible.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(VisibleBox(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Icons, BoxForAnotherThread,
                         ::testing::Values(IconCase{MB_OK, QMessageBox::NoIcon},
                                           IconCase{MB_ICONINFORMATION, QMessageBox::Information},
                                           IconCase{0x10u, QMessageBox::Critical},
                                           IconCase{0x20u, QMessageBox::Question},
                                           IconCase{0x30u, QMessageBox::Warning}));

TEST(BoxClosing, ReleasesEveryWaitingThreadAndClosesTheirBoxes) {
    // Two callers, each blocked in its own box, so one close has to release both.
    Asker first(L"one", L"error", MB_ICONINFORMATION);
    Asker second(L"two", L"error", MB_ICONINFORMATION);
    ASSERT_TRUE(ServeUntil([&] { return VisibleBoxCount() == 2; }));
    // Answers every waiting caller with IDOK, as the expectations below check.
    platform::CloseMessageBoxesOfOtherThreads();
    ASSERT_TRUE(ServeUntil([&] { return first.returned && second.returned; }));
    EXPECT_EQ(first.answer, IDOK);
    EXPECT_EQ(second.answer, IDOK);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(VisibleBoxCount(), 0);
}

TEST(BoxClosing, FromAnotherThreadAlsoWorks) {
    Asker asker(L"three", L"error", MB_ICONINFORMATION);
    ASSERT_TRUE(ServeUntil([] { return VisibleBox() != nullptr; }));
    // Closing works when called off the GUI thread as well; the GUI thread still has to serve
    // events for the box to go away.
    std::thread closer([] { platform::CloseMessageBoxesOfOtherThreads(); });
    closer.join();
    ASSERT_TRUE(ServeUntil([&] { return asker.returned.load(); }));
    ASSERT_TRUE(ServeUntil([] { return VisibleBox() == nullptr; }));
}

TEST(BoxClosing, WithNothingOpenDoesNothing) {
    // With no box open, the call returns without any box appearing.
    platform::CloseMessageBoxesOfOtherThreads();
    EXPECT_EQ(VisibleBox(), nullptr);
}

TEST(Recorder, ReplacesTheBoxOnEveryThreadAndGivesItsAnswer) {
    std::atomic<int> calls{0};
    std::wstring seenText, seenCaption;
    unsigned int seenType = 0;
    platform::testing::SetMessageBoxRecorder(
        [&](const std::wstring& text, const std::wstring& caption, unsigned int type) {
            ++calls;
            seenText = text;
            seenCaption = caption;
            seenType = type;
            // Any value the recorder returns becomes MessageBoxW's result, here 7, on whichever
            // thread called.
            return 7;
        });
    EXPECT_EQ(MessageBoxW(nullptr, L"加载Iphlpapi.dll出错", L"error", MB_ICONINFORMATION), 7);
    EXPECT_EQ(seenText, L"加载Iphlpapi.dll出错");
    EXPECT_EQ(seenCaption, L"error");
    EXPECT_EQ(seenType, static_cast<unsigned int>(MB_ICONINFORMATION));
    int fromThread = 0;
    std::thread t([&] { fromThread = MessageBoxW(nullptr, nullptr, nullptr, MB_OK); });
    t.join();
    EXPECT_EQ(fromThread, 7);
    // Null text reaches the recorder as an empty string.
    EXPECT_EQ(seenText, L"");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(VisibleBox(), nullptr);
    // Removes the recorder so later tests show real boxes.
    platform::testing::SetMessageBoxRecorder(nullptr);
}

} // namespace

int main(int argc, char** argv) {
    // The QApplication is made on the main thread before any test runs, which makes this thread
    // the GUI thread the box tests rely on.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

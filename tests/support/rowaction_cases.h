// The row actions' cases that hold wherever the window runs. The Linux test
// plays them on rows it makes, the Windows test on the real rows of a program
// it started: which items the context menu enables on each kind of row, what
// the window tells for each code SetTcpEntry gives, and the rows whose
// process it refuses to end.
#pragma once

#include "platform.h"
#include "rowactions.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QFileInfo>
#include <QList>
#include <QMenu>
#include <QStringList>
#include <QTableWidget>
#include <QtTest>

#include <vector>

Q_DECLARE_METATYPE(RowActions::EndResult)

namespace rowcases {

// ---------------------------------------------------------------- menu

// The rows the menu tells apart; Below is a click below the last row.
enum class RowKind { Connection, Listener, Udp, Below };

// Columns "kind" and "enabled" (copy, copy all, close, end).
inline void MenuCases(bool bBelowTheRows) {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QList<bool>>("enabled");
    QTest::newRow("connection") << int(RowKind::Connection) << QList<bool>{true, true, true, true};
    QTest::newRow("listener") << int(RowKind::Listener) << QList<bool>{true, true, false, true};
    QTest::newRow("udp") << int(RowKind::Udp) << QList<bool>{true, true, false, true};
    if (bBelowTheRows)
        QTest::newRow("no row") << int(RowKind::Below) << QList<bool>{false, true, false, false};
}

inline QStringList MenuTexts() {
    return {QStringLiteral("复制"), QStringLiteral("复制全部"), QStringLiteral("关闭连接"),
            QStringLiteral("结束进程")};
}

// Right-clicks the table over row nRow (-1: below the rows) as a person
// would, and waits for the menu; false when it did not show.
inline bool OpenMenu(QTableWidget* pTable, const RowActions* pActions, int nRow) {
    QWidget* pViewport = pTable->viewport();
    QPoint at(10, pViewport->height() - 5);
    if (nRow >= 0) {
        const QModelIndex index = pTable->model()->index(nRow, 1);
        pTable->scrollTo(index);
        at = pTable->visualRect(index).center();
    }
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, pViewport->mapToGlobal(at));
    QApplication::sendEvent(pViewport, &event);
    return QTest::qWaitFor([pActions] { return pActions->Menu()->isVisible(); });
}

// The menu's items in their order, separators left out: their texts, and
// whether each is enabled.
inline QStringList MenuItemTexts(const QMenu* pMenu) {
    QStringList texts;
    for (const QAction* pAction : pMenu->actions()) {
        if (!pAction->isSeparator())
            texts << pAction->text();
    }
    return texts;
}

inline QList<bool> MenuItemsEnabled(const QMenu* pMenu) {
    QList<bool> enabled;
    for (const QAction* pAction : pMenu->actions()) {
        if (!pAction->isSeparator())
            enabled << pAction->isEnabled();
    }
    return enabled;
}

// Clicks an item of the open menu, which runs it (when it is enabled) and
// closes the menu.
inline void ClickMenuItem(QMenu* pMenu, QAction* pAction) {
    QTest::mouseClick(pMenu, Qt::LeftButton, Qt::NoModifier, pMenu->actionGeometry(pAction).center());
}

// ---------------------------------------------------------------- close

struct CloseCase {
    const char* tag;
    DWORD code;     // what SetTcpEntry answers
    QString reason; // the box's reason; empty: no box
};

inline const std::vector<CloseCase>& CloseCases() {
    static const std::vector<CloseCase> cases = {
        {"closed", NO_ERROR, QString()},
        {"gone already", ERROR_NOT_FOUND, QString()},
        // Windows' answer to a program that is not elevated.
        {"not elevated", 317, QStringLiteral("需要管理员权限。")},
        {"access denied", ERROR_ACCESS_DENIED, QStringLiteral("需要管理员权限。")},
        {"not supported", ERROR_NOT_SUPPORTED, QStringLiteral("系统不支持关闭连接。")},
        {"invalid", ERROR_INVALID_PARAMETER, QStringLiteral("系统不接受这个连接的参数。")},
        {"timeout", ERROR_TIMEOUT, QStringLiteral("系统没有及时响应。")},
        {"other", 4321, QStringLiteral("系统返回错误码 4321。")},
    };
    return cases;
}

// The reason the window gives for a code: the case's, or the plain code.
inline QString CloseReason(DWORD dwCode) {
    for (const CloseCase& c : CloseCases()) {
        if (c.code == dwCode)
            return c.reason;
    }
    return QStringLiteral("系统返回错误码 %1。").arg(dwCode);
}

// ---------------------------------------------------------------- end process

// This program's file name, as a row of its own would name it.
inline QString OwnName() {
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

// The rows whose process is not ended. Columns "name" (the row's name),
// "pid" (0, or -1: a running process the test started, -2: this program),
// "result", "asked" (whether the confirmation came first) and "text" (the
// last box's text, $pid standing for the row's PID).
inline void EndRefusalCases() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("pid");
    QTest::addColumn<RowActions::EndResult>("result");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<QString>("text");
    using EndResult = RowActions::EndResult;
    QTest::newRow("pid 0") << QString() << 0 << EndResult::NoProcess << false
                           << QStringLiteral("这一行没有所属的进程（PID 0），无法结束。");
    QTest::newRow("this program") << OwnName() << -2 << EndResult::OwnProcess << false
                                  << OwnName() + QStringLiteral("（PID $pid）是本程序自己，不能在这里结束。");
    QTest::newRow("no name") << QString() << -1 << EndResult::UnknownProgram << false
                             << QStringLiteral("不知道 PID $pid 运行的是哪个程序，没有结束它。");
    // The ID runs another program than the row names: what a row shows
    // after its process ended and the ID went to a new one.
    // The name also holds what the box's text is made with.
    QTest::newRow("reused id") << QStringLiteral("other%1program") << -1 << EndResult::OtherProgram << true
                               << QStringLiteral("PID $pid 现在运行的不是 other%1program，没有结束它。");
}

} // namespace rowcases

// The main window on the offscreen platform: its form and table set-up, the
// rows the add slots make, the refresh cycle, the filter and the sort. The
// whole suite runs twice: with the row index and with the plain scans.
#include "connection.h"
#include "conninfo.h"
#include "eventdispatcher.h"
#include "fonts.h"
#ifndef _WIN32
#include "kernel_thread.h"
#endif
#include "nofocusdelegate.h"
#include "pingsink.h"
#include "platform.h"
#include "tarvex.h"
#include "testhooks.h"
#include "wine.h"
#include "worker_boxes.h"
#include "workthread.h"

#ifndef _WIN32
#include "linux/icons/iconimage.h"
#endif

#include <QApplication>
#include <QFileInfo>
#include <QFontInfo>
#include <QLineEdit>
#include <QMetaMethod>
#include <QNetworkProxy>
#include <QPainter>
#include <QProcess>
#include <QProxyStyle>
#include <QScreen>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTcpServer>
#include <QTextDocument>
#include <QTimer>
#include <QUdpSocket>
#include <QWindow>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

namespace {

// The PID a record carries when this process owns the row.
DWORD OwnPid() {
    return static_cast<DWORD>(QCoreApplication::applicationPid());
}

// A process that is there for a while: a copy of this program that only waits.
const char kIdleChildOption[] = "--idle-child";
// Starts this same executable with the option and the seconds; main then sleeps that long and
// exits with 0 before making any Qt object. Waits up to 10000 ms for the start. nSeconds 0 gives a
// process that ends at once.
bool StartIdleChild(QProcess& child, int nSeconds) {
    child.start(QCoreApplication::applicationFilePath(),
                {QString::fromLatin1(kIdleChildOption), QString::number(nSeconds)});
    return child.waitForStarted(10000);
}

// Whether a process can no longer be opened as the ageing pass opens it. Wine
// lets go of an ended process a moment after its end, not at once.
bool ProcessGone(DWORD dwPid) {
    HANDLE hProcess = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, dwPid);
    // A null handle counts as gone; an open one is closed again at once.
    if (hProcess == nullptr)
        return true;
    CloseHandle(hProcess);
    return false;
}

// Addresses go through inet_addr, so they are in network order; ports stay in host order, as the
// table shows them: port 80 shows "80". Protocol 6 is TCP.
ConnInfo TcpRec(const char* pszLocal, WORD wLocalPort, const char* pszRemote, WORD wRemotePort, BYTE byState,
                DWORD dwPid, HICON hIcon = nullptr) {
    ConnInfo info{};
    info.byProtocol = 6;
    info.byState = byState;
    info.dwLocalAddr = inet_addr(pszLocal);
    info.dwRemoteAddr = inet_addr(pszRemote);
    info.wLocalPort = wLocalPort;
    info.wRemotePort = wRemotePort;
    info.dwPid = dwPid;
    info.hIcon = hIcon;
    return info;
}

// The fields a UDP record leaves unset hold rubbish, as on the worker's stack.
ConnInfo UdpRec(const char* pszLocal, WORD wLocalPort, DWORD dwPid, HICON hIcon = nullptr) {
    ConnInfo info{};
    // 17 is UDP's protocol number.
    info.byProtocol = 17;
    // State and remote fields are set to non-zero values so the table is seen to ignore them: a
    // UDP row shows "*", "*" and an empty state whatever they hold.
    info.byState = 0xA5;
    info.dwLocalAddr = inet_addr(pszLocal);
    info.dwRemoteAddr = 0xDEADBEEF;
    info.wLocalPort = wLocalPort;
    info.wRemotePort = 0xBEEF;
    info.dwPid = dwPid;
    info.hIcon = hIcon;
    return info;
}

// The exact sheet the table must carry. Its four parts are joined by the three-character gap "
// \t\t", three times, which styleSheets counts.
QString TableSheet() {
    const QString strGap = QStringLiteral(" \t\t");
    return QStringLiteral("QHeaderView::section, QTableCornerButton:section{") + strGap +
           QStringLiteral("padding:3px; margin:0px; color:#DCDCDC; border:1px solid #242424;") + strGap +
           QStringLiteral("border-left-width:0px; border-right-width:1px; border-top-width:0px; "
                          "border-bottom-width:1px;") +
           strGap +
           QStringLiteral("background:qlineargradient(spread:pad,x1:0,y1:0,x2:0,y2:1,stop:0 #646464,stop:1 "
                          "#525252); }");
}

// Records the state every item is painted with.
class StateRecordingStyle : public QProxyStyle {
public:
    // Counts each item-view item drawn and keeps the state of the last one; the fields are mutable
    // because drawControl is const. Drawing still goes on to the base style.
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        if (element == CE_ItemViewItem) {
            m_nCalls++;
            m_lastState = option->state;
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }
    mutable int m_nCalls = 0;
    mutable QStyle::State m_lastState;
};

} // namespace

// One object runs the whole suite; main makes it twice, with the row index and with plain scans,
// and init hands the choice to each new window.
class TarvexTest : public QObject {
    Q_OBJECT

public:
    explicit TarvexTest(bool bUseRowIndex) : m_bUseRowIndex(bUseRowIndex) {}

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // Form and set-up.
    void formMemberOrder();
    void formTree_data();
    void formTree();
    void formLayouts_data();
    void formLayouts();
    void formWidgetSettings();
    void texts();
    void headers_data();
    void headers();
    void tableSettings();
    void selectionAndEditing();
    void rowsAppearOnScreen();
    void layoutCatchesUpAfterABurst();
    void delegateClearsFocus_data();
    void delegateClearsFocus();
    void styleSheets();
    void bannerAndLinks();
    void fontSubstitute();
    void eventDispatcherChoice_data();
    void eventDispatcherChoice();
    void metaObject_data();
    void metaObject();
    void workThreadClass();
    void checkBoxesAndHeaderAreConnected();
    void timerRemovesRows();
    void notifyConnDeliversBlocking();
    void notifyConnIgnoresOtherCodes();
    void realWorkerShowsLoopbackListener();

    // Rows.
    void rowCells();
    void rowRefresh_data();
    void rowRefresh();
    void tcpNeverMatchesUdp();
    void samePortOtherPidRefreshesOldRow();
    void groupingAfterLastRowOfPid();
    void groupingAfterSort();
    void hiddenRowRefreshedStaysHidden();
    void rowAddedUnderFilterIsVisible();
    void icons();
    void processNames();
    void freezeDropsRecords();
    void badRecords();
    void duplicateIdentityTopmostWins();

    // Refresh, filter, sort.
    void ageLimit_data();
    void ageLimit();
    void ageAcrossWrap();
    void adjacentStaleRowsAllGo();
    void onlyEndedProcessesLoseRowsEarly();
    void ownerFoundRemakesRowOfPidZero();
    void freezeKeepsRowsUntilUnfrozen();
    void filter();
    void sortFlipsDirectionAcrossColumns();
    void sortIntegerColumnsByValue_data();
    void sortIntegerColumnsByValue();
    void sortNamesInLocaleOrder();
    void onUpdateUiChangesNothing();

    // The index against the table.
    void indexAfterSortRemovalAndReinsertion();
    void indexWithReusedPid();
    void indexFollowsEditsFromElsewhere();
    void indexMatchesScanOverRandomOperations();

private:
    QTableWidget* Table() const { return m_pWnd->ui.tableWidget; }
    // Takes the record by value, so a change the slot makes to it never reaches the caller;
    // rowCells and freezeDropsRecords call the slot directly to see such changes.
    void Tcp(ConnInfo info) { m_pWnd->OnAddTcpConn(&info); }
    void Udp(ConnInfo info) { m_pWnd->OnAddUdpConn(&info); }
    // An empty string for a missing item, as in a row made by insertRow.
    QString Cell(int nRow, int nCol) const {
        const QTableWidgetItem* pItem = Table()->item(nRow, nCol);
        return pItem != nullptr ? pItem->text() : QString();
    }
    QStringList Column(int nCol) const {
        QStringList texts;
        for (int nRow = 0; nRow < Table()->rowCount(); ++nRow)
            texts << Cell(nRow, nCol);
        return texts;
    }
    QStringList RowTexts(int nRow) const {
        QStringList texts;
        // The eight columns, from the process name to the state.
        for (int nCol = 0; nCol < 8; ++nCol)
            texts << Cell(nRow, nCol);
        return texts;
    }
    // Column 7's UserRole holds the tick count when the row was made or last refreshed; the ageing
    // pass compares it with GetTickCount.
    uint Tick(int nRow) const { return Table()->item(nRow, 7)->data(Qt::UserRole).toUInt(); }
    // Sets the tick as if the row were last refreshed dwAge ms ago. The subtraction is unsigned,
    // so near the counter's start it wraps just as the window's own difference does.
    void SetAge(int nRow, DWORD dwAge) {
        Table()->item(nRow, 7)->setData(Qt::UserRole, QVariant(static_cast<uint>(GetTickCount() - dwAge)));
    }
    // Moves the tick counter; only the Linux layer can (the cases that need it
    // are skipped on Windows, where the counter is the system's).
    void SetShift(std::uint32_t uShift) {
        // Kept so a later shift can add to it, as ageAcrossWrap does.
        m_uShift = uShift;
#ifndef _WIN32
        platform::testing::SetTickCountShift(uShift);
#endif
    }
    void AddRow(const QString& strName, const QString& strPid, const QString& strLocalPort,
                const QString& strState = QStringLiteral("ESTAB")) {
        m_pWnd->InsertConnRow(QIcon(), strName, strPid, QStringLiteral("TCP"), QStringLiteral("127.0.0.1"),
                              strLocalPort, QStringLiteral("127.0.0.2"), QStringLiteral("80"), strState);
    }
    // What a scan from the top finds, computed here independently of the window.
    int ScanLastRowOfPid(const QString& strPid) const {
        int nLast = -1;
        for (int nRow = 0; nRow < Table()->rowCount(); ++nRow) {
            if (Cell(nRow, 1) == strPid)
                nLast = nRow;
        }
        return nLast;
    }
    // The first row from the top whose identity cells equal row nRow's: protocol, local address
    // and port, and for TCP also remote address and port; the PID is not part of it. Since nRow
    // matches itself, the result is at most nRow.
    int ScanFirstRowLike(int nRow) const {
        const bool bUdp = Cell(nRow, 2) == QLatin1String("UDP");
        const int nLastCol = bUdp ? 4 : 6;
        for (int nOther = 0; nOther < Table()->rowCount(); ++nOther) {
            bool bSame = true;
            for (int nCol = 2; nCol <= nLastCol && bSame; ++nCol)
                bSame = Cell(nOther, nCol) == Cell(nRow, nCol);
            if (bSame)
                return nOther;
        }
        return -1;
    }
    // Compares the window's two lookups with these scans for every PID and every row.
    void CheckIndexAgainstScan();

    // Index or scan, fixed for this object's lifetime.
    bool m_bUseRowIndex;
    std::unique_ptr<Tarvex> m_pWnd;
    // Whether the window's update timer ran when the window was made; read in init before stopping
    // it, checked by checkBoxesAndHeaderAreConnected.
    bool m_bTimerWasActive = false;
    // The shift last given to SetShift.
    std::uint32_t m_uShift = 0;
    LoopbackPingSink m_pingSink;
    // Answers the boxes the worker shows, so none blocks a test.
    WorkerBoxAnswerer m_boxes;
};

void TarvexTest::initTestCase() {
    qInfo("row lookups: %s", m_bUseRowIndex ? "index" : "scan");
    // The window's start-up ping goes to a loopback sink that never answers,
    // so no test sends anything off this machine.
    QVERIFY(m_pingSink.Listen());
    m_boxes.Start();
}

// The shift is reset before the window is made, so the window starts on the real counter.
void TarvexTest::init() {
    SetShift(0);
    m_pWnd.reset(new Tarvex());
    // The records come from the test from here on.
    g_Connection.StopThread();
    // Read before stopping, since afterwards it would always be false.
    m_bTimerWasActive = m_pWnd->m_pUpdateTimer->isActive();
    m_pWnd->m_pUpdateTimer->stop();
    // Drops any rows the worker added before it stopped.
    Table()->setRowCount(0);
    // The lookup choice is a member of each window, so each new window gets it again.
    m_pWnd->m_bUseRowIndex = m_bUseRowIndex;
}

void TarvexTest::cleanup() {
    // The window is destroyed before the tick counter returns to the real one.
    m_pWnd.reset();
    SetShift(0);
}

// ---------------------------------------------------------------- form

void TarvexTest::formMemberOrder() {
    // The form struct must hold exactly these 24 pointers and nothing else, in this order: member
    // i sits at offset i * sizeof(void*). With 8-byte pointers tableWidget, member 16, is at byte
    // 128, and the struct is 192 bytes.
    const Ui_TarvexClass& form = m_pWnd->ui;
    const void* const members[] = {
        &form.verticalLayout_3,
        &form.stackedWidget,
        &form.page,
        &form.verticalLayout,
        &form.verticalSpacer,
        &form.horizontalLayout_3,
        &form.horizontalSpacer,
        &form.toolButton_DSC,
        &form.toolButton_DT,
        &form.toolButton_PT,
        &form.horizontalSpacer_2,
        &form.verticalSpacer_2,
        &form.page_3,
        &form.horizontalLayout_4,
        &form.verticalLayout_5,
        &form.horizontalLayout_10,
        &form.tableWidget,
        &form.horizontalLayout,
        &form.labelBanner,
        &form.verticalLayout_2,
        &form.checkBoxAutoUpdate,
        &form.checkBoxViewListen,
        &form.horizontalLayout_2,
        &form.label_2,
    };
    // The number of entries, derived from the array so the count check below catches an entry
    // added or dropped.
    const std::size_t nMembers = sizeof(members) / sizeof(members[0]);
    QCOMPARE(nMembers, std::size_t(24));
    QCOMPARE(sizeof(Ui_TarvexClass), nMembers * sizeof(void*));
    for (std::size_t i = 0; i < nMembers; ++i) {
        const auto nOffset = static_cast<const char*>(members[i]) - reinterpret_cast<const char*>(&form);
        QCOMPARE(static_cast<std::size_t>(nOffset), i * sizeof(void*));
    }
    // Spacers have no object name.
    QVERIFY(form.verticalSpacer->widget() == nullptr && form.verticalSpacer->layout() == nullptr);
}

// One row per named object: its class and the objectName of its parent. Widgets in a layout are
// parented to the layout's widget, so tableWidget's parent is page_3, not horizontalLayout_10; a
// nested layout's parent is the layout that holds it.
void TarvexTest::formTree_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");
    auto add = [](const char* pszName, const char* pszClass, const char* pszParent) {
        QTest::newRow(pszName) << QString::fromLatin1(pszName) << QString::fromLatin1(pszClass)
                               << QString::fromLatin1(pszParent);
    };
    add("verticalLayout_3", "QVBoxLayout", "TarvexClass");
    add("stackedWidget", "QStackedWidget", "TarvexClass");
    add("page", "QWidget", "stackedWidget");
    add("verticalLayout", "QVBoxLayout", "page");
    add("horizontalLayout_3", "QHBoxLayout", "verticalLayout");
    add("toolButton_DSC", "QToolButton", "page");
    add("toolButton_DT", "QToolButton", "page");
    add("toolButton_PT", "QToolButton", "page");
    add("page_3", "QWidget", "stackedWidget");
    add("horizontalLayout_4", "QHBoxLayout", "page_3");
    add("verticalLayout_5", "QVBoxLayout", "horizontalLayout_4");
    add("horizontalLayout_10", "QHBoxLayout", "verticalLayout_5");
    add("tableWidget", "QTableWidget", "page_3");
    add("horizontalLayout", "QHBoxLayout", "verticalLayout_5");
    add("labelBanner", "QLabel", "page_3");
    add("verticalLayout_2", "QVBoxLayout", "horizontalLayout");
    add("checkBoxAutoUpdate", "QCheckBox", "page_3");
    add("checkBoxViewListen", "QCheckBox", "page_3");
    add("horizontalLayout_2", "QHBoxLayout", "verticalLayout_5");
    add("label_2", "QLabel", "page_3");
}

void TarvexTest::formTree() {
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, parentName);
    QCOMPARE(m_pWnd->objectName(), QStringLiteral("TarvexClass"));
    // findChild searches the whole tree, so an object at any depth is found.
    const QObject* pObject = m_pWnd->findChild<QObject*>(name);
    QVERIFY(pObject != nullptr);
    QCOMPARE(QString::fromLatin1(pObject->metaObject()->className()), className);
    QVERIFY(pObject->parent() != nullptr);
    QCOMPARE(pObject->parent()->objectName(), parentName);
}

// Spacing, the four margins in the order getContentsMargins gives them (left, top, right, bottom)
// and the items in layout order.
void TarvexTest::formLayouts_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("spacing");
    QTest::addColumn<QList<int>>("margins"); // -1: the default, not checked
    QTest::addColumn<QStringList>("items");  // "|" for a spacer
    auto add = [](const char* pszName, int nSpacing, QList<int> margins, QStringList items) {
        QTest::newRow(pszName) << QString::fromLatin1(pszName) << nSpacing << margins << items;
    };
    add("verticalLayout_3", 6, {0, 0, 0, 0}, {"stackedWidget"});
    add("verticalLayout", 6, {11, 11, 11, 11}, {"|", "horizontalLayout_3", "|"});
    add("horizontalLayout_3", 70, {-1, -1, -1, -1},
        {"|", "toolButton_DSC", "toolButton_DT", "toolButton_PT", "|"});
    add("horizontalLayout_4", 6, {0, 0, 0, 9}, {"verticalLayout_5"});
    add("verticalLayout_5", 8, {-1, -1, -1, -1},
        {"horizontalLayout_10", "horizontalLayout", "horizontalLayout_2"});
    add("horizontalLayout_10", 6, {-1, -1, -1, -1}, {"tableWidget"});
    add("horizontalLayout", 6, {10, -1, 10, -1}, {"labelBanner", "verticalLayout_2"});
    add("verticalLayout_2", 6, {-1, -1, -1, -1}, {"checkBoxAutoUpdate", "checkBoxViewListen"});
    add("horizontalLayout_2", 6, {10, -1, 10, -1}, {"label_2"});
}

void TarvexTest::formLayouts() {
    QFETCH(QString, name);
    QFETCH(int, spacing);
    QFETCH(QList<int>, margins);
    QFETCH(QStringList, items);
    const QLayout* pLayout = m_pWnd->findChild<QLayout*>(name);
    QVERIFY(pLayout != nullptr);
    QCOMPARE(pLayout->spacing(), spacing);
    int l = 0, t = 0, r = 0, b = 0;
    pLayout->getContentsMargins(&l, &t, &r, &b);
    const int actual[] = {l, t, r, b};
    for (int i = 0; i < 4; ++i) {
        if (margins.at(i) >= 0)
            QCOMPARE(actual[i], margins.at(i));
    }
    QStringList actualItems;
    // Each item is a spacer, a widget or a nested layout; widgets and layouts are named by
    // objectName, spacers by "|".
    for (int i = 0; i < pLayout->count(); ++i) {
        QLayoutItem* pItem = pLayout->itemAt(i);
        if (pItem->spacerItem() != nullptr)
            actualItems << QStringLiteral("|");
        else if (pItem->widget() != nullptr)
            actualItems << pItem->widget()->objectName();
        else
            actualItems << pItem->layout()->objectName();
    }
    QCOMPARE(actualItems, items);
}

// Size, font, style, icon, pages and spacers of the form. The window shows page_3, the table page;
// page and its three tool buttons, without icon or text, are not current.
void TarvexTest::formWidgetSettings() {
    const Ui_TarvexClass& form = m_pWnd->ui;
    QCOMPARE(m_pWnd->size(), QSize(964, 467));
    QCOMPARE(m_pWnd->font().family(), QStringLiteral("宋体"));
    QCOMPARE(m_pWnd->font().pointSize(), 9);
    QCOMPARE(m_pWnd->styleSheet(), QStringLiteral("margin:0px;"));
    QVERIFY(m_pWnd->testAttribute(Qt::WA_StyledBackground));
    const QImage appImage(QStringLiteral(":/Resources/app.png"));
    QVERIFY(!appImage.isNull());
    QVERIFY(!m_pWnd->windowIcon().isNull());

    QCOMPARE(form.stackedWidget->minimumSize(), QSize(0, 300));
    QCOMPARE(form.stackedWidget->styleSheet(), QStringLiteral("margin:0;"));
    QCOMPARE(form.stackedWidget->count(), 2);
    QCOMPARE(form.stackedWidget->widget(0), form.page);
    QCOMPARE(form.stackedWidget->widget(1), form.page_3);
    QCOMPARE(form.stackedWidget->currentIndex(), 1);

    for (const QToolButton* pButton : {form.toolButton_DSC, form.toolButton_DT, form.toolButton_PT}) {
        QCOMPARE(pButton->minimumSize(), QSize(100, 100));
        QVERIFY(pButton->icon().isNull());
        QVERIFY(pButton->text().isEmpty());
    }
    QCOMPARE(form.toolButton_DSC->iconSize(), QSize(64, 64));

    struct Spacer {
        QSpacerItem* pItem;
        QSize size;
        QSizePolicy::Policy horizontal;
        QSizePolicy::Policy vertical;
    };
    const Spacer spacers[] = {
        {form.verticalSpacer, QSize(20, 119), QSizePolicy::Minimum, QSizePolicy::Expanding},
        {form.verticalSpacer_2, QSize(20, 119), QSizePolicy::Minimum, QSizePolicy::Expanding},
        {form.horizontalSpacer, QSize(40, 20), QSizePolicy::Expanding, QSizePolicy::Minimum},
        {form.horizontalSpacer_2, QSize(40, 20), QSizePolicy::Expanding, QSizePolicy::Minimum},
    };
    for (const Spacer& spacer : spacers) {
        QCOMPARE(spacer.pItem->sizeHint(), spacer.size);
        QCOMPARE(spacer.pItem->sizePolicy().horizontalPolicy(), spacer.horizontal);
        QCOMPARE(spacer.pItem->sizePolicy().verticalPolicy(), spacer.vertical);
    }

    // Both boxes start unchecked; the auto-update flag is the opposite of its box, so it starts
    // true.
    QVERIFY(!form.checkBoxAutoUpdate->isChecked());
    QVERIFY(!form.checkBoxViewListen->isChecked());
    QVERIFY(m_pWnd->m_bAutoUpdate);
    QVERIFY(!m_pWnd->m_bOnlyViewListen);
    QVERIFY(!m_pWnd->m_bSortDescending);
}

// The window title, the labels of the two boxes and the rich-text link label, which holds one
// paragraph with one link.
void TarvexTest::texts() {
    const Ui_TarvexClass& form = m_pWnd->ui;
    QCOMPARE(m_pWnd->windowTitle(), QStringLiteral("TCP端口查看工具  v1.0"));
    QCOMPARE(form.checkBoxAutoUpdate->text(), QStringLiteral("停止自动刷新"));
    QCOMPARE(form.checkBoxViewListen->text(), QStringLiteral("仅查看TCP监听端口"));
    const QString strLink = form.label_2->text();
    QVERIFY(Qt::mightBeRichText(strLink));
    QVERIFY(strLink.contains(QStringLiteral("<a href=\"http://tarvex.example.com/\">")));
    QVERIFY(strLink.contains(QStringLiteral("<span style=\" text-decoration: underline; color:#0000ff;\">")));
    QCOMPARE(strLink.count(QStringLiteral("<p>")), 1);
    QCOMPARE(strLink.count(QStringLiteral("<a ")), 1);
    // The form's placeholder is replaced by the banner.
    QVERIFY(form.labelBanner->text() != QStringLiteral("TextLabel"));
}

// width 0 stands for the header's default section size.
void TarvexTest::headers_data() {
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("width"); // 0: the header's default
    QTest::newRow("process") << 0 << QStringLiteral("进 程") << 150;
    QTest::newRow("pid") << 1 << QStringLiteral("PID") << 0;
    QTest::newRow("protocol") << 2 << QStringLiteral("协议") << 0;
    QTest::newRow("local address") << 3 << QStringLiteral("本地地址") << 150;
    QTest::newRow("local port") << 4 << QStringLiteral("本地端口") << 0;
    QTest::newRow("remote address") << 5 << QStringLiteral("远程地址") << 150;
    QTest::newRow("remote port") << 6 << QStringLiteral("远程端口") << 0;
    QTest::newRow("state") << 7 << QStringLiteral("状态") << 0;
}

// Every header item has its own bold font, weight 75 at 10 points, set through FontRole, and every
// section resizes interactively. Column 7 is left out of the width check.
void TarvexTest::headers() {
    QFETCH(int, column);
    QFETCH(QString, text);
    QFETCH(int, width);
    QCOMPARE(Table()->columnCount(), 8);
    const QTableWidgetItem* pItem = Table()->horizontalHeaderItem(column);
    QVERIFY(pItem != nullptr);
    QCOMPARE(pItem->text(), text);
    QCOMPARE(pItem->font().weight(), 75);
    QCOMPARE(pItem->font().pointSize(), 10);
    QVERIFY(pItem->data(Qt::FontRole).isValid());
    const QHeaderView* pHeader = Table()->horizontalHeader();
    QCOMPARE(pHeader->sectionResizeMode(column), QHeaderView::Interactive);
    if (column == 7)
        return; // stretched; see tableSettings
    QCOMPARE(pHeader->sectionSize(column), width != 0 ? width : pHeader->defaultSectionSize());
}

// The table forbids editing, selects whole single rows, hides its vertical header and does not
// sort by itself: sorting goes through the window's sortTableByCol. The delegate has no parent.
void TarvexTest::tableSettings() {
    QTableWidget* pTable = Table();
    QHeaderView* pHeader = pTable->horizontalHeader();
    QCOMPARE(pTable->verticalHeader()->defaultSectionSize(), 25);
    QCOMPARE(pHeader->minimumHeight(), 25);
    QVERIFY(pHeader->isSortIndicatorShown());
    QVERIFY(pHeader->stretchLastSection());
    QVERIFY(!pHeader->highlightSections());
    QCOMPARE(pTable->editTriggers(), QAbstractItemView::EditTriggers(QAbstractItemView::NoEditTriggers));
    QCOMPARE(pTable->frameShape(), QFrame::NoFrame);
    QCOMPARE(pTable->selectionMode(), QAbstractItemView::SingleSelection);
    QCOMPARE(pTable->selectionBehavior(), QAbstractItemView::SelectRows);
    QVERIFY(pTable->showGrid());
    QVERIFY(pTable->verticalHeader()->isHidden());
    QVERIFY(!pTable->isSortingEnabled());
    QVERIFY(dynamic_cast<NoFocusDelegate*>(pTable->itemDelegate()) != nullptr);
    QVERIFY(pTable->itemDelegate()->parent() == nullptr);

    // One row, so its height can be read.
    Tcp(TcpRec("127.0.0.1", 80, "127.0.0.2", 5000, MIB_TCP_STATE_ESTAB, OwnPid()));
    m_pWnd->resize(1400, 500); // room for the last column to stretch into
    m_pWnd->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_pWnd.get()));
    QCOMPARE(pTable->rowHeight(0), 25);
    QVERIFY(!pTable->verticalHeader()->isVisible());
    // The last column takes what the others leave.
    int nOthers = 0;
    for (int nCol = 0; nCol < 7; ++nCol)
        nOthers += pHeader->sectionSize(nCol);
    const int nViewport = pTable->viewport()->width();
    QVERIFY(nViewport > nOthers);
    // The last section fills what the first seven leave of the viewport; the window is 1400 wide
    // so that there is room left over.
    QCOMPARE(pHeader->sectionSize(7), nViewport - nOthers);
    // The user can still resize a column.
    pHeader->resizeSection(2, 123);
    QCOMPARE(pHeader->sectionSize(2), 123);
}

// Clicks, a double-click, F2 and typing on three rows: a click selects a whole row, the next click
// replaces it, and no editor ever opens, so the cells keep their text.
void TarvexTest::selectionAndEditing() {
    for (WORD wPort = 1; wPort <= 3; ++wPort)
        Tcp(TcpRec("127.0.0.1", wPort, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, OwnPid()));
    m_pWnd->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_pWnd.get()));
    QTableWidget* pTable = Table();
    auto click = [pTable](int nRow, int nCol) {
        const QRect rect = pTable->visualRect(pTable->model()->index(nRow, nCol));
        QTest::mouseClick(pTable->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
    };
    click(1, 3);
    QModelIndexList selected = pTable->selectionModel()->selectedIndexes();
    // All 8 cells of one row.
    QCOMPARE(selected.size(), 8);
    for (const QModelIndex& index : selected)
        QCOMPARE(index.row(), 1);
    click(2, 5);
    selected = pTable->selectionModel()->selectedRows();
    QCOMPARE(selected.size(), 1);
    QCOMPARE(selected.first().row(), 2);

    const QStringList before = RowTexts(2);
    const QRect rect = pTable->visualRect(pTable->model()->index(2, 5));
    QTest::mouseDClick(pTable->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
    QTest::keyClick(pTable, Qt::Key_F2);
    QTest::keyClicks(pTable, QStringLiteral("x"));
    for (const QLineEdit* pEditor : pTable->findChildren<QLineEdit*>())
        QVERIFY(!pEditor->isVisible());
    // Focus is not in an editor either.
    QVERIFY(qobject_cast<QLineEdit*>(QApplication::focusWidget()) == nullptr);
    QCOMPARE(RowTexts(2), before);
}

// What the screen shows, not what the widget would draw if asked: the rows
// reach the window's backing store while records keep arriving.
void TarvexTest::rowsAppearOnScreen() {
    // Grabs from the screen what the window's backing store holds, cut to the table's viewport,
    // once empty and once after five records.
    m_pWnd->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_pWnd.get()));
    QWidget* pViewport = Table()->viewport();
    auto shot = [this, pViewport]() {
        const QImage window = m_pWnd->windowHandle()->screen()->grabWindow(m_pWnd->winId()).toImage();
        return window.copy(QRect(pViewport->mapTo(m_pWnd.get(), QPoint(0, 0)), pViewport->size()));
    };
    const QImage empty = shot();
    QVERIFY(!empty.isNull());
    for (WORD wPort = 1; wPort <= 5; ++wPort)
        Tcp(TcpRec("127.0.0.1", wPort, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, OwnPid()));
    // Painting is deferred, so the test waits up to 5000 ms for the screen to change.
    QTRY_VERIFY_WITH_TIMEOUT(shot() != empty, 5000);
    // The rows' band differs from the empty table; below them nothing changed.
    const QImage withRows = shot();
    const int nBelow = Table()->rowViewportPosition(4) + Table()->rowHeight(4) + 2;
    QVERIFY(nBelow < withRows.height());
    QCOMPARE(withRows.copy(0, nBelow, withRows.width(), withRows.height() - nBelow),
             empty.copy(0, nBelow, empty.width(), empty.height() - nBelow));
    QVERIFY(withRows.copy(0, 0, withRows.width(), nBelow) != empty.copy(0, 0, empty.width(), nBelow));
}

// While records flow the table's layout is held and made once afterwards:
// the scroll range must then cover every row, and rows added later by other
// means must be laid out as usual again.
void TarvexTest::layoutCatchesUpAfterABurst() {
    // A 300-record burst: while m_pTablePaintTimer runs the layout is held; once it stops, the
    // scroll range must already cover every row, so a fresh doItemsLayout leaves the maximum as it
    // is.
    m_pWnd->resize(800, 400);
    m_pWnd->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_pWnd.get()));
    QScrollBar* pBar = Table()->verticalScrollBar();
    // An empty table has no scroll range.
    QCOMPARE(pBar->maximum(), 0);
    for (WORD wPort = 1; wPort <= 300; ++wPort)
        Tcp(TcpRec("127.0.0.1", wPort, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, OwnPid()));
    // The burst is over once the paint timer has stopped; processEvents then lets pending layout
    // work finish.
    QTRY_VERIFY_WITH_TIMEOUT(!m_pWnd->m_pTablePaintTimer->isActive(), 5000);
    QCoreApplication::processEvents();
    const int nAfterBurst = pBar->maximum();
    QVERIFY(nAfterBurst > 0);
    // What a layout made now finds: nothing left to catch up.
    Table()->doItemsLayout();
    QCOMPARE(pBar->maximum(), nAfterBurst);
    // Outside a burst, the view follows the row count by itself.
    Table()->setRowCount(Table()->rowCount() + 100);
    QTRY_VERIFY_WITH_TIMEOUT(pBar->maximum() > nAfterBurst, 5000);
}

// Each case gives a painting state and the state the style must receive: the same state without
// State_HasFocus.
void TarvexTest::delegateClearsFocus_data() {
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("expected");
    const int nBase = QStyle::State_Enabled | QStyle::State_Active;
    QTest::newRow("focus") << (nBase | QStyle::State_HasFocus) << nBase;
    QTest::newRow("focus and selected")
        << (nBase | QStyle::State_HasFocus | QStyle::State_Selected) << (nBase | QStyle::State_Selected);
    QTest::newRow("no focus") << (nBase | QStyle::State_Selected) << (nBase | QStyle::State_Selected);
}

void TarvexTest::delegateClearsFocus() {
    QFETCH(int, state);
    QFETCH(int, expected);
    // The data rows combine the flags as plain ints; this pins the value of State_HasFocus they
    // rely on.
    QCOMPARE(int(QStyle::State_HasFocus), 0x100);
    // The host widget carries the recording style, so both delegates draw through it via
    // option.widget.
    StateRecordingStyle style;
    QWidget host;
    host.setStyle(&style);
    QStandardItemModel model(1, 1);
    model.setItem(0, 0, new QStandardItem(QStringLiteral("cell")));
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 80, 20);
    option.state = QStyle::State(state);
    option.widget = &host;
    QImage image(80, 20, QImage::Format_ARGB32);
    QPainter painter(&image);

    NoFocusDelegate delegate;
    // NoFocusDelegate paints once and hands the style the state without the focus flag.
    delegate.paint(&painter, option, model.index(0, 0));
    QCOMPARE(style.m_nCalls, 1);
    QCOMPARE(int(style.m_lastState), expected);

    // The recorder does see the flag when a delegate passes it on.
    QStyledItemDelegate plain;
    plain.paint(&painter, option, model.index(0, 0));
    QCOMPARE(style.m_nCalls, 2);
    QCOMPARE(int(style.m_lastState), state);
    painter.end();
}

// Compared character for character: the horizontal bar's sheet sets its height and the vertical
// one's its width, written with a space after the colon.
void TarvexTest::styleSheets() {
    QCOMPARE(Table()->horizontalScrollBar()->styleSheet(),
             QStringLiteral("QScrollBar{background:transparent; height:10px;}"
                            "QScrollBar::handle{background:lightgray; border:2px solid transparent; "
                            "border-radius:5px;}QScrollBar::handle:hover{background:gray;}"
                            "QScrollBar::sub-line{background:transparent;}"
                            "QScrollBar::add-line{background:transparent;}"));
    QCOMPARE(Table()->verticalScrollBar()->styleSheet(),
             QStringLiteral("QScrollBar{background:transparent; width: 10px;}"
                            "QScrollBar::handle{background:lightgray; border:2px solid transparent; "
                            "border-radius:5px;}QScrollBar::handle:hover{background:gray;}"
                            "QScrollBar::sub-line{background:transparent;}"
                            "QScrollBar::add-line{background:transparent;}"));
    QCOMPARE(Table()->styleSheet(), TableSheet());
    // The three gaps of TableSheet survive in the table's sheet.
    QCOMPARE(Table()->styleSheet().count(QStringLiteral(" \t\t")), 3);
}

// The banner is a logo image inside a link; both labels open links outside the window.
void TarvexTest::bannerAndLinks() {
    const QLabel* pBanner = m_pWnd->ui.labelBanner;
    QCOMPARE(pBanner->text(),
             QStringLiteral(
                 "<a href=\"http://tarvex.example.com/\"><img width=160 src=\":/images/logo2.png\"></a>"));
    QVERIFY(Qt::mightBeRichText(pBanner->text()));
    QVERIFY(pBanner->openExternalLinks());
    QVERIFY(m_pWnd->ui.label_2->openExternalLinks());
    QVERIFY(!QImage(QStringLiteral(":/images/logo2.png")).isNull());
}

// Cells use the window's font, and that font has glyphs here.
void TarvexTest::fontSubstitute() {
    // main registers a substitute for the window's font family. The widgets keep asking for that
    // family, and QFontInfo reports which family was actually resolved.
    QVERIFY(QFont::substitutes(QStringLiteral("宋体"))
                .contains(QStringLiteral("AR PL UMing CN"), Qt::CaseInsensitive));
    m_pWnd->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_pWnd.get()));
    for (const QWidget* pWidget : {static_cast<QWidget*>(Table()), Table()->viewport(),
                                   static_cast<QWidget*>(m_pWnd->ui.checkBoxViewListen)}) {
        QCOMPARE(pWidget->font().family(), QStringLiteral("宋体"));
        QCOMPARE(pWidget->font().pointSize(), 9);
    }
    const QString strFamily = QFontInfo(Table()->viewport()->font()).family();
    QVERIFY2(strFamily.contains(QStringLiteral("UMing")), qPrintable(strFamily));
}

// Unset, or set by the user to "0".
void TarvexTest::eventDispatcherChoice_data() {
    QTest::addColumn<bool>("bPreset");
    QTest::addColumn<QByteArray>("preset");
    QTest::newRow("not set") << false << QByteArray();
    QTest::newRow("set by the user") << true << QByteArray("0");
}

// Qt's own dispatcher is asked for while the application object is made,
// and the environment is as it was afterwards; a user's own choice stands.
void TarvexTest::eventDispatcherChoice() {
    // Saves whether QT_NO_GLIB was set and its value, so the environment is as before for the rest
    // of the run.
    QFETCH(bool, bPreset);
    QFETCH(QByteArray, preset);
    const QByteArray saved = qgetenv("QT_NO_GLIB");
    const bool bWasSet = qEnvironmentVariableIsSet("QT_NO_GLIB");
    if (bPreset)
        qputenv("QT_NO_GLIB", preset);
    else
        qunsetenv("QT_NO_GLIB");
    {
        // While the object lives, QT_NO_GLIB is 1 if it was unset, or keeps the user's value; once
        // it ends, the variable is back as it was.
        QtEventDispatcherChoice choice;
        QVERIFY(qEnvironmentVariableIsSet("QT_NO_GLIB"));
        QCOMPARE(qgetenv("QT_NO_GLIB"), bPreset ? preset : QByteArray("1"));
    }
    QCOMPARE(qEnvironmentVariableIsSet("QT_NO_GLIB"), bPreset);
    if (bPreset)
        QCOMPARE(qgetenv("QT_NO_GLIB"), preset);
    if (bWasSet)
        qputenv("QT_NO_GLIB", saved);
    else
        qunsetenv("QT_NO_GLIB");
}

// i counts the rows, so each row's index is its place among the class's own methods; the add calls
// follow the declaration order, signals first.
void TarvexTest::metaObject_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("access");
    int i = 0;
    auto add = [&i](const char* pszSignature, QMetaMethod::MethodType type, QMetaMethod::Access access) {
        QTest::newRow(pszSignature) << i++ << QByteArray(pszSignature) << int(type) << int(access);
    };
    add("sigAddTcpConn(void*)", QMetaMethod::Signal, QMetaMethod::Public);
    add("sigAddUdpConn(void*)", QMetaMethod::Signal, QMetaMethod::Public);
    add("on_btnConnect_clicked()", QMetaMethod::Slot, QMetaMethod::Private);
    add("sortTableByCol(int)", QMetaMethod::Slot, QMetaMethod::Private);
    add("OnOnlyViewListenStateChanged(int)", QMetaMethod::Slot, QMetaMethod::Private);
    add("OnAutoUpdateStateChanged(int)", QMetaMethod::Slot, QMetaMethod::Private);
    add("OnUpdateUI(QString)", QMetaMethod::Slot, QMetaMethod::Public);
    add("OnAddTcpConn(void*)", QMetaMethod::Slot, QMetaMethod::Public);
    add("OnAddUdpConn(void*)", QMetaMethod::Slot, QMetaMethod::Public);
    add("OnTimeOut()", QMetaMethod::Slot, QMetaMethod::Public);
}

void TarvexTest::metaObject() {
    QFETCH(int, index);
    QFETCH(QByteArray, signature);
    QFETCH(int, type);
    QFETCH(int, access);
    const QMetaObject& meta = Tarvex::staticMetaObject;
    QCOMPARE(QByteArray(meta.className()), QByteArray("Tarvex"));
    QCOMPARE(meta.superClass(), &QWidget::staticMetaObject);
    // Exactly ten methods of its own; one more signal or slot shifts every index.
    QCOMPARE(meta.methodCount() - meta.methodOffset(), 10);
    const QMetaMethod method = meta.method(meta.methodOffset() + index);
    QCOMPARE(method.methodSignature(), signature);
    QCOMPARE(int(method.methodType()), type);
    QCOMPARE(int(method.access()), access);
}

// WorkThread declares one method of its own, the signal sigUpdateUI(QString).
void TarvexTest::workThreadClass() {
    const QMetaObject& meta = WorkThread::staticMetaObject;
    QCOMPARE(meta.superClass(), &QThread::staticMetaObject);
    QCOMPARE(meta.methodCount() - meta.methodOffset(), 1);
    const QMetaMethod method = meta.method(meta.methodOffset());
    QCOMPARE(method.methodSignature(), QByteArray("sigUpdateUI(QString)"));
    QCOMPARE(method.methodType(), QMetaMethod::Signal);
}

// The check boxes and a header click reach the window's flags; the update timer fires every 2000
// ms, repeats and has no parent.
void TarvexTest::checkBoxesAndHeaderAreConnected() {
    m_pWnd->ui.checkBoxAutoUpdate->setChecked(true);
    QVERIFY(!m_pWnd->m_bAutoUpdate);
    m_pWnd->ui.checkBoxAutoUpdate->setChecked(false);
    QVERIFY(m_pWnd->m_bAutoUpdate);
    m_pWnd->ui.checkBoxViewListen->setChecked(true);
    QVERIFY(m_pWnd->m_bOnlyViewListen);
    m_pWnd->ui.checkBoxViewListen->setChecked(false);
    QVERIFY(!m_pWnd->m_bOnlyViewListen);

    QCOMPARE(m_pWnd->m_pUpdateTimer->interval(), 2000);
    QVERIFY(m_pWnd->m_pUpdateTimer->parent() == nullptr);
    QVERIFY(!m_pWnd->m_pUpdateTimer->isSingleShot());
    QVERIFY(m_bTimerWasActive);

    m_pWnd->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_pWnd.get()));
    QHeaderView* pHeader = Table()->horizontalHeader();
    // The centre of section 1.
    const QPoint at(pHeader->sectionViewportPosition(1) + pHeader->sectionSize(1) / 2, pHeader->height() / 2);
    QTest::mouseClick(pHeader->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    // The first click sorts descending.
    QVERIFY(m_pWnd->m_bSortDescending);
    QCOMPARE(pHeader->sortIndicatorSection(), 1);
    QCOMPARE(pHeader->sortIndicatorOrder(), Qt::DescendingOrder);
}

// A row aged 10001 ms, one past the limit ageLimit finds; the timer, started again at 5 ms, runs
// the ageing pass itself, so the row goes without a direct call to OnTimeOut.
void TarvexTest::timerRemovesRows() {
    Tcp(TcpRec("127.0.0.1", 80, "0.0.0.0", 0, MIB_TCP_STATE_LISTEN, 0));
    QCOMPARE(Table()->rowCount(), 1);
    SetAge(0, 10001);
    m_pWnd->m_pUpdateTimer->start(5);
    QTRY_COMPARE_WITH_TIMEOUT(Table()->rowCount(), 0, 5000);
}

void TarvexTest::notifyConnDeliversBlocking() {
    // NotifyConn runs on another thread and returns only after the slot ran on the main thread.
    // QTRY spins the main thread's loop until bDone, and join comes after; joining first would
    // leave the slot no loop to run in.
    std::atomic<bool> bDone{false};
    std::thread worker([this, &bDone] {
        ConnInfo tcp = TcpRec("127.0.0.1", 4000, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, OwnPid());
        m_pWnd->NotifyConn(MSG_ADD_TCP_CONN, 0, &tcp);
        // Had the call not waited for the slot, the slot would read this.
        tcp.wLocalPort = 4999;
        ConnInfo udp = UdpRec("127.0.0.1", 5000, OwnPid());
        m_pWnd->NotifyConn(MSG_ADD_UDP_CONN, 0, &udp);
        udp.wLocalPort = 5999;
        bDone = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(bDone.load(), 10000);
    worker.join();
    QCOMPARE(Table()->rowCount(), 2);
    // 4000, not 4999: the slot had read the record before NotifyConn returned.
    QCOMPARE(Cell(0, 4), QStringLiteral("4000"));
    QCOMPARE(Cell(1, 2), QStringLiteral("UDP"));
    QCOMPARE(Cell(1, 4), QStringLiteral("5000"));
}

// None of these codes is one of the two add messages: no signal is emitted and no row appears.
void TarvexTest::notifyConnIgnoresOtherCodes() {
    QSignalSpy tcpSpy(m_pWnd.get(), &Tarvex::sigAddTcpConn);
    QSignalSpy udpSpy(m_pWnd.get(), &Tarvex::sigAddUdpConn);
    ConnInfo info = TcpRec("127.0.0.1", 1, "127.0.0.2", 2, MIB_TCP_STATE_ESTAB, OwnPid());
    for (unsigned int nCode : {0u, 1136u, 1139u, 0x471u + 0x10000u, 0xFFFFFFFFu})
        m_pWnd->NotifyConn(nCode, 0, &info);
    QCOMPARE(tcpSpy.count(), 0);
    QCOMPARE(udpSpy.count(), 0);
    QCOMPARE(Table()->rowCount(), 0);
}

void TarvexTest::realWorkerShowsLoopbackListener() {
    if (RunningUnderWine())
        QSKIP("Wine names no owner of a listening socket; tst_probe_rows checks the worker's rows there");
    // A fresh window with its worker left running.
    m_pWnd.reset();
    // Plain local sockets, not through the proxy the ping is sent to.
    QTcpServer server;
    server.setProxy(QNetworkProxy::NoProxy);
    QVERIFY(server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    QUdpSocket udp;
    udp.setProxy(QNetworkProxy::NoProxy);
    QVERIFY(udp.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    const QString strTcpPort = QString::number(server.serverPort());
    const QString strUdpPort = QString::number(udp.localPort());
    // This window is not stopped as init stops the old one, so its worker runs.
    m_pWnd.reset(new Tarvex());
    m_pWnd->m_bUseRowIndex = m_bUseRowIndex;
    // The first row with the given protocol and local port, or -1.
    auto findRow = [this](const char* pszProtocol, const QString& strPort) {
        for (int nRow = 0; nRow < Table()->rowCount(); ++nRow) {
            if (Cell(nRow, 2) == QLatin1String(pszProtocol) && Cell(nRow, 4) == strPort)
                return nRow;
        }
        return -1;
    };
    // The first cycle looks up every process it sees, and a table that changes
    // between the worker's two reads costs a whole cycle: on a busy machine
    // this takes a while.
    QTRY_VERIFY_WITH_TIMEOUT(findRow("TCP", strTcpPort) >= 0 && findRow("UDP", strUdpPort) >= 0, 60000);
    const QString strName = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const QString strPid = QString::number(OwnPid());
    QCOMPARE(RowTexts(findRow("TCP", strTcpPort)),
             (QStringList{strName, strPid, "TCP", "127.0.0.1", strTcpPort, "0.0.0.0", "0", "LISTEN"}));
    QCOMPARE(RowTexts(findRow("UDP", strUdpPort)),
             (QStringList{strName, strPid, "UDP", "127.0.0.1", strUdpPort, "*", "*", ""}));
    // Destroying the window while the worker runs must end promptly (cleanup).
}

// ---------------------------------------------------------------- rows

void TarvexTest::rowCells() {
    // One record of each kind, then the texts, data types and flags of their cells.
    Tcp(TcpRec("192.168.1.20", 51234, "10.0.0.7", 443, MIB_TCP_STATE_ESTAB, OwnPid()));
    ConnInfo listener = TcpRec("0.0.0.0", 8080, "0.0.0.0", 4242, MIB_TCP_STATE_LISTEN, OwnPid());
    m_pWnd->OnAddTcpConn(&listener);
    QCOMPARE(listener.wRemotePort, WORD(0)); // the zero rule writes the record
    Udp(UdpRec("127.0.0.1", 53, OwnPid()));

    const QString strName = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const QString strPid = QString::number(OwnPid());
    QCOMPARE(RowTexts(0),
             (QStringList{strName, strPid, "TCP", "192.168.1.20", "51234", "10.0.0.7", "443", "ESTAB"}));
    QCOMPARE(RowTexts(1), (QStringList{strName, strPid, "TCP", "0.0.0.0", "8080", "0.0.0.0", "0", "LISTEN"}));
    QCOMPARE(RowTexts(2), (QStringList{strName, strPid, "UDP", "127.0.0.1", "53", "*", "*", ""}));

    // Integers where the table sorts by value, text elsewhere.
    const int intColumns[] = {1, 4, 6};
    for (int nCol : intColumns)
        QCOMPARE(Table()->item(0, nCol)->data(Qt::DisplayRole).userType(), int(QMetaType::Int));
    // A UDP row's remote port is the text "*", not an int.
    QCOMPARE(Table()->item(2, 6)->data(Qt::DisplayRole).userType(), int(QMetaType::QString));
    // The tick is a uint in UserRole.
    QCOMPARE(Table()->item(0, 7)->data(Qt::UserRole).userType(), int(QMetaType::UInt));
    for (int nRow = 0; nRow < 3; ++nRow) {
        QVERIFY(!Table()->isRowHidden(nRow));
        QCOMPARE(Table()->item(nRow, 0)->data(Qt::DecorationRole).userType(), int(QMetaType::QIcon));
        // Items keep default flags; editing is stopped by the table's edit triggers, not by the
        // items.
        for (int nCol = 0; nCol < 8; ++nCol)
            QCOMPARE(Table()->item(nRow, nCol)->flags(), QTableWidgetItem().flags());
    }
}

// Two records of one endpoint; the second one's state decides the row's state text. State 0 has no
// text and shows "<ERR>"; a UDP row has no state.
void TarvexTest::rowRefresh_data() {
    QTest::addColumn<bool>("udp");
    QTest::addColumn<int>("firstState");
    QTest::addColumn<int>("secondState");
    QTest::addColumn<QString>("expectedState");
    QTest::newRow("tcp same state") << false << MIB_TCP_STATE_ESTAB << MIB_TCP_STATE_ESTAB << "ESTAB";
    QTest::newRow("tcp state change") << false << MIB_TCP_STATE_ESTAB << MIB_TCP_STATE_CLOSE_WAIT << "CLOSE";
    QTest::newRow("tcp last ack") << false << MIB_TCP_STATE_FIN_WAIT1 << MIB_TCP_STATE_LAST_ACK << "LAST ACK";
    QTest::newRow("tcp unknown state") << false << MIB_TCP_STATE_SYN_SENT << 0 << "<ERR>";
    QTest::newRow("udp") << true << 0 << 0 << "";
}

void TarvexTest::rowRefresh() {
    QFETCH(bool, udp);
    QFETCH(int, firstState);
    QFETCH(int, secondState);
    QFETCH(QString, expectedState);
    auto deliver = [this, udp](int nState, DWORD dwPid) {
        if (udp)
            Udp(UdpRec("127.0.0.1", 6000, dwPid));
        else
            Tcp(TcpRec("127.0.0.1", 6000, "127.0.0.9", 7000, BYTE(nState), dwPid));
    };
    // Row 0 belongs to another endpoint and must not change.
    Tcp(TcpRec("127.0.0.1", 1, "127.0.0.2", 2, MIB_TCP_STATE_ESTAB, 4242)); // a bystander
    deliver(firstState, OwnPid());
    QCOMPARE(Table()->rowCount(), 2);
    const QStringList first = RowTexts(1);
    // The row is backdated 5000 ms, so a refresh must move its tick forward by at least that much.
    SetAge(1, 5000);
    const uint uFirstTick = Tick(1);

    deliver(secondState, OwnPid() + 1); // another PID does not make another row
    QCOMPARE(Table()->rowCount(), 2);
    QStringList expected = first;
    expected[7] = expectedState;
    // Only the state cell changes; name and PID stay those of the first record.
    QCOMPARE(RowTexts(1), expected);
    QVERIFY(Tick(1) - uFirstTick >= 5000u);
    QCOMPARE(RowTexts(0).at(4), QStringLiteral("1"));
}

// The same local endpoint under both protocols gives two rows, and each repeated record finds its
// own row.
void TarvexTest::tcpNeverMatchesUdp() {
    Udp(UdpRec("127.0.0.1", 5353, OwnPid()));
    Tcp(TcpRec("127.0.0.1", 5353, "0.0.0.0", 0, MIB_TCP_STATE_LISTEN, OwnPid()));
    Udp(UdpRec("127.0.0.1", 5353, OwnPid()));
    Tcp(TcpRec("127.0.0.1", 5353, "0.0.0.0", 0, MIB_TCP_STATE_LISTEN, OwnPid()));
    QCOMPARE(Table()->rowCount(), 2);
    QCOMPARE(Column(2), (QStringList{"UDP", "TCP"}));
    // A UDP row is compared on three cells only: whatever sits in the
    // record's remote fields, it is the same endpoint.
    ConnInfo udp = UdpRec("127.0.0.1", 5353, OwnPid());
    udp.dwRemoteAddr = inet_addr("10.1.2.3");
    udp.wRemotePort = 99;
    m_pWnd->OnAddUdpConn(&udp);
    QCOMPARE(Table()->rowCount(), 2);
}

// The PID is not part of a row's identity: a record for the same ends from PID 222 refreshes the
// row of 111, whose PID cell stays.
void TarvexTest::samePortOtherPidRefreshesOldRow() {
    Tcp(TcpRec("127.0.0.1", 7000, "127.0.0.3", 80, MIB_TCP_STATE_SYN_SENT, 111));
    Tcp(TcpRec("127.0.0.1", 7000, "127.0.0.3", 80, MIB_TCP_STATE_ESTAB, 222));
    QCOMPARE(Table()->rowCount(), 1);
    QCOMPARE(Cell(0, 1), QStringLiteral("111"));
    QCOMPARE(Cell(0, 7), QStringLiteral("ESTAB"));
    // A different remote end is a different connection.
    Tcp(TcpRec("127.0.0.1", 7000, "127.0.0.3", 81, MIB_TCP_STATE_ESTAB, 111));
    Tcp(TcpRec("127.0.0.1", 7000, "127.0.0.4", 80, MIB_TCP_STATE_ESTAB, 111));
    QCOMPARE(Table()->rowCount(), 3);
}

// A new row goes right after the last row of its PID, and a new PID goes to the end. Trace:
// 1(100), 2(200), 3(300); port 4 of 100 after port 1 gives 1,4,2,3; port 5 of 200 after port 2
// gives 1,4,2,5,3; port 6 after port 4; port 7, a new PID, at the end.
void TarvexTest::groupingAfterLastRowOfPid() {
    Tcp(TcpRec("127.0.0.1", 1, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 100));
    Tcp(TcpRec("127.0.0.1", 2, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 200));
    Tcp(TcpRec("127.0.0.1", 3, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 300));
    Tcp(TcpRec("127.0.0.1", 4, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 100));
    Udp(UdpRec("127.0.0.1", 5, 200));
    Tcp(TcpRec("127.0.0.1", 6, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 100));
    Tcp(TcpRec("127.0.0.1", 7, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 400));
    QCOMPARE(Column(1), (QStringList{"100", "100", "100", "200", "200", "300", "400"}));
    QCOMPARE(Column(4), (QStringList{"1", "4", "6", "2", "5", "3", "7"}));
    QCOMPARE(m_pWnd->FindLastRowOfPid(QStringLiteral("100")), 2);
    QCOMPARE(m_pWnd->FindLastRowOfPid(QStringLiteral("200")), 4);
    QCOMPARE(m_pWnd->FindLastRowOfPid(QStringLiteral("10")), -1);
    // Exact text only.
    QCOMPARE(m_pWnd->FindLastRowOfPid(QStringLiteral("0100")), -1);
}

// Sorted by local port descending: 40(300), 30(200), 20(100), 10(100). Grouping uses the rows as
// they now stand: 50 of PID 100 goes after port 10, its last row; 60 of 300 after port 40; 70 of a
// new PID at the end.
void TarvexTest::groupingAfterSort() {
    Tcp(TcpRec("127.0.0.1", 10, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 100));
    Tcp(TcpRec("127.0.0.1", 30, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 200));
    Tcp(TcpRec("127.0.0.1", 20, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 100));
    Tcp(TcpRec("127.0.0.1", 40, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 300));
    m_pWnd->sortTableByCol(4); // descending by local port
    QCOMPARE(Column(4), (QStringList{"40", "30", "20", "10"}));
    Tcp(TcpRec("127.0.0.1", 50, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 100)); // after the last 100: port 10
    Tcp(TcpRec("127.0.0.1", 60, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 300)); // after port 40
    Tcp(TcpRec("127.0.0.1", 70, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 500)); // new PID: the end
    QCOMPARE(Column(4), (QStringList{"40", "60", "30", "20", "10", "50", "70"}));
    // Not re-sorted by the insertions, and the match still finds the moved rows.
    Tcp(TcpRec("127.0.0.1", 30, "127.0.0.2", 80, MIB_TCP_STATE_CLOSING, 200));
    QCOMPARE(Cell(2, 7), QStringLiteral("CLOSING"));
    QCOMPARE(Table()->rowCount(), 7);
}

// The filter hides the ESTAB row; a refresh changes its state and tick but not whether it is
// hidden.
void TarvexTest::hiddenRowRefreshedStaysHidden() {
    Tcp(TcpRec("127.0.0.1", 8000, "127.0.0.5", 80, MIB_TCP_STATE_ESTAB, OwnPid()));
    Tcp(TcpRec("127.0.0.1", 8001, "0.0.0.0", 0, MIB_TCP_STATE_LISTEN, OwnPid()));
    m_pWnd->ui.checkBoxViewListen->setChecked(true);
    QVERIFY(Table()->isRowHidden(0));
    SetAge(0, 3000);
    const uint uTick = Tick(0);
    Tcp(TcpRec("127.0.0.1", 8000, "127.0.0.5", 80, MIB_TCP_STATE_FIN_WAIT2, OwnPid()));
    QCOMPARE(Table()->rowCount(), 2);
    QVERIFY(Table()->isRowHidden(0));
    QCOMPARE(Cell(0, 7), QStringLiteral("FIN_WAIT2"));
    QVERIFY(Tick(0) - uTick >= 3000u);
    // A row inserted meanwhile is visible whatever its state.
    m_pWnd->InsertConnRow(QIcon(), "x", QString::number(OwnPid()), "TCP", "127.0.0.1", "8002", "127.0.0.5",
                          "80", "ESTAB");
    QVERIFY(!Table()->isRowHidden(2));
}

// The filter acts when its box changes, not on rows added later: the new TCP and UDP rows of PID
// 100 go after its hidden rows and are visible.
void TarvexTest::rowAddedUnderFilterIsVisible() {
    Tcp(TcpRec("127.0.0.1", 1, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 100));
    Tcp(TcpRec("127.0.0.1", 2, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 100));
    m_pWnd->ui.checkBoxViewListen->setChecked(true);
    QVERIFY(Table()->isRowHidden(0) && Table()->isRowHidden(1));
    // Inserted between two hidden rows of its process.
    Tcp(TcpRec("127.0.0.1", 3, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 100));
    Udp(UdpRec("127.0.0.1", 4, 100));
    QCOMPARE(Table()->rowCount(), 4);
    QVERIFY(Table()->isRowHidden(0) && Table()->isRowHidden(1));
    QVERIFY(!Table()->isRowHidden(2));
    QVERIFY(!Table()->isRowHidden(3));
}

// A record without an icon shows the fallback from the resources, compared pixel by pixel at
// 16×16; a record with an icon shows that icon's own pixels.
void TarvexTest::icons() {
    Tcp(TcpRec("127.0.0.1", 1, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, OwnPid()));
    const QIcon fallback = Table()->item(0, 0)->data(Qt::DecorationRole).value<QIcon>();
    QVERIFY(!fallback.isNull());
    const QImage expected =
        QImage(QStringLiteral(":/Resources/shell32_3.png")).convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(expected.size(), QSize(16, 16));
    QCOMPARE(fallback.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32), expected);

#ifdef _WIN32
    // A real icon of the system, through QtGui's own conversion.
    const std::vector<DWORD> pixels(4 * 4, 0xFFC80A1Eu); // opaque, red 200, green 10, blue 30
    const std::vector<BYTE> mask(4 * 2, 0);              // 1 bit per pixel, rows of 16 bits
    HBITMAP hColor = CreateBitmap(4, 4, 1, 32, pixels.data());
    HBITMAP hMask = CreateBitmap(4, 4, 1, 1, mask.data());
    // fIcon TRUE, hotspot 0,0, then the mask and the colour bitmap; an all-zero mask leaves every
    // colour pixel shown.
    ICONINFO iconInfo{TRUE, 0, 0, hMask, hColor};
    HICON hIcon = CreateIconIndirect(&iconInfo);
    DeleteObject(hColor);
    DeleteObject(hMask);
    QVERIFY(hIcon != nullptr);
#else
    // Four bytes per pixel, red 200, green 10, blue 30, alpha 255, for all 16 pixels.
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < 4 * 4; ++i)
        rgba.insert(rgba.end(), {200, 10, 30, 255});
    HICON hIcon = platform::MakeIcon(4, 4, rgba);
#endif
    Tcp(TcpRec("127.0.0.1", 2, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, OwnPid(), hIcon));
    const QIcon icon = Table()->item(1, 0)->data(Qt::DecorationRole).value<QIcon>();
    QVERIFY(!icon.isNull());
    // A pixel of the 4×4 icon has the colour the handle was made with.
    QCOMPARE(icon.pixmap(4, 4).toImage().pixelColor(1, 1), QColor(200, 10, 30));
    // The slot borrows the handle; it is still ours to free.
    QVERIFY(DestroyIcon(hIcon));
}

// PID 0 rows have an empty name. The UDP record of PID 0 goes after the last PID 0 row, row 0,
// which pushes this process's row to 2.
void TarvexTest::processNames() {
    Tcp(TcpRec("127.0.0.1", 1, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 0));
    Tcp(TcpRec("127.0.0.1", 2, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, OwnPid()));
    Udp(UdpRec("127.0.0.1", 3, 0));
    QCOMPARE(Column(1), (QStringList{"0", "0", QString::number(OwnPid())}));
    QCOMPARE(Cell(0, 0), QString());
    QCOMPARE(Cell(1, 0), QString());
    QCOMPARE(Cell(2, 0), QFileInfo(QCoreApplication::applicationFilePath()).fileName());
}

// Frozen, the slots drop every record before touching it: no new row, no state change, no new
// tick, and the listener record keeps its remote port. Unfrozen, the same records apply again.
void TarvexTest::freezeDropsRecords() {
    Tcp(TcpRec("127.0.0.1", 1, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, OwnPid()));
    SetAge(0, 4000);
    const uint uTick = Tick(0);
    m_pWnd->ui.checkBoxAutoUpdate->setChecked(true);
    ConnInfo listener = TcpRec("127.0.0.1", 2, "0.0.0.0", 77, MIB_TCP_STATE_LISTEN, OwnPid());
    m_pWnd->OnAddTcpConn(&listener);
    QCOMPARE(listener.wRemotePort, WORD(77)); // not even the zero rule
    Udp(UdpRec("127.0.0.1", 3, OwnPid()));
    Tcp(TcpRec("127.0.0.1", 1, "127.0.0.2", 80, MIB_TCP_STATE_CLOSING, OwnPid()));
    QCOMPARE(Table()->rowCount(), 1);
    QCOMPARE(Cell(0, 7), QStringLiteral("ESTAB"));
    QCOMPARE(Tick(0), uTick);

    m_pWnd->ui.checkBoxAutoUpdate->setChecked(false);
    Tcp(TcpRec("127.0.0.1", 1, "127.0.0.2", 80, MIB_TCP_STATE_CLOSING, OwnPid()));
    Udp(UdpRec("127.0.0.1", 3, OwnPid()));
    QCOMPARE(Table()->rowCount(), 2);
    QCOMPARE(Cell(0, 7), QStringLiteral("CLOSING"));
}

// Null records add nothing.
void TarvexTest::badRecords() {
    m_pWnd->OnAddTcpConn(nullptr);
    m_pWnd->OnAddUdpConn(nullptr);
    QCOMPARE(Table()->rowCount(), 0);
    // A PID past the int range: the cell holds 0, so the row never groups.
    Tcp(TcpRec("127.0.0.1", 1, "127.0.0.2", 80, 255, 0xFFFFFFFFu));
    Tcp(TcpRec("127.0.0.1", 2, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 0));
    Tcp(TcpRec("127.0.0.1", 3, "127.0.0.2", 80, 13, 0xFFFFFFFFu));
    // All three PID cells read 0, so the rows group together with ports in arrival order and the
    // last row of "0" is row 2; states 255 and 13 have no text and show "<ERR>".
    QCOMPARE(Column(1), (QStringList{"0", "0", "0"}));
    QCOMPARE(Column(4), (QStringList{"1", "2", "3"}));
    QCOMPARE(Column(7), (QStringList{"<ERR>", "ESTAB", "<ERR>"}));
    QCOMPARE(m_pWnd->FindLastRowOfPid(QStringLiteral("4294967295")), -1);
    QCOMPARE(m_pWnd->FindLastRowOfPid(QStringLiteral("0")), 2);
}

void TarvexTest::duplicateIdentityTopmostWins() {
    // The add slots never make two rows of one endpoint; a direct insertion can.
    m_pWnd->InsertConnRow(QIcon(), "a", "1", "TCP", "127.0.0.1", "10", "127.0.0.2", "80", "ESTAB");
    m_pWnd->InsertConnRow(QIcon(), "b", "2", "TCP", "127.0.0.1", "11", "127.0.0.2", "80", "ESTAB");
    m_pWnd->InsertConnRow(QIcon(), "b", "2", "TCP", "127.0.0.1", "12", "127.0.0.2", "80", "ESTAB");
    m_pWnd->InsertConnRow(QIcon(), "a", "1", "TCP", "127.0.0.1", "12", "127.0.0.2", "80", "ESTAB");
    QCOMPARE(Column(4), (QStringList{"10", "12", "11", "12"}));
    QCOMPARE(Column(1), (QStringList{"1", "1", "2", "2"}));
    Tcp(TcpRec("127.0.0.1", 12, "127.0.0.2", 80, MIB_TCP_STATE_LAST_ACK, 9));
    QCOMPARE(Column(7), (QStringList{"ESTAB", "LAST ACK", "ESTAB", "ESTAB"}));
}

// ---------------------------------------------------------------- refresh, filter, sort

void TarvexTest::ageLimit_data() {
    // The limit is inclusive: 10000 ms stays, 10001 goes.
    QTest::addColumn<uint>("age");
    QTest::addColumn<bool>("stays");
    QTest::newRow("fresh") << 0u << true;
    QTest::newRow("9999 ms") << 9999u << true;
    QTest::newRow("exactly 10000 ms") << 10000u << true;
    QTest::newRow("10001 ms") << 10001u << false;
    QTest::newRow("an hour") << 3600000u << false;
    // A tick ahead of the clock is an age of nearly 2^32 ms.
    QTest::newRow("1 ms ahead") << 0xFFFFFFFFu << false;
}

void TarvexTest::ageLimit() {
    QFETCH(uint, age);
    QFETCH(bool, stays);
    // The clock must not move between setting the age and the pass reading
    // it; a pass that straddles a millisecond is tried again.
    bool bDecided = false;
    // Up to 200 tries: each remakes the row, backdates it from dwBefore and runs one pass, and
    // counts only if GetTickCount did not move during the pass.
    for (int nTry = 0; nTry < 200 && !bDecided; ++nTry) {
        Table()->setRowCount(0);
        Tcp(TcpRec("127.0.0.1", 1, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, OwnPid()));
        const DWORD dwBefore = GetTickCount();
        Table()->item(0, 7)->setData(Qt::UserRole, QVariant(static_cast<uint>(dwBefore - age)));
        m_pWnd->OnTimeOut();
        bDecided = GetTickCount() == dwBefore;
    }
    QVERIFY(bDecided);
    QCOMPARE(Table()->rowCount(), stays ? 1 : 0);
}

void TarvexTest::ageAcrossWrap() {
#ifdef _WIN32
    QSKIP("the tick counter is the system's here; only the Linux layer can move it to its wrap");
#endif
    // Put the clock 3000 ms before its wrap.
    SetShift(0);
    // SetShift(0) just before makes this GetTickCount the real count, so the new shift puts the
    // counter at 0xFFFFFFFF - 3000.
    SetShift(0xFFFFFFFFu - 3000u - GetTickCount());
    Tcp(TcpRec("127.0.0.1", 1, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, OwnPid()));
    // The row's tick sits just below the wrap.
    QVERIFY(Tick(0) > 0xFFFFF000u);
    // 8000 ms on, the counter has wrapped to 4999; the unsigned difference from the row's tick is
    // 8000, within 10000, so the row stays.
    SetShift(m_uShift + 8000u);
    QVERIFY(GetTickCount() < 0x10000u); // wrapped
    m_pWnd->OnTimeOut();
    QCOMPARE(Table()->rowCount(), 1);
    // 3000 more make an age of 11000, past the limit.
    SetShift(m_uShift + 3000u);
    m_pWnd->OnTimeOut();
    QCOMPARE(Table()->rowCount(), 0);
}

// Stale rows next to each other all go in one pass: rows 1, 2, 3, 5, 7 are ports 2, 3, 4, 6, 8,
// leaving 1, 5, 7; port 9 of the same PID then goes after 7.
void TarvexTest::adjacentStaleRowsAllGo() {
    const DWORD dwPid = OwnPid();
    for (WORD wPort = 1; wPort <= 8; ++wPort)
        Tcp(TcpRec("127.0.0.1", wPort, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, dwPid));
    for (int nRow : {1, 2, 3, 5, 7})
        SetAge(nRow, 20000);
    m_pWnd->OnTimeOut();
    QCOMPARE(Column(4), (QStringList{"1", "5", "7"}));
    Tcp(TcpRec("127.0.0.1", 9, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, dwPid));
    QCOMPARE(Column(4), (QStringList{"1", "5", "7", "9"}));
    // All of them at once.
    for (int nRow = 0; nRow < 4; ++nRow)
        SetAge(nRow, 10001);
    m_pWnd->OnTimeOut();
    QCOMPARE(Table()->rowCount(), 0);
    m_pWnd->OnTimeOut(); // an empty table
    QCOMPARE(Table()->rowCount(), 0);
}

// The pass removes a row early only when its PID names a process that can no longer be opened; PID
// 0, a PID text that is no number, a live process and one that may not be opened keep their rows
// until they age.
void TarvexTest::onlyEndedProcessesLoseRowsEarly() {
    QProcess child;
    QVERIFY(StartIdleChild(child, 30));
    const DWORD dwChild = static_cast<DWORD>(child.processId());
    QProcess ended;
    QVERIFY(StartIdleChild(ended, 0));
    const DWORD dwEnded = static_cast<DWORD>(ended.processId());
    // Reaped, so the PID no longer names a process.
    QVERIFY(ended.waitForFinished(10000)); // and reaped
    QTRY_VERIFY_WITH_TIMEOUT(ProcessGone(dwEnded), 20000);
#ifdef _WIN32
    // Wine opens every process; a user's processes closed to that user are
    // not to be had on demand on Windows either.
    const DWORD dwKernelThread = 0;
#else
    // A process that exists and that not even root may open.
    const DWORD dwKernelThread = testsupport::FindKernelThread();
#endif

    Tcp(TcpRec("127.0.0.1", 1, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, OwnPid()));
    Tcp(TcpRec("127.0.0.1", 2, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 0));
    Tcp(TcpRec("127.0.0.1", 3, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, dwChild));
    m_pWnd->InsertConnRow(QIcon(), "x", "not a pid", "TCP", "127.0.0.1", "4", "127.0.0.2", "80", "ESTAB");
    Tcp(TcpRec("127.0.0.1", 5, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, dwEnded));
    if (dwKernelThread != 0)
        Udp(UdpRec("127.0.0.1", 6, dwKernelThread));
    // Ports of the rows that must stay; the ended process's row, port 5, is the one extra.
    QStringList live{"1", "2", "3", "4"};
    if (dwKernelThread != 0)
        live << "6";
    QCOMPARE(Table()->rowCount(), live.size() + 1);

    // Only the process that no longer exists loses its row before its time;
    // the rest stay, pass after pass.
    for (int nPass = 0; nPass < 3; ++nPass) {
        m_pWnd->OnTimeOut();
        QStringList ports = Column(4);
        // Grouping moves rows around, so ports are compared as a sorted list.
        ports.sort();
        QCOMPARE(ports, live);
    }
    // Once the child is gone, its row, port 3, goes in the next pass.
    child.kill();
    QVERIFY(child.waitForFinished(5000));
    QTRY_VERIFY_WITH_TIMEOUT(ProcessGone(dwChild), 20000);
    live.removeOne("3");
    m_pWnd->OnTimeOut();
    QStringList ports = Column(4);
    ports.sort();
    QCOMPARE(ports, live);

    // Rows without an owner, and of processes that may not be opened, age
    // like any other.
    for (int nRow = 0; nRow < Table()->rowCount(); ++nRow) {
        if (Cell(nRow, 4) != QLatin1String("1"))
            SetAge(nRow, 10001);
    }
    m_pWnd->OnTimeOut();
    QCOMPARE(Column(4), (QStringList{"1"}));
    if (dwKernelThread == 0)
        QSKIP("no kernel thread visible here: rows of processes that may not be opened were not tried");
}

void TarvexTest::ownerFoundRemakesRowOfPidZero() {
    const QString strOwn = QString::number(OwnPid());
    const QString strName = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    // Port 1 is this process's; ports 2 and 3 are PID 0, UDP 3 after port 2, the last PID 0 row;
    // port 4 is PID 300.
    Tcp(TcpRec("127.0.0.1", 1, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, OwnPid()));
    Tcp(TcpRec("127.0.0.1", 2, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 0)); // not accepted yet
    Udp(UdpRec("127.0.0.1", 3, 0));
    Tcp(TcpRec("127.0.0.1", 4, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 300));
    QCOMPARE(Column(1), (QStringList{strOwn, "0", "0", "300"}));

    // The owner is known now: each row is made again, with the owner's name,
    // among its rows, and is not made twice.
    Tcp(TcpRec("127.0.0.1", 2, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, OwnPid()));
    Udp(UdpRec("127.0.0.1", 3, OwnPid()));
    QCOMPARE(Column(1), (QStringList{strOwn, strOwn, strOwn, "300"}));
    QCOMPARE(Column(4), (QStringList{"1", "2", "3", "4"}));
    QCOMPARE(RowTexts(1),
             (QStringList{strName, strOwn, "TCP", "127.0.0.1", "2", "127.0.0.2", "80", "ESTAB"}));
    QCOMPARE(Cell(2, 0), strName);

    // A known owner stays, whatever later records say.
    Tcp(TcpRec("127.0.0.1", 2, "127.0.0.2", 80, MIB_TCP_STATE_FIN_WAIT1, 0));
    Tcp(TcpRec("127.0.0.1", 4, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, OwnPid()));
    QCOMPARE(Column(1), (QStringList{strOwn, strOwn, strOwn, "300"}));
    // The state still refreshes.
    QCOMPARE(Cell(1, 7), QStringLiteral("FIN_WAIT1"));
    // The remade rows leave the window's lookups in step with the table.
    CheckIndexAgainstScan();
}

// Frozen, passes remove nothing however old the rows are, while sorting still works. Once
// unfrozen, port 2 is refreshed by a record and the rest, an hour old, go in the next pass.
void TarvexTest::freezeKeepsRowsUntilUnfrozen() {
    for (WORD wPort = 1; wPort <= 3; ++wPort)
        Tcp(TcpRec("127.0.0.1", wPort, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, OwnPid()));
    Tcp(TcpRec("127.0.0.1", 4, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 0));
    m_pWnd->ui.checkBoxAutoUpdate->setChecked(true);
    for (int nRow = 0; nRow < 4; ++nRow)
        SetAge(nRow, 3600000u);
    for (int nTick = 0; nTick < 3; ++nTick)
        m_pWnd->OnTimeOut();
    QCOMPARE(Table()->rowCount(), 4);
    // The filter and the sort still work on frozen rows.
    m_pWnd->sortTableByCol(4);
    QCOMPARE(Column(4), (QStringList{"4", "3", "2", "1"}));

    m_pWnd->ui.checkBoxAutoUpdate->setChecked(false);
    Tcp(TcpRec("127.0.0.1", 2, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, OwnPid()));
    m_pWnd->OnTimeOut();
    QCOMPARE(Column(4), (QStringList{"2"}));
}

// Only rows whose state text is exactly "LISTEN" stay visible: "listen" and "LISTEN " with a
// trailing space are hidden like UDP and ESTAB rows. Rows 0 to 4 are PID 100 in arrival order;
// port 6 of PID 200 is row 5.
void TarvexTest::filter() {
    Tcp(TcpRec("127.0.0.1", 1, "0.0.0.0", 0, MIB_TCP_STATE_LISTEN, 100));
    Tcp(TcpRec("127.0.0.1", 2, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 100));
    Udp(UdpRec("127.0.0.1", 3, 100));
    m_pWnd->InsertConnRow(QIcon(), "x", "100", "TCP", "127.0.0.1", "4", "0.0.0.0", "0", "listen");
    m_pWnd->InsertConnRow(QIcon(), "x", "100", "TCP", "127.0.0.1", "5", "0.0.0.0", "0", "LISTEN ");
    Tcp(TcpRec("127.0.0.1", 6, "0.0.0.0", 0, MIB_TCP_STATE_LISTEN, 200));
    auto hidden = [this]() {
        QList<bool> flags;
        for (int nRow = 0; nRow < Table()->rowCount(); ++nRow)
            flags << Table()->isRowHidden(nRow);
        return flags;
    };
    m_pWnd->ui.checkBoxViewListen->setChecked(true);
    QCOMPARE(hidden(), (QList<bool>{false, true, true, true, true, false}));
    // A listener that is no longer one stays visible until the next change of the box.
    Tcp(TcpRec("127.0.0.1", 1, "0.0.0.0", 0, MIB_TCP_STATE_CLOSED, 100));
    QCOMPARE(hidden(), (QList<bool>{false, true, true, true, true, false}));
    m_pWnd->ui.checkBoxViewListen->setChecked(false);
    QCOMPARE(hidden(), (QList<bool>{false, false, false, false, false, false}));
    m_pWnd->ui.checkBoxViewListen->setChecked(true);
    // Checking again filters afresh: row 0, now CLOSED, is hidden.
    QCOMPARE(hidden(), (QList<bool>{true, true, true, true, true, false}));
}

// Every header click flips one sort direction, whatever the column: the first click on PID sorts
// descending, a click on the local port then sorts ascending, the next descending, and PID again
// ascending.
void TarvexTest::sortFlipsDirectionAcrossColumns() {
    Tcp(TcpRec("127.0.0.1", 20, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 9));
    Tcp(TcpRec("127.0.0.1", 10, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 10));
    Tcp(TcpRec("127.0.0.1", 30, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 8));
    m_pWnd->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_pWnd.get()));
    QHeaderView* pHeader = Table()->horizontalHeader();
    auto clickHeader = [pHeader](int nCol) {
        const QPoint at(pHeader->sectionViewportPosition(nCol) + pHeader->sectionSize(nCol) / 2,
                        pHeader->height() / 2);
        QTest::mouseClick(pHeader->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    };
    clickHeader(1);
    QCOMPARE(Column(1), (QStringList{"10", "9", "8"}));
    QCOMPARE(pHeader->sortIndicatorSection(), 1);
    QCOMPARE(pHeader->sortIndicatorOrder(), Qt::DescendingOrder);
    clickHeader(4);
    QCOMPARE(Column(4), (QStringList{"10", "20", "30"}));
    QCOMPARE(pHeader->sortIndicatorSection(), 4);
    QCOMPARE(pHeader->sortIndicatorOrder(), Qt::AscendingOrder);
    clickHeader(4);
    QCOMPARE(Column(4), (QStringList{"30", "20", "10"}));
    QCOMPARE(pHeader->sortIndicatorOrder(), Qt::DescendingOrder);
    clickHeader(1);
    QCOMPARE(Column(1), (QStringList{"8", "9", "10"}));
    QVERIFY(!m_pWnd->m_bSortDescending);
}

// Each column sorted descending by value; as text "9" would come before "100".
void TarvexTest::sortIntegerColumnsByValue_data() {
    QTest::addColumn<int>("column");
    QTest::addColumn<QStringList>("descending");
    QTest::newRow("pid") << 1 << QStringList{"100", "10", "9"};
    QTest::newRow("local port") << 4 << QStringList{"1000", "200", "30"};
    QTest::newRow("remote port") << 6 << QStringList{"443", "80", "9"};
}

// A second call reverses the order.
void TarvexTest::sortIntegerColumnsByValue() {
    QFETCH(int, column);
    QFETCH(QStringList, descending);
    Tcp(TcpRec("127.0.0.1", 30, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 9));
    Tcp(TcpRec("127.0.0.1", 1000, "127.0.0.2", 443, MIB_TCP_STATE_ESTAB, 100));
    Tcp(TcpRec("127.0.0.1", 200, "127.0.0.2", 9, MIB_TCP_STATE_ESTAB, 10));
    m_pWnd->sortTableByCol(column);
    QCOMPARE(Column(column), descending);
    m_pWnd->sortTableByCol(column);
    std::reverse(descending.begin(), descending.end());
    QCOMPARE(Column(column), descending);
}

// The names are added in list order with distinct PIDs, so the table starts in that order;
// stable_sort keeps it for names localeAwareCompare finds equal.
void TarvexTest::sortNamesInLocaleOrder() {
    const QStringList names{"b.exe", "A.exe", "a.exe", "C.exe", "_x.exe", "中.exe", "B.exe"};
    int nPid = 1;
    for (const QString& strName : names) {
        AddRow(strName, QString::number(nPid), QString::number(nPid));
        ++nPid;
    }
    m_pWnd->sortTableByCol(0); // descending
    m_pWnd->sortTableByCol(0); // ascending
    QStringList expected = names;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const QString& a, const QString& b) { return a.localeAwareCompare(b) < 0; });
    QCOMPARE(Column(0), expected);
}

// OnUpdateUI with any text, called directly or by name through the meta-object, leaves cells,
// ticks, hidden flags and the three window flags as they were.
void TarvexTest::onUpdateUiChangesNothing() {
    Tcp(TcpRec("127.0.0.1", 1, "0.0.0.0", 0, MIB_TCP_STATE_LISTEN, OwnPid()));
    Udp(UdpRec("127.0.0.1", 2, OwnPid()));
    m_pWnd->ui.checkBoxViewListen->setChecked(true);
    auto snapshot = [this]() {
        QStringList state;
        // Each row's texts, its tick, and h or v for hidden or visible.
        for (int nRow = 0; nRow < Table()->rowCount(); ++nRow)
            state << RowTexts(nRow).join('|') + QString::number(Tick(nRow)) +
                         (Table()->isRowHidden(nRow) ? "h" : "v");
        state << QString::number(m_pWnd->m_bAutoUpdate) << QString::number(m_pWnd->m_bOnlyViewListen)
              << QString::number(m_pWnd->m_bSortDescending);
        return state;
    };
    const QStringList before = snapshot();
    for (const QString& strInfo : {QString(), QStringLiteral("refresh"), QStringLiteral("LISTEN")})
        m_pWnd->OnUpdateUI(strInfo);
    QVERIFY(QMetaObject::invokeMethod(m_pWnd.get(), "OnUpdateUI", Q_ARG(QString, QStringLiteral("x"))));
    QCOMPARE(snapshot(), before);
}

// ---------------------------------------------------------------- index

void TarvexTest::CheckIndexAgainstScan() {
    // Besides every PID the table holds, 424242 and the empty string are looked up too; for each,
    // the window must answer as the scan does.
    QSet<QString> pids{QStringLiteral("424242"), QStringLiteral("")};
    for (int nRow = 0; nRow < Table()->rowCount(); ++nRow)
        pids << Cell(nRow, 1);
    for (const QString& strPid : pids)
        QCOMPARE(m_pWnd->FindLastRowOfPid(strPid), ScanLastRowOfPid(strPid));
    for (int nRow = 0; nRow < Table()->rowCount(); ++nRow) {
        // Records ask for TCP and UDP rows only.
        const bool bUdp = Cell(nRow, 2) == QLatin1String("UDP");
        if (!bUdp && Cell(nRow, 2) != QLatin1String("TCP"))
            continue;
        // The identity is built from the row's own cells, as a record for that row would give it.
        const ConnRowIndex::Identity id =
            bUdp ? ConnRowIndex::UdpIdentity(Cell(nRow, 3), Cell(nRow, 4))
                 : ConnRowIndex::TcpIdentity(Cell(nRow, 3), Cell(nRow, 4), Cell(nRow, 5), Cell(nRow, 6));
        QCOMPARE(m_pWnd->FindConnRow(id), ScanFirstRowLike(nRow));
    }
}

// The lookups through a sort, an ageing pass and new records. Sorted descending by port: 4 (UDP,
// PID 0), 3 (own), 2 (PID 0), 1 (own); rows 0 and 2, the PID 0 ones, age out, leaving 3, 1.
void TarvexTest::indexAfterSortRemovalAndReinsertion() {
    Tcp(TcpRec("127.0.0.1", 1, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, OwnPid()));
    Tcp(TcpRec("127.0.0.1", 2, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 0));
    Tcp(TcpRec("127.0.0.1", 3, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, OwnPid()));
    Udp(UdpRec("127.0.0.1", 4, 0));
    CheckIndexAgainstScan();
    m_pWnd->sortTableByCol(4);
    QCOMPARE(Column(4), (QStringList{"4", "3", "2", "1"}));
    CheckIndexAgainstScan();
    SetAge(0, 20000); // the PID 0 rows have gone quiet
    SetAge(2, 20000);
    m_pWnd->OnTimeOut();
    QCOMPARE(Column(4), (QStringList{"3", "1"}));
    // Removals are followed step by step, not by reading the table again.
    QCOMPARE(m_pWnd->m_rowIndex.IsValid(), m_bUseRowIndex);
    CheckIndexAgainstScan();
    // No PID 0 row is left, so port 2 goes to the end; UDP 4 of this process goes after its last
    // row, port 1, giving 3, 1, 4, 2.
    Tcp(TcpRec("127.0.0.1", 2, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 0));
    Udp(UdpRec("127.0.0.1", 4, OwnPid()));
    Tcp(TcpRec("127.0.0.1", 3, "127.0.0.2", 80, MIB_TCP_STATE_CLOSING, OwnPid()));
    QCOMPARE(Column(4), (QStringList{"3", "1", "4", "2"}));
    // The UDP row's state is empty.
    QCOMPARE(Column(7), (QStringList{"CLOSING", "ESTAB", "", "ESTAB"}));
    QCOMPARE(m_pWnd->m_rowIndex.IsValid(), m_bUseRowIndex);
    CheckIndexAgainstScan();
}

// A PID number that returns after its process ended starts a new group at the end, not where its
// old rows stood.
void TarvexTest::indexWithReusedPid() {
    QProcess child;
    QVERIFY(StartIdleChild(child, 30));
    const DWORD dwChild = static_cast<DWORD>(child.processId());
    Tcp(TcpRec("127.0.0.1", 1, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, dwChild));
    Tcp(TcpRec("127.0.0.1", 2, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, OwnPid()));
    Tcp(TcpRec("127.0.0.1", 3, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, dwChild));
    // The child's two rows group before this process's row.
    QCOMPARE(Column(4), (QStringList{"1", "3", "2"}));
    child.kill();
    QVERIFY(child.waitForFinished(5000));
    QTRY_VERIFY_WITH_TIMEOUT(ProcessGone(dwChild), 20000);
    // The child's rows go early, since its process can no longer be opened.
    m_pWnd->OnTimeOut();
    QCOMPARE(Column(4), (QStringList{"2"}));
    const QString strChild = QString::number(dwChild);
    QCOMPARE(m_pWnd->FindLastRowOfPid(strChild), -1);
    // The number comes back for another process: its rows start at the end.
    Tcp(TcpRec("127.0.0.1", 1, "127.0.0.2", 80, MIB_TCP_STATE_SYN_SENT, dwChild));
    Tcp(TcpRec("127.0.0.1", 5, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, OwnPid()));
    Tcp(TcpRec("127.0.0.1", 6, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, dwChild));
    // Port 1 of the new owner goes to the end, port 5 after port 2, port 6 after port 1.
    QCOMPARE(Column(4), (QStringList{"2", "5", "1", "6"}));
    QCOMPARE(Cell(2, 7), QStringLiteral("SYN_SENT"));
    CheckIndexAgainstScan();
}

// Edits made straight on the table, not through the window: lookups must follow a removal, changed
// cells, a cleared table and a row without items.
void TarvexTest::indexFollowsEditsFromElsewhere() {
    // PIDs alternate 101, 100, 101, 100 for ports 1 to 4, which group as 1, 3, 2, 4.
    for (WORD wPort = 1; wPort <= 4; ++wPort)
        Tcp(TcpRec("127.0.0.1", wPort, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 100 + wPort % 2));
    CheckIndexAgainstScan();
    Table()->removeRow(0);
    CheckIndexAgainstScan();
    // After the removal the rows are ports 3, 2, 4; row 0's PID text becomes 777 and row 1's port
    // 9.
    Table()->item(0, 1)->setText(QStringLiteral("777"));
    Table()->item(1, 4)->setData(Qt::DisplayRole, 9);
    CheckIndexAgainstScan();
    // Port 9 of PID 100 now matches row 1 by its edited cell and refreshes it; no row is added.
    Tcp(TcpRec("127.0.0.1", 9, "127.0.0.2", 80, MIB_TCP_STATE_CLOSING, 100));
    QCOMPARE(Table()->rowCount(), 3);
    QCOMPARE(Cell(1, 7), QStringLiteral("CLOSING"));
    Table()->setRowCount(0);
    CheckIndexAgainstScan();
    Tcp(TcpRec("127.0.0.1", 9, "127.0.0.2", 80, MIB_TCP_STATE_CLOSING, 100));
    QCOMPARE(Table()->rowCount(), 1);
    // A row without items, as an edit from elsewhere may leave one.
    Table()->insertRow(0);
    CheckIndexAgainstScan();
    // The record matches row 1, below the empty row.
    Tcp(TcpRec("127.0.0.1", 9, "127.0.0.2", 80, MIB_TCP_STATE_ESTAB, 100));
    QCOMPARE(Table()->rowCount(), 2);
    QCOMPARE(Cell(1, 7), QStringLiteral("ESTAB"));
}

// 600 random steps from a fixed seed, so a failure repeats on every run; after each step the
// window's lookups must agree with the scans. Of 20 outcomes, 12 deliver a record, 2 sort, 2
// backdate or freshen a row and run a pass, 1 removes a row, and one each toggles the filter,
// toggles freezing or inserts a row directly.
void TarvexTest::indexMatchesScanOverRandomOperations() {
    QProcess child;
    QVERIFY(StartIdleChild(child, 60));
    const DWORD pids[] = {OwnPid(), static_cast<DWORD>(child.processId()), 0};
    std::mt19937 rng(20240611u);
    // A number from 0 to n - 1.
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int nStep = 0; nStep < 600; ++nStep) {
        // The branches are tried in order, so with an empty table outcomes 14 to 16 fall through
        // to the filter toggle.
        const int nOp = pick(20);
        if (nOp < 12) {
            const char* const locals[] = {"127.0.0.1", "127.0.0.2", "10.0.0.1"};
            const DWORD dwPid = pids[pick(3)];
            const WORD wPort = static_cast<WORD>(1 + pick(12));
            if (pick(3) == 0) {
                Udp(UdpRec(locals[pick(3)], wPort, dwPid));
            } else {
                const bool bListen = pick(4) == 0;
                Tcp(TcpRec(locals[pick(3)], wPort, bListen ? "0.0.0.0" : "127.0.0.9",
                           bListen ? 0 : static_cast<WORD>(80 + pick(2)),
                           bListen ? MIB_TCP_STATE_LISTEN : static_cast<BYTE>(1 + pick(10)), dwPid));
            }
        } else if (nOp < 14) {
            m_pWnd->sortTableByCol(pick(8));
        } else if (nOp < 16 && Table()->rowCount() > 0) {
            // Half the time the row goes stale, half the time it is made fresh.
            SetAge(pick(Table()->rowCount()), pick(2) == 0 ? 20000 : 0);
            m_pWnd->OnTimeOut();
        } else if (nOp < 17 && Table()->rowCount() > 0) {
            Table()->removeRow(pick(Table()->rowCount()));
        } else if (nOp < 18) {
            m_pWnd->ui.checkBoxViewListen->setChecked(!m_pWnd->ui.checkBoxViewListen->isChecked());
        } else if (nOp < 19) {
            m_pWnd->ui.checkBoxAutoUpdate->setChecked(!m_pWnd->ui.checkBoxAutoUpdate->isChecked());
        } else {
            AddRow(QStringLiteral("direct"), QString::number(pids[pick(3)]), QString::number(1 + pick(12)));
        }
        CheckIndexAgainstScan();
        // The first step where they disagree is reported and the loop stops, so one divergence
        // does not repeat for every later step.
        if (QTest::currentTestFailed()) {
            qWarning("diverged at step %d", nStep);
            break;
        }
    }
    // Some rows remain at the end, so the checks had rows to compare.
    QVERIFY(Table()->rowCount() > 0);
    child.kill();
    child.waitForFinished(5000);
}

int main(int argc, char** argv) {
    // The idle child of StartIdleChild: sleeps the given seconds and exits before any Qt object
    // exists.
    if (argc == 3 && std::strcmp(argv[1], kIdleChildOption) == 0) {
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
        return 0;
    }
    QApplication app(argc, argv);
    // Registers the font substitute fontSubstitute checks.
    RegisterFontSubstitutes();
    // Each run writes its own report when reports go to files ("-o name,format").
    auto argsFor = [argc, argv](const char* pszRun) {
        QStringList args;
        for (int i = 0; i < argc; ++i) {
            QString strArg = QString::fromLocal8Bit(argv[i]);
            const int nComma = strArg.lastIndexOf(QLatin1Char(','));
            // Only the argument right after "-o", and only if it holds a comma past its first
            // character, is changed.
            if (i > 0 && std::strcmp(argv[i - 1], "-o") == 0 && nComma > 0) {
                // report.txt,txt -> report-index.txt,txt
                const int nDot = strArg.lastIndexOf(QLatin1Char('.'), nComma);
                // A dot counts as the extension only when it comes after the last slash or
                // backslash; otherwise the run's name goes before the comma, so "out.d/report,xml"
                // becomes "out.d/report-scan,xml".
                const int nSlash = std::max(strArg.lastIndexOf(QLatin1Char('/'), nComma),
                                            strArg.lastIndexOf(QLatin1Char('\\'), nComma));
                strArg.insert(nDot > nSlash ? nDot : nComma, QLatin1Char('-') + QLatin1String(pszRun));
            }
            args << strArg;
        }
        return args;
    };
    // Each run's status is ORed in, so the result is non-zero if either run failed; each test
    // object lives in its own block and is destroyed before the next run starts.
    int nStatus = 0;
    {
        TarvexTest indexed(true);
        nStatus |= QTest::qExec(&indexed, argsFor("index"));
    }
    {
        TarvexTest scanning(false);
        nStatus |= QTest::qExec(&scanning, argsFor("scan"));
    }
    return nStatus;
}

#include "tst_tarvex.moc"

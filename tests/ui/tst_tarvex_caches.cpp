// What the window's shortcuts for large tables could get wrong: the icon
// converted once per handle and shared by its rows, the table painted in
// batches while records flow, and the ageing pass asking each process once.
#include "connection.h"
#include "conninfo.h"
#include "linux/icons/iconimage.h"
#include "pingsink.h"
#include "platform.h"
#include "tarvex.h"
#include "testhooks.h"

#include <QApplication>
#include <QImage>
#include <QProcess>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// Column indexes into the table: the name column carries each row's icon as decoration data, and
// the PID column's text is what RowsOfPid counts.
const int kColName = 0;
const int kColPid = 1;

// The test's own PID, which the tests use wherever a row must belong to a process that stays alive
// through an ageing pass.
DWORD OwnPid() {
    return static_cast<DWORD>(QCoreApplication::applicationPid());
}

ConnInfo TcpRec(WORD wLocalPort, DWORD dwPid, HICON hIcon) {
    ConnInfo info{};
    info.byProtocol = 6;
    info.byState = 5;
    info.dwLocalAddr = inet_addr("127.0.0.1");
    info.dwRemoteAddr = inet_addr("127.0.0.2");
    info.wLocalPort = wLocalPort;
    info.wRemotePort = 4000;
    info.dwPid = dwPid;
    info.hIcon = hIcon;
    return info;
}

// Builds a 16×16 icon of one colour from 256 RGBA pixels (1024 bytes, alpha always 255), so any
// pixel, such as (8,8), reads back as that exact colour.
HICON SolidIcon(QRgb rgb) {
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < 16 * 16; ++i) {
        rgba.push_back(static_cast<std::uint8_t>(qRed(rgb)));
        rgba.push_back(static_cast<std::uint8_t>(qGreen(rgb)));
        rgba.push_back(static_cast<std::uint8_t>(qBlue(rgb)));
        rgba.push_back(255);
    }
    return platform::MakeIcon(16, 16, rgba);
}

// Counts the paints a widget gets.
class PaintCounter : public QObject {
public:
    // Raised by one for each Paint event on the watched object; tests read it or reset it between
    // phases.
    int m_nPaints = 0;

protected:
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override {
        if (pEvent->type() == QEvent::Paint)
            ++m_nPaints;
        // Handing the event on means the paint still happens, so counting never changes what is
        // drawn.
        return QObject::eventFilter(pWatched, pEvent);
    }
};

} // namespace

class TarvexTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void iconConvertedOncePerHandle_data();
    void iconConvertedOncePerHandle();
    void tablePaintedInBatchesAndAfterTheLastRecord();
    void paintAskedForDuringABatchIsMadeWhenItEnds();
    void ageingPassDecidesEveryRowOfAProcess_data();
    void ageingPassDecidesEveryRowOfAProcess();
    void ageingPassAsksAgainInTheNextPass();

private:
    QTableWidget* Table() const { return m_pWnd->ui.tableWidget; }
    // Converts to ARGB32 so images from the table and from the resource file compare pixel by
    // pixel regardless of their stored format.
    QImage IconImage(int nRow) const {
        const QIcon icon = qvariant_cast<QIcon>(Table()->item(nRow, kColName)->data(Qt::DecorationRole));
        return icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
    }
    // Equal cache keys mean two rows hold the same pixmap data, not merely equal copies.
    qint64 IconKey(int nRow) const {
        const QIcon icon = qvariant_cast<QIcon>(Table()->item(nRow, kColName)->data(Qt::DecorationRole));
        return icon.pixmap(16, 16).cacheKey();
    }
    // Returns -1 when no row shows that port in column 4.
    int RowOfPort(int nPort) const {
        for (int nRow = 0; nRow < Table()->rowCount(); ++nRow) {
            if (Table()->item(nRow, 4)->text() == QString::number(nPort))
                return nRow;
        }
        return -1;
    }
    // Rows of pid on ports from nFirstPort, interleaved with rows of others.
    void AddRows(DWORD dwPid, int nFirstPort, int nCount) {
        for (int i = 0; i < nCount; ++i) {
            ConnInfo info = TcpRec(static_cast<WORD>(nFirstPort + i), dwPid, nullptr);
            m_pWnd->OnAddTcpConn(&info);
        }
    }
    // Counts rows by the PID column's text, so zero means every row of that process is gone.
    int RowsOfPid(DWORD dwPid) const {
        int n = 0;
        for (int nRow = 0; nRow < Table()->rowCount(); ++nRow)
            n += Table()->item(nRow, kColPid)->text() == QString::number(dwPid) ? 1 : 0;
        return n;
    }

    LoopbackPingSink m_pingSink;
    // Recreated for every test function in init and destroyed in cleanup, so no rows or timers
    // carry over between tests.
    std::unique_ptr<Tarvex> m_pWnd;
};

void TarvexTest::initTestCase() {
    // The window's start-up request goes to a loopback sink that never answers.
    QVERIFY(m_pingSink.Listen());
    // Any message box the window raises is answered OK at once, so a box cannot block a test.
    platform::testing::SetMessageBoxRecorder(
        [](const std::wstring&, const std::wstring&, unsigned int) { return IDOK; });
}

void TarvexTest::init() {
    m_pWnd.reset(new Tarvex());
    // The records come from the test from here on.
    g_Connection.StopThread();
    m_pWnd->m_pUpdateTimer->stop();
    // Clears any rows the worker delivered before it was stopped.
    Table()->setRowCount(0);
}

void TarvexTest::cleanup() {
    m_pWnd.reset();
}

void TarvexTest::iconConvertedOncePerHandle_data() {
    QTest::addColumn<bool>("bNullFirst");
    QTest::newRow("handles first") << false;
    // The two orders make either a real handle or the null fallback the first icon the window
    // converts.
    QTest::newRow("fallback first") << true;
}

void TarvexTest::iconConvertedOncePerHandle() {
    QFETCH(bool, bNullFirst);
    // Handles are never freed while the program runs; these two live as long.
    static HICON hRed = SolidIcon(qRgb(255, 0, 0));
    static HICON hBlue = SolidIcon(qRgb(0, 0, 255));
    // Each data row uses its own port range, 101–106 or 201–206.
    const int nBase = bNullFirst ? 100 : 200;
    std::vector<std::pair<int, HICON>> records = {{nBase + 1, hRed},  {nBase + 2, hBlue},
                                                  {nBase + 3, hRed},  {nBase + 4, nullptr},
                                                  {nBase + 5, hBlue}, {nBase + 6, nullptr}};
    if (bNullFirst)
        std::rotate(records.begin(), records.begin() + 3, records.end());
    for (const auto& r : records) {
        ConnInfo info = TcpRec(static_cast<WORD>(r.first), OwnPid(), r.second);
        m_pWnd->OnAddTcpConn(&info);
    }
    QCOMPARE(Table()->rowCount(), 6);

    const QImage red = IconImage(RowOfPort(nBase + 1));
    const QImage blue = IconImage(RowOfPort(nBase + 2));
    const QImage fallback = IconImage(RowOfPort(nBase + 4));
    QCOMPARE(red.pixel(8, 8), qRgb(255, 0, 0));
    QCOMPARE(blue.pixel(8, 8), qRgb(0, 0, 255));
    QImage expectedFallback = QIcon(QStringLiteral(":/Resources/shell32_3.png"))
                                  .pixmap(16, 16)
                                  .toImage()
                                  .convertToFormat(QImage::Format_ARGB32);
    // Without this check, a missing resource would give two null images that compare equal.
    QVERIFY(!expectedFallback.isNull());
    QCOMPARE(fallback, expectedFallback);

    // Rows of one handle show the same picture, and share it.
    QCOMPARE(IconImage(RowOfPort(nBase + 3)), red);
    QCOMPARE(IconImage(RowOfPort(nBase + 5)), blue);
    QCOMPARE(IconImage(RowOfPort(nBase + 6)), fallback);
    // Rows base+1 and base+3 carry the same red handle, so their keys must match; red and blue
    // must not.
    QCOMPARE(IconKey(RowOfPort(nBase + 3)), IconKey(RowOfPort(nBase + 1)));
    QVERIFY(IconKey(RowOfPort(nBase + 1)) != IconKey(RowOfPort(nBase + 2)));
}

void TarvexTest::tablePaintedInBatchesAndAfterTheLastRecord() {
    m_pWnd->resize(900, 600);
    m_pWnd->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_pWnd.get()));
    // Delivers the paints left over from showing the window before the counter is installed, so
    // only paints caused by the records are counted.
    QCoreApplication::processEvents();

    PaintCounter counter;
    Table()->viewport()->installEventFilter(&counter);
    // One turn of the event loop per record, as the worker's deliveries come.
    const int nRecords = 60;
    for (int i = 0; i < nRecords; ++i) {
        ConnInfo info = TcpRec(static_cast<WORD>(1000 + i), OwnPid(), nullptr);
        m_pWnd->OnAddTcpConn(&info);
        QCoreApplication::processEvents();
    }
    QCOMPARE(Table()->rowCount(), nRecords);
    // Sixty records with a full event-loop turn each, yet fewer than thirty paints: the table is
    // repainted in batches, not once per record.
    QVERIFY2(counter.m_nPaints < nRecords / 2, qPrintable(QString::number(counter.m_nPaints)));

    // The last records are painted too, shortly after the flow stops.
    const int nPaintsSoFar = counter.m_nPaints;
    // A paint must still follow the last record even though no further record arrives to end the
    // batch.
    QTRY_VERIFY_WITH_TIMEOUT(counter.m_nPaints > nPaintsSoFar, 5000);
    Table()->viewport()->removeEventFilter(&counter);

    // A frozen table takes no records and so holds no paint back.
    ConnInfo info = TcpRec(3000, OwnPid(), nullptr);
    // Freezes the table; the paint timer is then awaited until idle, so the next check sees only
    // what the new record does.
    m_pWnd->OnAutoUpdateStateChanged(Qt::Checked);
    QTRY_VERIFY_WITH_TIMEOUT(!m_pWnd->m_pTablePaintTimer->isActive(), 5000);
    m_pWnd->OnAddTcpConn(&info);
    QVERIFY(!m_pWnd->m_pTablePaintTimer->isActive());
}

void TarvexTest::paintAskedForDuringABatchIsMadeWhenItEnds() {
    m_pWnd->resize(900, 600);
    m_pWnd->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_pWnd.get()));
    ConnInfo listener = TcpRec(2000, OwnPid(), nullptr);
    // State 2 is the state the listen-only filter keeps visible, as the checks on the next rows
    // confirm.
    listener.byState = 2;
    m_pWnd->OnAddTcpConn(&listener);
    ConnInfo other = TcpRec(2001, OwnPid(), nullptr);
    m_pWnd->OnAddTcpConn(&other);
    // Lets the setup batch finish so the counted paint comes only from the batch started below.
    QTRY_VERIFY_WITH_TIMEOUT(!m_pWnd->m_pTablePaintTimer->isActive(), 5000);
    QCoreApplication::processEvents();

    PaintCounter counter;
    Table()->viewport()->installEventFilter(&counter);
    // A batch starts; the filter box then hides a row in the middle of it.
    m_pWnd->OnAddTcpConn(&other);
    m_pWnd->ui.checkBoxViewListen->setChecked(true);
    QVERIFY(Table()->isRowHidden(RowOfPort(2001)));
    QVERIFY(!Table()->isRowHidden(RowOfPort(2000)));
    QTRY_VERIFY_WITH_TIMEOUT(counter.m_nPaints > 0, 5000);
    // Once that paint has been made, no batch timer is left running.
    QVERIFY(!m_pWnd->m_pTablePaintTimer->isActive());
    Table()->viewport()->removeEventFilter(&counter);

    // Without records flowing, a change is painted without waiting for one.
    counter.m_nPaints = 0;
    Table()->viewport()->installEventFilter(&counter);
    m_pWnd->ui.checkBoxViewListen->setChecked(false);
    // Outside a batch the change starts no paint timer and is painted anyway.
    QVERIFY(!m_pWnd->m_pTablePaintTimer->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(counter.m_nPaints > 0, 5000);
    Table()->viewport()->removeEventFilter(&counter);
}

void TarvexTest::ageingPassDecidesEveryRowOfAProcess_data() {
    QTest::addColumn<bool>("bEnded");
    QTest::newRow("process running") << false;
    QTest::newRow("process ended") << true;
}

void TarvexTest::ageingPassDecidesEveryRowOfAProcess() {
    QFETCH(bool, bEnded);
    QProcess child;
    // A child running `sleep 30` provides a real PID whose end the test controls.
    child.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    QVERIFY(child.waitForStarted(10000));
    const DWORD dwChild = static_cast<DWORD>(child.processId());

    // Its rows in a run and apart: the own process's rows come in between.
    AddRows(dwChild, 5000, 3);
    AddRows(OwnPid(), 6000, 2);
    AddRows(dwChild, 5003, 2);
    ConnInfo info = TcpRec(6002, OwnPid(), nullptr);
    m_pWnd->OnAddTcpConn(&info);
    Table()->sortItems(4, Qt::AscendingOrder); // its rows apart from each other again
    // Three rows on ports 5000–5002 and two on 5003–5004.
    QCOMPARE(RowsOfPid(dwChild), 5);

    if (bEnded) {
        child.kill(); // our own child
        QVERIFY(child.waitForFinished(10000));
    }
    m_pWnd->OnTimeOut();
    QCOMPARE(RowsOfPid(dwChild), bEnded ? 0 : 5);
    // Two rows on 6000–6001 plus the one on 6002; the own process is alive, so all three survive
    // in both cases.
    QCOMPARE(RowsOfPid(OwnPid()), 3);
    if (!bEnded) {
        // Ends the child after the running case so it does not outlive the test.
        child.kill();
        QVERIFY(child.waitForFinished(10000));
    }
}

void TarvexTest::ageingPassAsksAgainInTheNextPass() {
    QProcess child;
    child.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    QVERIFY(child.waitForStarted(10000));
    const DWORD dwChild = static_cast<DWORD>(child.processId());
    AddRows(dwChild, 7000, 4);

    // The first pass finds the child alive and keeps its four rows; the second, after the kill,
    // must ask again rather than reuse that answer.
    m_pWnd->OnTimeOut();
    QCOMPARE(RowsOfPid(dwChild), 4);
    child.kill();
    QVERIFY(child.waitForFinished(10000));
    m_pWnd->OnTimeOut();
    QCOMPARE(RowsOfPid(dwChild), 0);
}

int main(int argc, char** argv) {
    // The window is a widget, so a QApplication is needed rather than a core application.
    QApplication app(argc, argv);
    TarvexTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tarvex_caches.moc"

// The window on Windows with its real worker over the system's IP Helper:
// the rows of a program of our own (tarvex_probe.exe beside this one, which
// holds a listener, an established loopback pair and a UDP socket) with its
// name, PID, addresses, ports, states and icon; the listen-only filter, the
// sort by header clicks, the freeze, and the ageing of rows whose sockets
// the probe has closed while it runs on.
//
// Under Wine the IP Helper names the owner of the connecting end and of the
// UDP socket only; the listener and the accepted end come with PID 0, so
// they show no name and the fallback picture. On Windows all four rows
// are the probe's.
//
// Other programs' sockets are in the table too (under Wine every socket of
// the machine, with PID 0), so every wait is generous: under Wine a cycle
// over thousands of sockets takes seconds.
#include "conninfo.h"
#include "gui_wait.h"
#include "pingsink.h"
#include "platform.h"
#include "tarvex.h"
#include "wine.h"
#include "worker_boxes.h"

#include <QApplication>
#include <QFileInfo>
#include <QHeaderView>
#include <QImage>
#include <QProcess>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

const int kColName = 0;
const int kColPid = 1;
const int kColLocalPort = 4;
const int kColState = 7;

// A cycle over the machine's sockets, a row's age limit and the ageing tick,
// with room for a machine that is busy with other work.
const int kRowsTimeoutMs = 180000;

} // namespace

class TarvexTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void probeRows_data();
    void probeRows();
    void listenOnlyFilterKeepsTheListener();
    void headerClicksSortTheRealRows();
    void freezeHoldsRowsThenClosedSocketsAgeOut();

private:
    QTableWidget* Table() const { return m_pWnd->ui.tableWidget; }
    QString Cell(int nRow, int nCol) const {
        const QTableWidgetItem* pItem = Table()->item(nRow, nCol);
        return pItem != nullptr ? pItem->text() : QString();
    }
    QStringList RowTexts(int nRow) const {
        QStringList texts;
        for (int nCol = 0; nCol < 8; ++nCol)
            texts << Cell(nRow, nCol);
        return texts;
    }
    // The row with these texts in columns 2 to 7, or -1.
    int FindRow(const QStringList& identity) const {
        for (int nRow = 0; nRow < Table()->rowCount(); ++nRow) {
            if (RowTexts(nRow).mid(2) == identity)
                return nRow;
        }
        return -1;
    }
    QStringList Identity(const QString& strSocket) const {
        if (strSocket == QLatin1String("listener"))
            return {"TCP", "127.0.0.1", m_strListen, "0.0.0.0", "0", "LISTEN"};
        if (strSocket == QLatin1String("client end"))
            return {"TCP", "127.0.0.1", m_strClient, "127.0.0.1", m_strListen, "ESTAB"};
        if (strSocket == QLatin1String("accepted end"))
            return {"TCP", "127.0.0.1", m_strListen, "127.0.0.1", m_strClient, "ESTAB"};
        return {"UDP", "127.0.0.1", m_strUdp, "*", "*", ""};
    }
    bool Present(const QString& strSocket) const { return FindRow(Identity(strSocket)) >= 0; }
    QList<int> IntColumn(int nCol) const {
        QList<int> values;
        for (int nRow = 0; nRow < Table()->rowCount(); ++nRow)
            values << Table()->item(nRow, nCol)->data(Qt::DisplayRole).toInt();
        return values;
    }
    void ClickHeader(int nCol) {
        QHeaderView* pHeader = Table()->horizontalHeader();
        const QPoint at(pHeader->sectionViewportPosition(nCol) + pHeader->sectionSize(nCol) / 2,
                        pHeader->height() / 2);
        QTest::mouseClick(pHeader->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    }
    void Freeze(bool bFrozen) { m_pWnd->ui.checkBoxAutoUpdate->setChecked(bFrozen); }
    // Sends a command to the probe and waits for its answer.
    bool Tell(const char* pszCommand) {
        m_probe.write(pszCommand);
        m_probe.write("\n");
        return ServeUntil([this] { return m_probe.canReadLine(); }, 30000) &&
               m_probe.readLine().trimmed() == QByteArray("closed");
    }

    QProcess m_probe;
    QString m_strProbeName;
    QString m_strProbePid;
    QString m_strListen, m_strClient, m_strUdp;
    std::unique_ptr<Tarvex> m_pWnd;
    LoopbackPingSink m_pingSink;
    WorkerBoxAnswerer m_boxes;
};

void TarvexTest::initTestCase() {
    QVERIFY(m_pingSink.Listen());
    m_boxes.Start();

    const QString strProbe = QCoreApplication::applicationDirPath() + QStringLiteral("/tarvex_probe.exe");
    QVERIFY2(QFileInfo::exists(strProbe), qPrintable(strProbe));
    m_strProbeName = QFileInfo(strProbe).fileName();
    m_probe.start(strProbe, QStringList());
    QVERIFY(m_probe.waitForStarted(30000));
    QVERIFY(
        ServeUntil([this] { return m_probe.canReadLine() || m_probe.state() != QProcess::Running; }, 30000));
    const QStringList ports = QString::fromLatin1(m_probe.readLine()).trimmed().split(QLatin1Char(' '));
    QVERIFY2(ports.size() == 4 && ports.at(0) == QLatin1String("ports"), qPrintable(ports.join(' ')));
    m_strListen = ports.at(1);
    m_strClient = ports.at(2);
    m_strUdp = ports.at(3);
    m_strProbePid = QString::number(m_probe.processId());
    qInfo("probe %s, PID %s: listener %s, client end %s, UDP %s%s", qPrintable(m_strProbeName),
          qPrintable(m_strProbePid), qPrintable(m_strListen), qPrintable(m_strClient), qPrintable(m_strUdp),
          RunningUnderWine() ? " (under Wine)" : "");

    // The window as the program makes it, worker and timer running.
    m_pWnd.reset(new Tarvex());
    m_pWnd->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_pWnd.get()));
}

void TarvexTest::cleanupTestCase() {
    m_pWnd.reset();
    if (m_probe.state() == QProcess::Running) {
        m_probe.closeWriteChannel();
        if (!m_probe.waitForFinished(30000))
            m_probe.kill();
    }
}

void TarvexTest::probeRows_data() {
    QTest::addColumn<QString>("socket");
    QTest::addColumn<bool>("ownerNamed"); // by the system's IP Helper
    const bool bWine = RunningUnderWine();
    QTest::newRow("listener") << "listener" << !bWine;
    QTest::newRow("client end") << "client end" << true;
    QTest::newRow("accepted end") << "accepted end" << !bWine;
    QTest::newRow("udp") << "udp" << true;
}

void TarvexTest::probeRows() {
    QFETCH(QString, socket);
    QFETCH(bool, ownerNamed);
    QTRY_VERIFY_WITH_TIMEOUT(Present(socket), kRowsTimeoutMs);
    const int nRow = FindRow(Identity(socket));
    const QStringList owner = ownerNamed ? QStringList{m_strProbeName, m_strProbePid} : QStringList{"", "0"};
    QCOMPARE(RowTexts(nRow), owner + Identity(socket));

    // The probe's own icon (its first group is red); the fallback picture
    // for a row without an owner.
    const QImage fallback =
        QImage(QStringLiteral(":/Resources/shell32_3.png")).convertToFormat(QImage::Format_ARGB32);
    const QIcon icon = Table()->item(nRow, kColName)->data(Qt::DecorationRole).value<QIcon>();
    QVERIFY(!icon.isNull());
    const QImage image = icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
    if (ownerNamed) {
        QVERIFY(image != fallback);
        QCOMPARE(image.pixelColor(8, 8), QColor(255, 0, 0));
    } else {
        QCOMPARE(image, fallback);
    }
}

void TarvexTest::listenOnlyFilterKeepsTheListener() {
    // Frozen the moment the listener's row is there, so the rows checked are
    // the rows the filter saw.
    QTRY_VERIFY_WITH_TIMEOUT(Present("listener") && Present("client end"), kRowsTimeoutMs);
    Freeze(true);
    m_pWnd->ui.checkBoxViewListen->setChecked(true);
    for (int nRow = 0; nRow < Table()->rowCount(); ++nRow)
        QCOMPARE(Table()->isRowHidden(nRow), Cell(nRow, kColState) != QLatin1String("LISTEN"));
    QVERIFY(!Table()->isRowHidden(FindRow(Identity("listener"))));
    QVERIFY(Table()->isRowHidden(FindRow(Identity("client end"))));
    m_pWnd->ui.checkBoxViewListen->setChecked(false);
    for (int nRow = 0; nRow < Table()->rowCount(); ++nRow)
        QVERIFY(!Table()->isRowHidden(nRow));
    Freeze(false);
}

void TarvexTest::headerClicksSortTheRealRows() {
    QTRY_VERIFY_WITH_TIMEOUT(Present("client end") && Present("udp"), kRowsTimeoutMs);
    Freeze(true);
    QHeaderView* pHeader = Table()->horizontalHeader();
    ClickHeader(kColPid); // the first click: descending, by value
    const QList<int> pids = IntColumn(kColPid);
    QVERIFY(std::is_sorted(pids.rbegin(), pids.rend()));
    QCOMPARE(pHeader->sortIndicatorSection(), kColPid);
    QCOMPARE(pHeader->sortIndicatorOrder(), Qt::DescendingOrder);
    ClickHeader(kColLocalPort); // the next one ascending, whichever column
    const QList<int> ports = IntColumn(kColLocalPort);
    QVERIFY(std::is_sorted(ports.begin(), ports.end()));
    QCOMPARE(pHeader->sortIndicatorSection(), kColLocalPort);
    QCOMPARE(pHeader->sortIndicatorOrder(), Qt::AscendingOrder);
    QVERIFY(Present("client end") && Present("udp"));
    Freeze(false);
}

void TarvexTest::freezeHoldsRowsThenClosedSocketsAgeOut() {
    QTRY_VERIFY_WITH_TIMEOUT(Present("listener") && Present("udp"), kRowsTimeoutMs);
    Freeze(true);
    auto snapshot = [this] {
        QStringList rows;
        for (int nRow = 0; nRow < Table()->rowCount(); ++nRow)
            rows << RowTexts(nRow).join('|') + '|' +
                        QString::number(Table()->item(nRow, kColState)->data(Qt::UserRole).toUInt());
        return rows;
    };
    const QStringList frozen = snapshot();
    QVERIFY(Tell("close-listener"));
    QVERIFY(Tell("close-udp"));
    // Longer than the age limit and several ticks: nothing comes, nothing goes.
    QTest::qWait(12500);
    QCOMPARE(snapshot(), frozen);

    // Following again: the closed sockets are not delivered any more, and
    // their rows go: the UDP row by its age (its process runs on), the
    // listener's as well.
    Freeze(false);
    QTRY_VERIFY_WITH_TIMEOUT(!Present("udp") && !Present("listener"), kRowsTimeoutMs);
    QCOMPARE(m_probe.state(), QProcess::Running);
    // Two TCP passes later, so a UDP pass ran between them: the probe's open
    // connection was delivered again, the closed sockets were not.
    auto clientTick = [this] {
        const int nRow = FindRow(Identity("client end"));
        return nRow < 0 ? QVariant() : Table()->item(nRow, kColState)->data(Qt::UserRole);
    };
    for (int nPass = 0; nPass < 2; ++nPass) {
        const QVariant before = clientTick();
        QTRY_VERIFY_WITH_TIMEOUT(clientTick().isValid() && clientTick() != before, kRowsTimeoutMs);
    }
    QCOMPARE(Cell(FindRow(Identity("client end")), kColPid), m_strProbePid);
    QVERIFY(!Present("udp"));
    QVERIFY(!Present("listener"));
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    TarvexTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_probe_rows.moc"

#include "tarvex.h"

#include "ansitext.h"
#include "columns.h"
#include "connection.h"
#include "conninfo.h"
#include "nofocusdelegate.h"
#include "platform.h"
#include "processidentity.h"
#include "qtwin.h"
#include "rowactions.h"
#include "tcpstate.h"
#include "usageping.h"

#include <QAbstractItemModel>
#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QHeaderView>
#include <QScrollBar>
#include <QStringList>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const DWORD kMaxRowAgeMs = 10000;
const int kRefreshIntervalMs = 2000;
// Every delivery is one turn of the event loop; painting the table after each
// one made a cycle of thousands of records thousands of full paints.
const int kTablePaintIntervalMs = 100;

const char* const kHorizontalScrollBarSheet =
    "QScrollBar{background:transparent; height:10px;}"
    "QScrollBar::handle{background:lightgray; border:2px solid transparent; border-radius:5px;}"
    "QScrollBar::handle:hover{background:gray;}"
    "QScrollBar::sub-line{background:transparent;}"
    "QScrollBar::add-line{background:transparent;}";

const char* const kVerticalScrollBarSheet =
    "QScrollBar{background:transparent; width: 10px;}"
    "QScrollBar::handle{background:lightgray; border:2px solid transparent; border-radius:5px;}"
    "QScrollBar::handle:hover{background:gray;}"
    "QScrollBar::sub-line{background:transparent;}"
    "QScrollBar::add-line{background:transparent;}";

const char* const kTableSheet =
    "QHeaderView::section, QTableCornerButton:section{"
    " \t\t"
    "padding:3px; margin:0px; color:#DCDCDC; border:1px solid #242424;"
    " \t\t"
    "border-left-width:0px; border-right-width:1px; border-top-width:0px; "
    "border-bottom-width:1px;"
    " \t\t"
    "background:qlineargradient(spread:pad,x1:0,y1:0,x2:0,y2:1,stop:0 #646464,stop:1 "
    "#525252); }";

const char* const kSiteUrl = "http://tarvex.example.com/";

// inet_ntoa's buffer belongs to the sockets layer; copy it before anything else runs.
// Every record brings two addresses, and a machine has few distinct ones: each
// is formatted once and its text shared. Used on the GUI thread only.
QString AddrText(DWORD dwAddr) {
    static QHash<DWORD, QString> textOfAddr;
    const auto it = textOfAddr.constFind(dwAddr);
    if (it != textOfAddr.constEnd())
        return *it;
    in_addr addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.s_addr = dwAddr;
    const QString strText = QString::fromLatin1(inet_ntoa(addr));
    // Bounded: a scan of many peers must not grow it for ever.
    if (textOfAddr.size() >= 4096)
        textOfAddr.clear();
    textOfAddr.insert(dwAddr, strText);
    return strText;
}

// The name of each state value, converted once. GUI thread only.
QString StateText(BYTE byState) {
    static QString texts[256];
    static bool known[256] = {};
    if (!known[byState]) {
        const CStringW strState = TcpStateToString(byState);
        texts[byState] = QString::fromWCharArray(strState.GetString(), strState.GetLength());
        known[byState] = true;
    }
    return texts[byState];
}

// Process names come in the thread's ANSI code page.
QString ProcessName(DWORD dwPid) {
    return AnsiText(GetProcessPathByPid(dwPid, 0));
}

QIcon ProcessIcon(HICON hIcon) {
    if (hIcon != nullptr)
        return QIcon(QtWin::fromHICON(hIcon));
    QIcon icon;
    icon.addFile(QStringLiteral(":/Resources/shell32_3.png"), QSize(), QIcon::Normal, QIcon::Off);
    return icon;
}

// The state cell. Its last-seen time changes with every record of its row,
// and nothing on screen shows it: a stamp is kept in the item itself and
// tells no view. Through the model, every record made the view repaint the
// cell and made the model search the table for it. Set from outside with
// setData, the time is stored and announced as usual.
class StateItem : public QTableWidgetItem {
public:
    explicit StateItem(const QString& strState) : QTableWidgetItem(strState) {}

    QTableWidgetItem* clone() const override { return new StateItem(*this); }

    QVariant data(int role) const override {
        if (role == Qt::UserRole && m_bStamped)
            return QVariant(m_uLastSeen);
        return QTableWidgetItem::data(role);
    }

    void setData(int role, const QVariant& value) override {
        if (role == Qt::UserRole)
            m_bStamped = false;
        QTableWidgetItem::setData(role, value);
    }

    void Stamp(uint uTick) {
        m_uLastSeen = uTick;
        m_bStamped = true;
    }

private:
    uint m_uLastSeen = 0;
    bool m_bStamped = false;
};

} // namespace

Tarvex::Tarvex(QWidget* parent) : QWidget(parent) {
    m_bSortDescending = false;
    m_bOnlyViewListen = false;
    m_bAutoUpdate = true;

    ui.setupUi(this);
    // The form builds its pages without a parent, and under a style sheet Qt
    // does not pass the window's font on to them: their widgets would stay on
    // the application font. Hand it on explicitly.
    const QFont windowFont = font();
    for (QWidget* pWidget : findChildren<QWidget*>()) {
        if (!pWidget->testAttribute(Qt::WA_SetFont))
            pWidget->setFont(windowFont);
    }
    QTableWidget* pTable = ui.tableWidget;

    // The row index follows the window's own insertions and removals step by
    // step; any other change of the table (a sort, an edit from elsewhere)
    // makes it read the table afresh at its next use.
    m_rowIndex.SetTable(pTable);
    QAbstractItemModel* pModel = pTable->model();
    auto invalidate = [this]() {
        if (!m_bChangingRows)
            m_rowIndex.Invalidate();
    };
    connect(pModel, &QAbstractItemModel::rowsInserted, this, invalidate);
    connect(pModel, &QAbstractItemModel::rowsRemoved, this, invalidate);
    connect(pModel, &QAbstractItemModel::rowsMoved, this, invalidate);
    connect(pModel, &QAbstractItemModel::columnsInserted, this, invalidate);
    connect(pModel, &QAbstractItemModel::columnsRemoved, this, invalidate);
    connect(pModel, &QAbstractItemModel::columnsMoved, this, invalidate);
    connect(pModel, &QAbstractItemModel::modelReset, this, invalidate);
    connect(pModel, &QAbstractItemModel::layoutChanged, this, invalidate);
    connect(pModel, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& topLeft, const QModelIndex& bottomRight) {
                // Only the PID and the identity cells are indexed.
                if (!m_bChangingRows && topLeft.column() <= kColRemotePort && bottomRight.column() >= kColPid)
                    m_rowIndex.Invalidate();
            });

    setAttribute(Qt::WA_StyledBackground);

    QStringList headers;
    headers << QStringLiteral("进 程") << QStringLiteral("PID") << QStringLiteral("协议")
            << QStringLiteral("本地地址") << QStringLiteral("本地端口") << QStringLiteral("远程地址")
            << QStringLiteral("远程端口") << QStringLiteral("状态");
    pTable->setColumnCount(headers.count());
    for (int i = 0; i < headers.count(); ++i) {
        QTableWidgetItem* pHeaderItem = new QTableWidgetItem(headers.at(i));
        QFont font = pHeaderItem->font();
        font.setWeight(QFont::Bold);
        font.setPointSize(10);
        pHeaderItem->setFont(font);
        pTable->setHorizontalHeaderItem(i, pHeaderItem);
    }

    pTable->verticalHeader()->setDefaultSectionSize(25);
    pTable->horizontalHeader()->setMinimumHeight(25);
    pTable->horizontalHeader()->resizeSection(kColName, 150);
    pTable->horizontalHeader()->resizeSection(kColLocalAddr, 150);
    pTable->horizontalHeader()->resizeSection(kColRemoteAddr, 150);
    pTable->horizontalHeader()->setSortIndicatorShown(true);
    pTable->horizontalHeader()->setStretchLastSection(true);

    pTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    pTable->setFrameShape(QFrame::NoFrame);
    pTable->setSelectionMode(QAbstractItemView::SingleSelection);
    pTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    pTable->setShowGrid(true);
    pTable->verticalHeader()->setVisible(false);
    m_pItemDelegate = new NoFocusDelegate();
    pTable->setItemDelegate(m_pItemDelegate);
    pTable->horizontalHeader()->setHighlightSections(false);

    pTable->horizontalScrollBar()->setStyleSheet(QString::fromLatin1(kHorizontalScrollBarSheet));
    pTable->verticalScrollBar()->setStyleSheet(QString::fromLatin1(kVerticalScrollBarSheet));
    pTable->setStyleSheet(QString::fromLatin1(kTableSheet));

    ui.labelBanner->setText(QStringLiteral("<a href=\"%1\"><img width=160 src=\":/images/logo2.png\"></a>")
                                .arg(QString::fromLatin1(kSiteUrl)));
    ui.labelBanner->setOpenExternalLinks(true);

    WSADATA wsaData;
    const int nWsaResult = WSAStartup(257, &wsaData);
    if (nWsaResult != 0)
        std::printf("WSAStartup() returned error code %d.\n", nWsaResult);

    // Start-up usage ping: its one call goes here, right after the sockets start.
    SendUsagePing(this);

    connect(this, &Tarvex::sigAddTcpConn, this, &Tarvex::OnAddTcpConn, Qt::BlockingQueuedConnection);
    connect(this, &Tarvex::sigAddUdpConn, this, &Tarvex::OnAddUdpConn, Qt::BlockingQueuedConnection);
    connect(ui.checkBoxViewListen, SIGNAL(stateChanged(int)), this, SLOT(OnOnlyViewListenStateChanged(int)));
    connect(ui.checkBoxAutoUpdate, SIGNAL(stateChanged(int)), this, SLOT(OnAutoUpdateStateChanged(int)));
    connect(pTable->horizontalHeader(), SIGNAL(sectionClicked(int)), this, SLOT(sortTableByCol(int)));
    m_pRowActions.reset(new RowActions(this, pTable));

    connect(pTable->verticalHeader(), &QHeaderView::sectionCountChanged, this, [this]() {
        if (m_bLayoutHeld)
            m_bLayoutPending = true;
    });

    m_pTablePaintTimer = new QTimer(this);
    m_pTablePaintTimer->setSingleShot(true);
    m_pTablePaintTimer->setInterval(kTablePaintIntervalMs);
    connect(m_pTablePaintTimer, &QTimer::timeout, this, &Tarvex::OnTablePaintDue);

    m_pUpdateTimer = new QTimer();
    m_pUpdateTimer->setInterval(kRefreshIntervalMs);
    connect(m_pUpdateTimer, SIGNAL(timeout()), this, SLOT(OnTimeOut()));
    m_pUpdateTimer->start();

    g_Connection.SetWnd(this);
    g_Connection.StartThread();
}

Tarvex::~Tarvex() {
    // The worker may be waiting in a delivery to this window: stop and join it
    // before anything of the window goes.
    g_Connection.StopThread();

    delete m_pUpdateTimer;
    m_pUpdateTimer = nullptr;
    // The table and its model outlive this body; keep them from calling back.
    ui.tableWidget->model()->disconnect(this);
    ui.tableWidget->verticalHeader()->disconnect(this);
    ui.tableWidget->setItemDelegate(nullptr);
    delete m_pItemDelegate;
    m_pItemDelegate = nullptr;
}

int Tarvex::NotifyConn(unsigned int nCode, unsigned int nUnused, void* pConnInfo) {
    Q_UNUSED(nUnused);
    if (nCode == MSG_ADD_TCP_CONN)
        emit sigAddTcpConn(pConnInfo);
    else if (nCode == MSG_ADD_UDP_CONN)
        emit sigAddUdpConn(pConnInfo);
    return 0;
}

int Tarvex::FindConnRow(const ConnRowIndex::Identity& id) {
    if (m_bUseRowIndex)
        return m_rowIndex.FindRow(id);

    // A UDP record is compared on protocol, local address and local port only.
    const bool bUdp = id.strProtocol == QLatin1String("UDP");
    const QTableWidget* pTable = ui.tableWidget;
    const int nRows = pTable->rowCount();
    for (int nRow = 0; nRow < nRows; ++nRow) {
        if (CellText(pTable, nRow, kColProtocol) != id.strProtocol)
            continue;
        if (CellText(pTable, nRow, kColLocalAddr) != id.strLocalAddr)
            continue;
        if (CellText(pTable, nRow, kColLocalPort) != id.strLocalPort)
            continue;
        if (!bUdp) {
            if (CellText(pTable, nRow, kColRemoteAddr) != id.strRemoteAddr)
                continue;
            if (CellText(pTable, nRow, kColRemotePort) != id.strRemotePort)
                continue;
        }
        return nRow;
    }
    return -1;
}

void Tarvex::RefreshRow(int nRow, const QString* pStrState) {
    const uint uNow = static_cast<uint>(GetTickCount());
    QTableWidgetItem* pOld = ui.tableWidget->item(nRow, kColState);
    auto* pOldState = dynamic_cast<StateItem*>(pOld);
    // The usual case: the same state again; only the time moves on.
    if (pOldState != nullptr && (pStrState == nullptr || pOld->text() == *pStrState)) {
        pOldState->Stamp(uNow);
        return;
    }
    // An item changed in place finds its own cell by a linear search of the
    // whole table once rows have been inserted above it. A copy changed
    // before it goes in is installed by position, so a refresh stays cheap.
    QTableWidgetItem* pItem = pOld != nullptr ? pOld->clone() : new StateItem(QString());
    if (pStrState != nullptr)
        pItem->setText(*pStrState);
    if (auto* pState = dynamic_cast<StateItem*>(pItem))
        pState->Stamp(uNow);
    else
        pItem->setData(Qt::UserRole, QVariant(uNow));
    ui.tableWidget->setItem(nRow, kColState, pItem);
}

bool Tarvex::OwnerNowKnown(int nRow, DWORD dwPid) const {
    if (dwPid == 0)
        return false;
    const QTableWidgetItem* pItem = ui.tableWidget->item(nRow, kColPid);
    if (pItem == nullptr)
        return false;
    // Asked at every record: the cell holds the PID as a number, read as one
    // without making its text.
    const QVariant pid = pItem->data(Qt::DisplayRole);
    return pid.type() == QVariant::Int ? pid.toInt() == 0 : pid.toString() == QLatin1String("0");
}

void Tarvex::RemoveConnRows(int nFirst, int nCount) {
    m_bChangingRows = true;
    ui.tableWidget->model()->removeRows(nFirst, nCount);
    if (m_bUseRowIndex)
        m_rowIndex.RowsRemoved(nFirst, nCount);
    else
        m_rowIndex.Invalidate();
    m_bChangingRows = false;
}

QIcon Tarvex::IconOfRecord(HICON hIcon) {
    const auto it = m_iconOfHandle.constFind(hIcon);
    if (it != m_iconOfHandle.constEnd())
        return *it;
    const QIcon icon = ProcessIcon(hIcon);
    m_iconOfHandle.insert(hIcon, icon);
    return icon;
}

void Tarvex::DeferTablePaint() {
    if (m_pTablePaintTimer == nullptr || m_pTablePaintTimer->isActive())
        return;
    m_bHoldingPaint = true;
    HoldTableLayout(true);
    m_pTablePaintTimer->start();
}

// Every row inserted or removed changes the count of the table's row header,
// and the view answers each change with a layout of the whole table at the
// next turn of the event loop: scroll bar ranges, header geometry, the header
// texts measured again. Each record is one turn, so a table filling up paid
// one layout per row. While held, the view does not hear of the changes; the
// release makes the one layout that covers them all.
void Tarvex::HoldTableLayout(bool bHold) {
    QTableWidget* pTable = ui.tableWidget;
    QHeaderView* pRowHeader = pTable->verticalHeader();
    if (bHold) {
        m_bLayoutHeld = QObject::disconnect(pRowHeader, SIGNAL(sectionCountChanged(int, int)), pTable,
                                            SLOT(rowCountChanged(int, int)));
        m_bLayoutPending = false;
        return;
    }
    if (!m_bLayoutHeld)
        return;
    m_bLayoutHeld = false;
    connect(pRowHeader, SIGNAL(sectionCountChanged(int, int)), pTable, SLOT(rowCountChanged(int, int)),
            Qt::UniqueConnection);
    if (m_bLayoutPending) {
        m_bLayoutPending = false;
        pTable->doItemsLayout();
    }
}

void Tarvex::OnTablePaintDue() {
    m_bHoldingPaint = false;
    // The rows that came meanwhile are laid out first, so the paint shows
    // them where they are.
    HoldTableLayout(false);
    if (!m_bPaintPending)
        return;
    m_bPaintPending = false;
    // At once: the next delivery may already be waiting and would hold the
    // paint off again. The window paints what was marked dirty meanwhile.
    QEvent request(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(this, &request);
}

// A window paints when its update request arrives; while records flow the
// request is kept back, and the changes it would paint pile up until then.
bool Tarvex::event(QEvent* pEvent) {
    if (pEvent->type() == QEvent::UpdateRequest && m_bHoldingPaint) {
        m_bPaintPending = true;
        return true;
    }
    return QWidget::event(pEvent);
}

void Tarvex::OnAddTcpConn(void* pConnInfo) {
    if (!m_bAutoUpdate)
        return;
    ConnInfo* pInfo = static_cast<ConnInfo*>(pConnInfo);
    if (pInfo == nullptr)
        return;
    DeferTablePaint();

    // A listener's remote port is whatever the system left there; show 0.
    if (pInfo->dwRemoteAddr == 0)
        pInfo->wRemotePort = 0;

    const QString strProtocol = QStringLiteral("TCP");
    const QString strLocalAddr = AddrText(pInfo->dwLocalAddr);
    const QString strLocalPort = QString::number(pInfo->wLocalPort);
    const QString strRemoteAddr = AddrText(pInfo->dwRemoteAddr);
    const QString strRemotePort = QString::number(pInfo->wRemotePort);
    const QString strPid = QString::number(static_cast<uint>(pInfo->dwPid));
    const QString strState = StateText(pInfo->byState);

    const int nRow =
        FindConnRow(ConnRowIndex::TcpIdentity(strLocalAddr, strLocalPort, strRemoteAddr, strRemotePort));
    if (nRow >= 0 && !OwnerNowKnown(nRow, pInfo->dwPid)) {
        RefreshRow(nRow, &strState);
        return;
    }
    if (nRow >= 0)
        RemoveConnRows(nRow, 1);
    InsertConnRow(IconOfRecord(pInfo->hIcon), ProcessName(pInfo->dwPid), strPid, strProtocol, strLocalAddr,
                  strLocalPort, strRemoteAddr, strRemotePort, strState);
}

void Tarvex::OnAddUdpConn(void* pConnInfo) {
    if (!m_bAutoUpdate)
        return;
    const ConnInfo* pInfo = static_cast<const ConnInfo*>(pConnInfo);
    if (pInfo == nullptr)
        return;
    DeferTablePaint();

    const QString strProtocol = QStringLiteral("UDP");
    const QString strLocalAddr = AddrText(pInfo->dwLocalAddr);
    const QString strLocalPort = QString::number(pInfo->wLocalPort);
    const QString strRemoteAddr = QStringLiteral("*");
    const QString strRemotePort = QStringLiteral("*");
    const QString strPid = QString::number(static_cast<uint>(pInfo->dwPid));
    const QString strState;

    const int nRow = FindConnRow(ConnRowIndex::UdpIdentity(strLocalAddr, strLocalPort));
    if (nRow >= 0 && !OwnerNowKnown(nRow, pInfo->dwPid)) {
        RefreshRow(nRow, nullptr);
        return;
    }
    if (nRow >= 0)
        RemoveConnRows(nRow, 1);
    InsertConnRow(IconOfRecord(pInfo->hIcon), ProcessName(pInfo->dwPid), strPid, strProtocol, strLocalAddr,
                  strLocalPort, strRemoteAddr, strRemotePort, strState);
}

void Tarvex::InsertConnRow(const QIcon& icon, const QString& strName, const QString& strPid,
                           const QString& strProtocol, const QString& strLocalAddr,
                           const QString& strLocalPort, const QString& strRemoteAddr,
                           const QString& strRemotePort, const QString& strState) {
    QTableWidget* pTable = ui.tableWidget;
    const int nLastRow = FindLastRowOfPid(strPid);
    const int nRow = nLastRow == -1 ? pTable->rowCount() : nLastRow + 1;

    m_bChangingRows = true;
    pTable->insertRow(nRow);

    QTableWidgetItem* pItem = new QTableWidgetItem(strName);
    pItem->setData(Qt::DecorationRole, icon);
    pTable->setItem(nRow, kColName, pItem);

    pItem = new QTableWidgetItem();
    pItem->setData(Qt::DisplayRole, strPid.toInt(nullptr, 10));
    pTable->setItem(nRow, kColPid, pItem);

    pTable->setItem(nRow, kColProtocol, new QTableWidgetItem(strProtocol));
    pTable->setItem(nRow, kColLocalAddr, new QTableWidgetItem(strLocalAddr));

    pItem = new QTableWidgetItem();
    pItem->setData(Qt::DisplayRole, strLocalPort.toInt(nullptr, 10));
    pTable->setItem(nRow, kColLocalPort, pItem);

    pTable->setItem(nRow, kColRemoteAddr, new QTableWidgetItem(strRemoteAddr));

    pItem = new QTableWidgetItem();
    if (strRemotePort == QLatin1String("*"))
        pItem->setData(Qt::DisplayRole, strRemotePort);
    else
        pItem->setData(Qt::DisplayRole, strRemotePort.toInt(nullptr, 10));
    pTable->setItem(nRow, kColRemotePort, pItem);

    auto* pStateItem = new StateItem(strState);
    pStateItem->Stamp(static_cast<uint>(GetTickCount()));
    pTable->setItem(nRow, kColState, pStateItem);
    m_bChangingRows = false;

    if (m_bUseRowIndex)
        m_rowIndex.RowInserted(nRow);
    else
        m_rowIndex.Invalidate();
}

int Tarvex::FindLastRowOfPid(const QString& strPid) {
    if (m_bUseRowIndex)
        return m_rowIndex.LastRowOfPid(strPid);

    const QTableWidget* pTable = ui.tableWidget;
    int nResult = -1;
    const int nRows = pTable->rowCount();
    for (int nRow = 0; nRow < nRows; ++nRow) {
        if (CellText(pTable, nRow, kColPid) == strPid)
            nResult = nRow;
    }
    return nResult;
}

void Tarvex::on_btnConnect_clicked() {}

void Tarvex::sortTableByCol(int col) {
    if (m_bSortDescending) {
        ui.tableWidget->sortItems(col, Qt::AscendingOrder);
        m_bSortDescending = false;
    } else {
        ui.tableWidget->sortItems(col, Qt::DescendingOrder);
        m_bSortDescending = true;
    }
    m_rowIndex.Invalidate();
}

void Tarvex::OnOnlyViewListenStateChanged(int state) {
    m_bOnlyViewListen = state == Qt::Checked;

    QTableWidget* pTable = ui.tableWidget;
    // One repaint for the whole pass instead of one per row.
    const bool bUpdates = pTable->updatesEnabled();
    pTable->setUpdatesEnabled(false);
    for (int nRow = 0; nRow < pTable->rowCount(); ++nRow) {
        if (!m_bOnlyViewListen)
            pTable->setRowHidden(nRow, false);
        else if (CellText(pTable, nRow, kColState) != QLatin1String("LISTEN"))
            pTable->setRowHidden(nRow, true);
    }
    pTable->setUpdatesEnabled(bUpdates);
}

void Tarvex::OnAutoUpdateStateChanged(int state) {
    m_bAutoUpdate = state != Qt::Checked;
}

void Tarvex::OnUpdateUI(QString info) {
    Q_UNUSED(info);
}

void Tarvex::OnTimeOut() {
    if (!m_bAutoUpdate)
        return;
    QTableWidget* pTable = ui.tableWidget;
    const int n = pTable->rowCount();
    if (n == 0)
        return;

    // Every row is judged first, top down, and the doomed ones go afterwards
    // in runs: the same rows go as with one removal per row, but a run of
    // neighbours costs one shift of the table instead of one per row.
    // A pass asks each process once: thousands of rows share a few PIDs.
    // A process that ends during the pass loses its remaining rows one
    // pass later.
    //
    // A row goes when it is too old, or early when its process has ended,
    // which OpenProcess tells by ERROR_INVALID_PARAMETER. A process that
    // exists but may not be opened (another user's, a system process) keeps
    // its rows, and a row without a known owner (PID 0) ages by time alone:
    // removing those at every pass made live connections vanish and come
    // back with the next cycle.
    std::vector<int> doomed;
    QHash<int, bool> endedOfPid;
    for (int nRow = 0; nRow < n && nRow < pTable->rowCount(); ++nRow) {
        // The cell holds the PID as a number; read it as one, without
        // going through its text.
        const QTableWidgetItem* pPidItem = pTable->item(nRow, kColPid);
        const int nPid = pPidItem != nullptr ? pPidItem->data(Qt::DisplayRole).toInt() : 0;
        bool bEnded = false;
        if (nPid != 0) {
            auto itEnded = endedOfPid.constFind(nPid);
            if (itEnded == endedOfPid.constEnd()) {
                HANDLE hProcess =
                    OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, TRUE, static_cast<DWORD>(nPid));
                const bool bGone = hProcess == nullptr && GetLastError() == ERROR_INVALID_PARAMETER;
                if (hProcess != nullptr)
                    CloseHandle(hProcess);
                itEnded = endedOfPid.insert(nPid, bGone);
            }
            bEnded = *itEnded;
        }

        const DWORD dwNow = GetTickCount();
        const QTableWidgetItem* pStateItem = pTable->item(nRow, kColState);
        const DWORD dwLast = pStateItem != nullptr ? pStateItem->data(Qt::UserRole).toUInt() : 0;
        if (static_cast<DWORD>(dwNow - dwLast) > kMaxRowAgeMs || bEnded)
            doomed.push_back(nRow);
    }

    std::size_t nEnd = doomed.size();
    while (nEnd > 0) {
        std::size_t nBegin = nEnd - 1;
        while (nBegin > 0 && doomed[nBegin - 1] + 1 == doomed[nBegin])
            --nBegin;
        RemoveConnRows(doomed[nBegin], static_cast<int>(nEnd - nBegin));
        nEnd = nBegin;
    }
}

/*
 * Offers copy, copy-all, close-connection and end-process on a connection table, both as keys and
 * in a context menu, acting on the first selected row when it is visible, and for copy-all on
 * every visible row. Each action reads the row's cell texts at the moment it fires. Copying
 * renders cells as the delegate draws them; closing parses the TCP endpoint and hands it to
 * g_Connection; ending opens the process by PID and checks its name again before terminating it.
 * Messages and the confirmation go through ShowWindowBox on m_pWindow.
 */
#include "rowactions.h"

#include "ansitext.h"
#include "columns.h"
#include "connection.h"
#include "processidentity.h"
#include "windowboxes.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLocale>
#include <QMenu>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QTableWidget>

#include <cstring>

namespace {

#ifdef _WIN32
// Copied lines end the way the platform's text does.
const char kLineEnd[] = "\r\n";
#else
const char kLineEnd[] = "\n";
#endif

const char kCloseCaption[] = "关闭连接";
const char kEndCaption[] = "结束进程";

// A dotted IPv4 address as the table shows it, in network order.
bool ParseAddress(const QString& strText, DWORD* pdwAddr) {
    const QStringList parts = strText.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    BYTE bytes[4];
    for (int i = 0; i < 4; ++i) {
        bool bOk = false;
        const uint uPart = parts.at(i).toUInt(&bOk, 10);
        // A part must be non-empty, start with a digit and be at most 255, so '256' or '+1' fail;
        // pdwAddr is written only once all four parts pass.
        if (!bOk || uPart > 255 || parts.at(i).isEmpty() || !parts.at(i).at(0).isDigit())
            return false;
        bytes[i] = static_cast<BYTE>(uPart);
    }
    std::memcpy(pdwAddr, bytes, sizeof(bytes));
    return true;
}

bool ParsePort(const QString& strText, WORD* pwPort) {
    bool bOk = false;
    const uint uPort = strText.toUInt(&bOk, 10);
    // Values above 65535 fail; the port is the plain number, and *pwPort is written only on
    // success.
    if (!bOk || uPort > 0xFFFF)
        return false;
    *pwPort = static_cast<WORD>(uPort);
    return true;
}

// Why SetTcpEntry failed, or the empty text when there is nothing to tell:
// a connection that has already gone leaves the table with the next pass.
QString CloseFailureReason(DWORD dwCode) {
    switch (dwCode) {
    case NO_ERROR:
    case ERROR_NOT_FOUND:
        return QString();
    case ERROR_ACCESS_DENIED:
    case ERROR_MR_MID_NOT_FOUND: // Windows' answer to a program that is not elevated
        return QStringLiteral("需要管理员权限。");
    case ERROR_NOT_SUPPORTED:
    case ERROR_PROC_NOT_FOUND:
        return QStringLiteral("系统不支持关闭连接。");
    case ERROR_INVALID_PARAMETER:
        return QStringLiteral("系统不接受这个连接的参数。");
    case ERROR_NOT_ENOUGH_MEMORY:
        return QStringLiteral("内存不足。");
    case ERROR_TIMEOUT:
        return QStringLiteral("系统没有及时响应。");
    default:
        // Codes without a text of their own still show their number.
        return QStringLiteral("系统返回错误码 %1。").arg(dwCode);
    }
}

QString ProcessText(const QString& strName, DWORD dwPid) {
    // One pass: a name may hold "%1" itself.
    return QStringLiteral("%1（PID %2）").arg(strName, QString::number(dwPid));
}

} // namespace

RowActions::RowActions(QWidget* pWindow, QTableWidget* pTable)
    : m_pWindow(pWindow), m_pTable(pTable), m_pMenu(new QMenu()) {
    m_pCopy = new QAction(QStringLiteral("复制"), this);
    m_pCopy->setShortcut(QKeySequence::Copy);
    m_pCopyAll = new QAction(QStringLiteral("复制全部"), this);
    m_pClose = new QAction(QStringLiteral("关闭连接"), this);
    m_pClose->setShortcut(QKeySequence::Delete);
    m_pEnd = new QAction(QStringLiteral("结束进程"), this);
    // Adding an action to the table makes its shortcut live there; adding it to the menu shows it
    // on a right click.
    for (QAction* pAction : {m_pCopy, m_pCopyAll, m_pClose, m_pEnd}) {
        // Keys act on the table only while it has the focus.
        pAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        m_pTable->addAction(pAction);
        m_pMenu->addAction(pAction);
    }
    m_pMenu->insertSeparator(m_pClose);

    connect(m_pCopy, &QAction::triggered, this, [this]() {
        const int nRow = CurrentRow();
        if (nRow >= 0)
            QGuiApplication::clipboard()->setText(RowText(nRow));
    });
    connect(m_pCopyAll, &QAction::triggered, this,
            [this]() { QGuiApplication::clipboard()->setText(VisibleRowsText()); });
    connect(m_pClose, &QAction::triggered, this, [this]() {
        const int nRow = CurrentRow();
        // IsClosable is asked again when the action fires, since the row's cells may have changed
        // since the enabled state was set.
        if (nRow >= 0 && IsClosable(nRow))
            CloseConnection(nRow);
    });
    connect(m_pEnd, &QAction::triggered, this, [this]() {
        const int nRow = CurrentRow();
        if (nRow >= 0)
            EndProcess(nRow);
    });

    m_pTable->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_pTable, &QWidget::customContextMenuRequested, this, &RowActions::OnContextMenu);
    connect(m_pTable->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &RowActions::UpdateEnabled);
    UpdateEnabled();
}

// The actions leave the table as they go.
RowActions::~RowActions() = default;

// Only the first selected row counts, and a hidden one counts as none, so no action reaches a row
// the user cannot see.
int RowActions::CurrentRow() const {
    const QModelIndexList rows = m_pTable->selectionModel()->selectedRows();
    if (rows.isEmpty() || m_pTable->isRowHidden(rows.first().row()))
        return -1;
    return rows.first().row();
}

// What the cell shows: numbers are drawn by the delegate in the table's
// locale, which item views use without digit groups.
QString RowActions::ShownText(int nRow, int nCol) const {
    const QTableWidgetItem* pItem = m_pTable->item(nRow, nCol);
    if (pItem == nullptr)
        return QString();
    // Without a styled delegate the item's own text is used.
    const auto* pDelegate = qobject_cast<const QStyledItemDelegate*>(m_pTable->itemDelegate());
    if (pDelegate == nullptr)
        return pItem->text();
    QLocale locale = m_pTable->locale();
    // Group separators are turned off, so a PID of 12345 copies as 12345 without a separator
    // inside.
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return pDelegate->displayText(pItem->data(Qt::DisplayRole), locale);
}

QString RowActions::RowText(int nRow) const {
    QStringList cells;
    for (int nCol = 0; nCol < m_pTable->columnCount(); ++nCol)
        cells << ShownText(nRow, nCol);
    // Cells are tab-separated and every row, the last included, ends in kLineEnd.
    return cells.join(QLatin1Char('\t')) + QLatin1String(kLineEnd);
}

// A header line comes first, empty for columns without a header item, then every row not hidden;
// with no row visible, only the header line is left.
QString RowActions::VisibleRowsText() const {
    QStringList headers;
    for (int nCol = 0; nCol < m_pTable->columnCount(); ++nCol) {
        const QTableWidgetItem* pHeader = m_pTable->horizontalHeaderItem(nCol);
        headers << (pHeader != nullptr ? pHeader->text() : QString());
    }
    QString strText = headers.join(QLatin1Char('\t')) + QLatin1String(kLineEnd);
    for (int nRow = 0; nRow < m_pTable->rowCount(); ++nRow) {
        if (!m_pTable->isRowHidden(nRow))
            strText += RowText(nRow);
    }
    return strText;
}

bool RowActions::IsClosable(int nRow) const {
    // Compares display texts: only TCP rows whose state does not read LISTEN are closable.
    return CellText(m_pTable, nRow, kColProtocol) == QLatin1String("TCP") &&
           CellText(m_pTable, nRow, kColState) != QLatin1String("LISTEN");
}

DWORD RowActions::CloseConnection(int nRow) {
    DWORD dwLocalAddr = 0;
    DWORD dwRemoteAddr = 0;
    WORD wLocalPort = 0;
    WORD wRemotePort = 0;
    const QString strLocalAddr = CellText(m_pTable, nRow, kColLocalAddr);
    const QString strLocalPort = CellText(m_pTable, nRow, kColLocalPort);
    const QString strRemoteAddr = CellText(m_pTable, nRow, kColRemoteAddr);
    const QString strRemotePort = CellText(m_pTable, nRow, kColRemotePort);
    // The row is checked again and all four cells must parse; if not, ERROR_INVALID_PARAMETER is
    // returned without calling the system or telling the user.
    if (!IsClosable(nRow) || !ParseAddress(strLocalAddr, &dwLocalAddr) ||
        !ParsePort(strLocalPort, &wLocalPort) || !ParseAddress(strRemoteAddr, &dwRemoteAddr) ||
        !ParsePort(strRemotePort, &wRemotePort))
        return ERROR_INVALID_PARAMETER;

    const DWORD dwCode = g_Connection.CloseTcpConnection(dwLocalAddr, wLocalPort, dwRemoteAddr, wRemotePort);
    const QString strReason = CloseFailureReason(dwCode);
    // An empty reason, for success or a connection already gone, shows nothing; the code is
    // returned either way.
    if (!strReason.isEmpty()) {
        Tell(QString::fromUtf8(kCloseCaption),
             QStringLiteral("无法关闭连接（本地 %1:%2，远程 %3:%4）：%5")
                 .arg(strLocalAddr, strLocalPort, strRemoteAddr, strRemotePort, strReason));
    }
    return dwCode;
}

RowActions::EndResult RowActions::EndProcess(int nRow) {
    const QString strName = CellText(m_pTable, nRow, kColName);
    bool bOk = false;
    const DWORD dwPid = CellText(m_pTable, nRow, kColPid).toUInt(&bOk, 10);
    const QString strCaption = QString::fromUtf8(kEndCaption);
    // A PID cell that does not parse, or that reads 0, has no process to end.
    if (!bOk || dwPid == 0) {
        Tell(strCaption, QStringLiteral("这一行没有所属的进程（PID 0），无法结束。"));
        return EndResult::NoProcess;
    }
    if (dwPid == GetCurrentProcessId()) {
        Tell(strCaption, QStringLiteral("%1是本程序自己，不能在这里结束。").arg(ProcessText(strName, dwPid)));
        return EndResult::OwnProcess;
    }
    // Without a name, EndConfirmedProcess could not check that the PID still runs the program the
    // row shows, so nothing is ended.
    if (strName.isEmpty()) {
        Tell(strCaption, QStringLiteral("不知道 PID %1 运行的是哪个程序，没有结束它。").arg(dwPid));
        return EndResult::UnknownProgram;
    }
    WindowBox confirm;
    confirm.icon = QMessageBox::Question;
    confirm.caption = strCaption;
    confirm.text = QStringLiteral("确定要结束进程 %1吗？").arg(ProcessText(strName, dwPid));
    confirm.acceptText = strCaption;
    // Cancelling the question returns Cancelled with no further message.
    if (!ShowWindowBox(m_pWindow, confirm))
        return EndResult::Cancelled;
    // The row is read before the box: while it was open, the table went on
    // changing and the row may be gone.
    return EndConfirmedProcess(dwPid, strName);
}

RowActions::EndResult RowActions::EndConfirmedProcess(DWORD dwPid, const QString& strName) {
    HANDLE hProcess = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, dwPid);
    if (hProcess == nullptr) {
        const DWORD dwError = GetLastError();
        // OpenProcess failing with ERROR_INVALID_PARAMETER is taken as the PID no longer existing,
        // so the result is Gone with no message; other errors are told.
        return dwError == ERROR_INVALID_PARAMETER ? EndResult::Gone : TellEndFailure(dwError, strName, dwPid);
    }
    // The handle holds one process now, whatever the ID meant before. The
    // name is read after it was opened, and the process must still run once
    // the name is read: then the name is that process's, and it must be the
    // program the row shows.
    const QString strNow = AnsiText(ProcessNameOfPid(dwPid).c_str());
    EndResult result = EndResult::Ended;
    // With SYNCHRONIZE the handle can be waited on: a zero wait that does not time out means the
    // process has ended or the wait failed, and either way the result is Gone.
    if (WaitForSingleObject(hProcess, 0) != WAIT_TIMEOUT) {
        result = EndResult::Gone;
    } else if (strNow != strName) {
        Tell(QString::fromUtf8(kEndCaption),
             QStringLiteral("PID %1 现在运行的不是 %2，没有结束它。").arg(QString::number(dwPid), strName));
        result = EndResult::OtherProgram;
    } else if (!TerminateProcess(hProcess, 1)) {
        const DWORD dwError = GetLastError();
        // Windows refuses to end a process that has just ended by itself.
        result = WaitForSingleObject(hProcess, 0) == WAIT_OBJECT_0 ? EndResult::Gone
                                                                   : TellEndFailure(dwError, strName, dwPid);
    }
    CloseHandle(hProcess);
    return result;
}

RowActions::EndResult RowActions::TellEndFailure(DWORD dwError, const QString& strName, DWORD dwPid) {
    const QString strCaption = QString::fromUtf8(kEndCaption);
    const QString strProcess = ProcessText(strName, dwPid);
    // Access denied gets its own result, NoRight; every other code returns Failed after a message.
    if (dwError == ERROR_ACCESS_DENIED) {
        Tell(strCaption, QStringLiteral("没有结束进程 %1的权限，需要管理员权限。").arg(strProcess));
        return EndResult::NoRight;
    }
    if (dwError == ERROR_NOT_SUPPORTED) {
        // Where processes could only be signalled by ID, which may have
        // passed to another process by then.
        Tell(strCaption, QStringLiteral("系统不支持安全地结束进程 %1。").arg(strProcess));
    } else {
        Tell(
            strCaption,
            QStringLiteral("无法结束进程 %1：系统返回错误码 %2。").arg(strProcess, QString::number(dwError)));
    }
    return EndResult::Failed;
}

// Always a warning box; its answer is not looked at.
void RowActions::Tell(const QString& strCaption, const QString& strText) {
    WindowBox box;
    box.icon = QMessageBox::Warning;
    box.caption = strCaption;
    box.text = strText;
    ShowWindowBox(m_pWindow, box);
}

void RowActions::OnContextMenu(const QPoint& pos) {
    // The menu acts on the row under the pointer, as the right click selects it.
    const QModelIndex index = m_pTable->indexAt(pos);
    // A click outside any row clears the selection, so the row actions open disabled and only
    // copy-all may be enabled.
    if (index.isValid())
        m_pTable->selectRow(index.row());
    else
        m_pTable->clearSelection();
    // Refreshed before showing, since the row's cells may have changed since the selection did.
    UpdateEnabled();
    // The table reports pos in its viewport's coordinates, so the viewport maps it to the screen.
    m_pMenu->popup(m_pTable->viewport()->mapToGlobal(pos));
}

void RowActions::UpdateEnabled() {
    const int nRow = CurrentRow();
    m_pCopy->setEnabled(nRow >= 0);
    bool bAnyVisible = false;
    // Stops at the first visible row; copy-all needs only one.
    for (int i = 0; i < m_pTable->rowCount() && !bAnyVisible; ++i)
        bAnyVisible = !m_pTable->isRowHidden(i);
    m_pCopyAll->setEnabled(bAnyVisible);
    m_pClose->setEnabled(nRow >= 0 && IsClosable(nRow));
    m_pEnd->setEnabled(nRow >= 0);
}

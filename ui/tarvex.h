// The main window: the live connection table with its freeze and filter boxes.
#pragma once

#include "connrowindex.h"
#include "platform.h"
#include "ui_tarvex.h"

#include <QHash>
#include <QIcon>
#include <QString>
#include <QWidget>

#include <memory>

class QTimer;
class NoFocusDelegate;
class RowActions;

class Tarvex : public QWidget {
    Q_OBJECT

public:
    explicit Tarvex(QWidget* parent = nullptr);
    ~Tarvex() override;

    // The worker's one way in: emits sigAddTcpConn for 1137, sigAddUdpConn
    // for 1138, nothing otherwise. Called on the worker thread only.
    int NotifyConn(unsigned int nCode, unsigned int nUnused, void* pConnInfo);

    void InsertConnRow(const QIcon& icon, const QString& strName, const QString& strPid,
                       const QString& strProtocol, const QString& strLocalAddr, const QString& strLocalPort,
                       const QString& strRemoteAddr, const QString& strRemotePort, const QString& strState);
    int FindLastRowOfPid(const QString& strPid);

signals:
    void sigAddTcpConn(void* pConnInfo);
    void sigAddUdpConn(void* pConnInfo);

private slots:
    void on_btnConnect_clicked();
    void sortTableByCol(int col);
    void OnOnlyViewListenStateChanged(int state);
    void OnAutoUpdateStateChanged(int state);

public slots:
    void OnUpdateUI(QString info);
    void OnAddTcpConn(void* pConnInfo);
    void OnAddUdpConn(void* pConnInfo);
    void OnTimeOut();

protected:
    bool event(QEvent* pEvent) override;

private:
    friend class TarvexTest;

    // The icon of a new row. Handles live as long as the process and are
    // never reused, so each is converted once and its rows share the pixmap.
    QIcon IconOfRecord(HICON hIcon);
    // Called by every applied delivery: while records flow, the window's
    // paints and the table's layouts are held and made at most once per
    // interval, each covering everything that changed meanwhile, instead of
    // one per record.
    void DeferTablePaint();
    void OnTablePaintDue();
    void HoldTableLayout(bool bHold);

    // The refresh half of both add slots: the row showing the endpoint, or -1.
    int FindConnRow(const ConnRowIndex::Identity& id);
    // Stamps a matched row as seen now; a TCP row also gets its new state.
    void RefreshRow(int nRow, const QString* pStrState);
    // A row made while its socket had no known owner (PID 0: a connection
    // not yet accepted, a process not yet seen) is made again, in its
    // process's place, by the first record that knows the owner. The
    // ageing pass leaves such rows alone, so nothing else would.
    bool OwnerNowKnown(int nRow, DWORD dwPid) const;
    // Removes rows the window itself decided to remove, keeping the index.
    void RemoveConnRows(int nFirst, int nCount);

    Ui_TarvexClass ui;
    QTimer* m_pUpdateTimer = nullptr;
    bool m_bSortDescending = false;
    bool m_bOnlyViewListen = false;
    bool m_bAutoUpdate = true;

    NoFocusDelegate* m_pItemDelegate = nullptr;
    QHash<HICON, QIcon> m_iconOfHandle;
    QTimer* m_pTablePaintTimer = nullptr;
    bool m_bHoldingPaint = false;
    bool m_bPaintPending = false;
    bool m_bLayoutHeld = false;
    bool m_bLayoutPending = false;
    // Row lookups by endpoint and PID; the table stays the only record of
    // what is shown, this only remembers where.
    ConnRowIndex m_rowIndex;
    // Set while the window itself inserts or removes rows, which the index
    // follows directly; any other change of the table makes it read the
    // table again.
    bool m_bChangingRows = false;
    // Off: the plain scans from the top, kept as the reference the index
    // is checked against.
    bool m_bUseRowIndex = true;
    // The table's context menu and shortcuts. A member, so it goes before
    // the table does.
    std::unique_ptr<RowActions> m_pRowActions;
};

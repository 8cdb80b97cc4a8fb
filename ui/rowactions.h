// What a person can do with a row of the connection table besides looking:
// copy it, close its connection, end its process. The actions live in the
// table's context menu and in keyboard shortcuts. They only read the table;
// the worker's deliveries and the ageing pass change it as usual, frozen or
// not.
#pragma once

#include "platform.h"

#include <QObject>
#include <QString>

#include <memory>

class QAction;
class QMenu;
class QPoint;
class QTableWidget;
class QWidget;

class RowActions : public QObject {
public:
    enum class EndResult {
        Ended,          // asked to end (SIGTERM, then a kill after a grace)
        Cancelled,      // the person said no
        Gone,           // the process had ended already
        NoProcess,      // PID 0: refused
        OwnProcess,     // the program itself: refused
        UnknownProgram, // the row names no program: refused
        OtherProgram,   // the ID runs another program by now: refused
        NoRight,        // no right to end it: refused
        Failed,
    };

    // The boxes are shown over pWindow; the actions go into pTable.
    RowActions(QWidget* pWindow, QTableWidget* pTable);
    ~RowActions() override;

    // The row the shortcuts act on: the selected row, unless it is hidden;
    // -1 when there is none.
    int CurrentRow() const;

    // The cells of a row as the table shows them, joined by tabs, ended with
    // the line end of the system.
    QString RowText(int nRow) const;
    // The header line, then every row not hidden, in table order.
    QString VisibleRowsText() const;

    // A TCP row that is not a listener.
    bool IsClosable(int nRow) const;
    // Closes the row's connection through the bound SetTcpEntry and shows
    // a box for a failure (a connection that has already gone is none).
    // Returns the code SetTcpEntry gave, ERROR_PROC_NOT_FOUND when nothing
    // is bound, ERROR_INVALID_PARAMETER without a call for a row that is no
    // closable connection.
    DWORD CloseConnection(int nRow);

    // Ends the row's process after the person confirmed it; each refusal
    // and failure shows a box saying why.
    EndResult EndProcess(int nRow);

    QMenu* Menu() const { return m_pMenu.get(); }
    QAction* CopyAction() const { return m_pCopy; }
    QAction* CopyAllAction() const { return m_pCopyAll; }
    QAction* CloseAction() const { return m_pClose; }
    QAction* EndAction() const { return m_pEnd; }

private:
    void OnContextMenu(const QPoint& pos);
    void UpdateEnabled();
    EndResult EndConfirmedProcess(DWORD dwPid, const QString& strName);
    // The box for a failed OpenProcess or TerminateProcess.
    EndResult TellEndFailure(DWORD dwError, const QString& strName, DWORD dwPid);
    void Tell(const QString& strCaption, const QString& strText);
    QString ShownText(int nRow, int nCol) const;

    QWidget* m_pWindow;
    QTableWidget* m_pTable;
    QAction* m_pCopy;
    QAction* m_pCopyAll;
    QAction* m_pClose;
    QAction* m_pEnd;
    std::unique_ptr<QMenu> m_pMenu;
};

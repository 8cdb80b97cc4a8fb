// The main window: the live connection table with its freeze and filter boxes.
#pragma once

#include "ui_tarvex.h"

#include <QIcon>
#include <QString>
#include <QWidget>

class QTimer;

class Tarvex : public QWidget {
    Q_OBJECT

public:
    explicit Tarvex(QWidget* parent = nullptr);
    ~Tarvex() override;

    // The worker's one way in: emits sigAddTcpConn for 1137, sigAddUdpConn
    // for 1138, nothing otherwise. Called on the worker thread only.
    int NotifyConn(unsigned int nCode, unsigned int nUnused, void* pConnInfo);

    void InsertConnRow(const QIcon& icon, const QString& strName, const QString& strPid, const QString& strProtocol,
                       const QString& strLocalAddr, const QString& strLocalPort, const QString& strRemoteAddr,
                       const QString& strRemotePort, const QString& strState);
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

private:
    Ui_TarvexClass ui;
    QTimer* m_pUpdateTimer = nullptr;
    bool m_bSortDescending = false;
    bool m_bOnlyViewListen = false;
    bool m_bAutoUpdate = true;
};

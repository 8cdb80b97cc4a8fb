// Placeholder so the tree links while the window is being written.
#include "tarvex.h"

Tarvex::Tarvex(QWidget* parent) : QWidget(parent) { ui.setupUi(this); }
Tarvex::~Tarvex() = default;
int Tarvex::NotifyConn(unsigned int, unsigned int, void*) { return 0; }
void Tarvex::InsertConnRow(const QIcon&, const QString&, const QString&, const QString&, const QString&,
                           const QString&, const QString&, const QString&, const QString&) {}
int Tarvex::FindLastRowOfPid(const QString&) { return -1; }
void Tarvex::on_btnConnect_clicked() {}
void Tarvex::sortTableByCol(int) {}
void Tarvex::OnOnlyViewListenStateChanged(int) {}
void Tarvex::OnAutoUpdateStateChanged(int) {}
void Tarvex::OnUpdateUI(QString) {}
void Tarvex::OnAddTcpConn(void*) {}
void Tarvex::OnAddUdpConn(void*) {}
void Tarvex::OnTimeOut() {}

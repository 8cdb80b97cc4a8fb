// The columns of the connection table, in their order, and reading a cell.
#pragma once

#include <QString>
#include <QTableWidget>

enum Column {
    kColName = 0,
    kColPid = 1,
    kColProtocol = 2,
    kColLocalAddr = 3,
    kColLocalPort = 4,
    kColRemoteAddr = 5,
    kColRemotePort = 6,
    kColState = 7,
};

// The cell's text; the empty text for a cell without an item.
inline QString CellText(const QTableWidget* pTable, int nRow, int nCol) {
    const QTableWidgetItem* pItem = pTable->item(nRow, nCol);
    return pItem != nullptr ? pItem->text() : QString();
}

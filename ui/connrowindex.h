// Finds rows of the connection table by endpoint and by PID without scanning
// the table: every delivered record needs one of each lookup, and a plain scan
// per record makes a cycle quadratic in the number of rows.
#pragma once

#include <QHash>
#include <QString>
#include <QVector>

#include <cstdint>
#include <deque>
#include <vector>

class QTableWidget;

class ConnRowIndex {
public:
    // What makes two rows the same endpoint: the display texts of the protocol,
    // local address and local port cells, plus remote address and port for
    // anything but UDP. The PID, name and state are not part of it.
    struct Identity {
        QString strProtocol;
        QString strLocalAddr;
        QString strLocalPort;
        QString strRemoteAddr;
        QString strRemotePort;

        bool operator==(const Identity& other) const;
    };

    static Identity TcpIdentity(const QString& strLocalAddr, const QString& strLocalPort,
                                const QString& strRemoteAddr, const QString& strRemotePort);
    static Identity UdpIdentity(const QString& strLocalAddr, const QString& strLocalPort);

    ConnRowIndex() = default;
    ConnRowIndex(const ConnRowIndex&) = delete;
    ConnRowIndex& operator=(const ConnRowIndex&) = delete;

    // The table changed in a way the index did not follow (a sort, an edit
    // from elsewhere); the next lookup reads the table afresh.
    void Invalidate() { m_bValid = false; }
    void SetTable(const QTableWidget* pTable) {
        m_pTable = pTable;
        m_bValid = false;
    }
    bool IsValid() const { return m_bValid; }

    // The first row in table order showing this endpoint, or -1. Rows that
    // share an identity cannot come from the add slots; should they ever
    // exist, the topmost wins, as a scan from the top would find it.
    int FindRow(const Identity& id);
    // The last row in table order whose PID cell reads strPid, or -1.
    int LastRowOfPid(const QString& strPid);
    // Row nRow has just been inserted and all its cells are in place.
    void RowInserted(int nRow);
    // Rows nFirst to nFirst + nCount - 1 are about to be removed or have just
    // been; either way the index forgets them.
    void RowsRemoved(int nFirst, int nCount);

private:
    // One table row. The rows form an implicit treap ordered like the table,
    // so a row's position is known in O(log n) and stays right while rows are
    // inserted or removed in front of it.
    struct Node {
        Node* pLeft = nullptr;
        Node* pRight = nullptr;
        Node* pParent = nullptr;
        std::uint32_t uPriority = 0;
        int nSize = 1;
        Identity id;
        QString strPid;
        int nPidSlot = -1; // position in its PidGroup::nodes
    };

    // The rows of one PID text. The last of them is remembered; once it is
    // removed the next lookup finds the new last among the rest.
    struct PidGroup {
        std::vector<Node*> nodes;
        Node* pLast = nullptr;
        bool bLastKnown = true;
    };

    static Identity IdentityOfRow(const QTableWidget* pTable, int nRow);

    void Rebuild();
    void Ensure() {
        if (!m_bValid)
            Rebuild();
    }
    Node* NewNode();
    PidGroup& File(Node* pNode, int nRow);
    void Register(Node* pNode, int nRow);
    void Forget(Node* pNode);
    int Rank(const Node* pNode) const;
    void InsertAt(Node* pNode, int nPos);

    static int SizeOf(const Node* p) { return p != nullptr ? p->nSize : 0; }
    static void Pull(Node* p);
    static void Split(Node* pTree, int nLeft, Node*& pA, Node*& pB);
    static Node* Merge(Node* pA, Node* pB);

    const QTableWidget* m_pTable = nullptr;
    bool m_bValid = false;
    std::deque<Node> m_nodes;   // stable addresses while rows come and go
    std::vector<Node*> m_spare; // nodes of removed rows, for reuse
    Node* m_pRoot = nullptr;
    std::uint32_t m_uSeed = 0x9e3779b9u;
    QHash<Identity, QVector<Node*>> m_byIdentity;
    QHash<QString, PidGroup> m_byPid;
};

uint qHash(const ConnRowIndex::Identity& id, uint seed = 0);

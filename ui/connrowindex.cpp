/*
 * Answers row lookups by endpoint identity and by PID text for a table widget, and keeps those
 * answers right as rows are inserted and removed. Each row is a treap node whose in-order position
 * is its row number: Split and Merge cut and join by position, Pull keeps sizes and parent links,
 * and Rank climbs the parents to read a row back. The identity hash and the PID groups point at
 * those nodes. Lookups rebuild everything from the table once the index is invalid, and
 * RowInserted and RowsRemoved make it invalid when the counts they see do not fit the tree.
 */
#include "connrowindex.h"

#include "columns.h"

#include <QTableWidget>

#include <climits>
#include <vector>

namespace {
// Folds v into h using shifts of h, so the result depends on the order the values are folded in,
// not only on which values occur.
uint Combine(uint h, uint v) {
    return h ^ (v + 0x9e3779b9u + (h << 6) + (h >> 2));
}
} // namespace

bool ConnRowIndex::Identity::operator==(const Identity& other) const {
    return strProtocol == other.strProtocol && strLocalAddr == other.strLocalAddr &&
           strLocalPort == other.strLocalPort && strRemoteAddr == other.strRemoteAddr &&
           strRemotePort == other.strRemotePort;
}

// Folds the five texts over the seed in a fixed order; these are the fields operator== compares,
// so equal identities always hash alike.
uint qHash(const ConnRowIndex::Identity& id, uint seed) {
    uint h = seed;
    h = Combine(h, qHash(id.strProtocol));
    h = Combine(h, qHash(id.strLocalAddr));
    h = Combine(h, qHash(id.strLocalPort));
    h = Combine(h, qHash(id.strRemoteAddr));
    h = Combine(h, qHash(id.strRemotePort));
    return h;
}

ConnRowIndex::Identity ConnRowIndex::TcpIdentity(const QString& strLocalAddr, const QString& strLocalPort,
                                                 const QString& strRemoteAddr, const QString& strRemotePort) {
    return Identity{QStringLiteral("TCP"), strLocalAddr, strLocalPort, strRemoteAddr, strRemotePort};
}

// A UDP record is compared on three cells only, so the remote cells of a UDP
// row must not take part in its key.
ConnRowIndex::Identity ConnRowIndex::UdpIdentity(const QString& strLocalAddr, const QString& strLocalPort) {
    return Identity{QStringLiteral("UDP"), strLocalAddr, strLocalPort, QString(), QString()};
}

ConnRowIndex::Identity ConnRowIndex::IdentityOfRow(const QTableWidget* pTable, int nRow) {
    const QString strProtocol = CellText(pTable, nRow, kColProtocol);
    if (strProtocol == QLatin1String("UDP"))
        return UdpIdentity(CellText(pTable, nRow, kColLocalAddr), CellText(pTable, nRow, kColLocalPort));
    // Every protocol other than UDP, TCP included, keys on all five cells, so a TCP row matches
    // TcpIdentity built from the same texts.
    return Identity{strProtocol, CellText(pTable, nRow, kColLocalAddr), CellText(pTable, nRow, kColLocalPort),
                    CellText(pTable, nRow, kColRemoteAddr), CellText(pTable, nRow, kColRemotePort)};
}

// Advances the seed on every call, so a reused node gets a fresh priority too.
ConnRowIndex::Node* ConnRowIndex::NewNode() {
    // xorshift32: treap priorities need no more than a cheap, well spread sequence.
    m_uSeed ^= m_uSeed << 13;
    m_uSeed ^= m_uSeed >> 17;
    m_uSeed ^= m_uSeed << 5;
    Node* pNode = nullptr;
    if (!m_spare.empty()) {
        pNode = m_spare.back();
        m_spare.pop_back();
        *pNode = Node();
    } else {
        m_nodes.emplace_back();
        pNode = &m_nodes.back();
    }
    pNode->uPriority = m_uSeed;
    return pNode;
}

// Files a node under its endpoint and PID, read from table row nRow; the
// PID's last row is the caller's to settle.
ConnRowIndex::PidGroup& ConnRowIndex::File(Node* pNode, int nRow) {
    pNode->id = IdentityOfRow(m_pTable, nRow);
    pNode->strPid = CellText(m_pTable, nRow, kColPid);
    m_byIdentity[pNode->id].push_back(pNode);
    PidGroup& group = m_byPid[pNode->strPid];
    // The slot lets Forget take the node out of its group in constant time by moving the group's
    // final entry into its place.
    pNode->nPidSlot = static_cast<int>(group.nodes.size());
    group.nodes.push_back(pNode);
    return group;
}

// Files a node already placed in the treap.
void ConnRowIndex::Register(Node* pNode, int nRow) {
    PidGroup& group = File(pNode, nRow);
    // The cached last only moves while it is known, and only when the new row lies below it: an
    // insertion at row 5 pushes an old last from 5 to 6, so 6 < 5 fails and the old last stays. A
    // new group starts with a null last and takes this node.
    if (group.bLastKnown && (group.pLast == nullptr || Rank(group.pLast) < nRow))
        group.pLast = pNode;
}

// Takes a node that has left the treap out of both lookups and keeps it for reuse.
void ConnRowIndex::Forget(Node* pNode) {
    const auto itId = m_byIdentity.find(pNode->id);
    if (itId != m_byIdentity.end()) {
        itId->removeOne(pNode);
        if (itId->isEmpty())
            m_byIdentity.erase(itId);
    }
    const auto itPid = m_byPid.find(pNode->strPid);
    if (itPid != m_byPid.end()) {
        std::vector<Node*>& nodes = itPid->nodes;
        const std::size_t nSlot = static_cast<std::size_t>(pNode->nPidSlot);
        if (nSlot < nodes.size() && nodes[nSlot] == pNode) {
            nodes[nSlot] = nodes.back();
            nodes[nSlot]->nPidSlot = static_cast<int>(nSlot);
            nodes.pop_back();
        }
        if (nodes.empty()) {
            m_byPid.erase(itPid);
        } else if (itPid->pLast == pNode) {
            itPid->pLast = nullptr;
            itPid->bLastKnown = false;
        }
    }
    pNode->id = Identity();
    pNode->strPid.clear();
    m_spare.push_back(pNode);
}

// Every Split and Merge calls this on each node whose children changed, which keeps sizes right
// for positions and parent links right for Rank's climb.
void ConnRowIndex::Pull(Node* p) {
    p->nSize = 1 + SizeOf(p->pLeft) + SizeOf(p->pRight);
    if (p->pLeft != nullptr)
        p->pLeft->pParent = p;
    if (p->pRight != nullptr)
        p->pRight->pParent = p;
}

// Cuts pTree into pA holding the first nLeft positions and pB holding the rest. Example: with a
// left subtree of 2 and nLeft 5, the root and its left go to pA, and the right subtree is cut at 5
// - 2 - 1 = 2. The roots handed back keep their old pParent; callers clear the final root's.
void ConnRowIndex::Split(Node* pTree, int nLeft, Node*& pA, Node*& pB) {
    if (pTree == nullptr) {
        pA = pB = nullptr;
        return;
    }
    if (SizeOf(pTree->pLeft) < nLeft) {
        Node* pRest = nullptr;
        Split(pTree->pRight, nLeft - SizeOf(pTree->pLeft) - 1, pRest, pB);
        pTree->pRight = pRest;
        Pull(pTree);
        pA = pTree;
    } else {
        Node* pRest = nullptr;
        Split(pTree->pLeft, nLeft, pA, pRest);
        pTree->pLeft = pRest;
        Pull(pTree);
        pB = pTree;
    }
}

// Joins two trees with every position of pA before every one of pB; the higher priority becomes
// the parent, so priorities stay heap-ordered and the tree stays shallow in expectation.
ConnRowIndex::Node* ConnRowIndex::Merge(Node* pA, Node* pB) {
    if (pA == nullptr)
        return pB;
    if (pB == nullptr)
        return pA;
    if (pA->uPriority > pB->uPriority) {
        pA->pRight = Merge(pA->pRight, pB);
        Pull(pA);
        return pA;
    }
    pB->pLeft = Merge(pA, pB->pLeft);
    Pull(pB);
    return pB;
}

// Left subtree size plus, for each ancestor reached from its right child, that ancestor and its
// left subtree. Example: 1 node on the left, as the right child of a parent with 3 on its left,
// gives 1 + 3 + 1 = 5.
int ConnRowIndex::Rank(const Node* pNode) const {
    int nRank = SizeOf(pNode->pLeft);
    for (const Node* p = pNode; p->pParent != nullptr; p = p->pParent) {
        if (p == p->pParent->pRight)
            nRank += SizeOf(p->pParent->pLeft) + 1;
    }
    return nRank;
}

void ConnRowIndex::InsertAt(Node* pNode, int nPos) {
    Node* pA = nullptr;
    Node* pB = nullptr;
    Split(m_pRoot, nPos, pA, pB);
    // Cutting at nPos and merging places pNode at position nPos and moves every later row down by
    // one.
    m_pRoot = Merge(Merge(pA, pNode), pB);
    m_pRoot->pParent = nullptr;
}

void ConnRowIndex::Rebuild() {
    // Clearing m_nodes ends every node, so the spare list and both hashes, which point into it,
    // are cleared with it.
    m_nodes.clear();
    m_spare.clear();
    m_byIdentity.clear();
    m_byPid.clear();
    m_pRoot = nullptr;
    // Rank() is not usable before the tree is complete; rows come in order,
    // so each one is the last of its PID so far.
    m_bValid = false;

    const int nRows = m_pTable != nullptr ? m_pTable->rowCount() : 0;
    m_byIdentity.reserve(nRows);
    // Cartesian-tree construction: the rows arrive in table order, so the
    // treap is built in one linear pass.
    std::vector<Node*> spine;
    for (int nRow = 0; nRow < nRows; ++nRow) {
        Node* pNode = NewNode();
        File(pNode, nRow).pLast = pNode; // rows come in table order

        Node* pPopped = nullptr;
        // The spine is the right edge of the tree built so far: nodes of lower priority are
        // popped, the last one popped becomes the new node's left child, and the new node hangs
        // right of the remaining top. Each node is pushed and popped at most once, so the pass is
        // linear.
        while (!spine.empty() && spine.back()->uPriority < pNode->uPriority) {
            pPopped = spine.back();
            spine.pop_back();
        }
        pNode->pLeft = pPopped;
        if (!spine.empty())
            spine.back()->pRight = pNode;
        spine.push_back(pNode);
    }
    if (!spine.empty()) {
        m_pRoot = spine.front();
        m_pRoot->pParent = nullptr;
        // Sizes and parent links bottom-up; children sit after their parent in
        // a pre-order, so walking that order backwards visits children first.
        std::vector<Node*> order;
        order.reserve(static_cast<std::size_t>(nRows));
        std::vector<Node*> pending{m_pRoot};
        while (!pending.empty()) {
            Node* p = pending.back();
            pending.pop_back();
            order.push_back(p);
            if (p->pLeft != nullptr)
                pending.push_back(p->pLeft);
            if (p->pRight != nullptr)
                pending.push_back(p->pRight);
        }
        for (auto it = order.rbegin(); it != order.rend(); ++it)
            Pull(*it);
    }
    m_bValid = true;
}

int ConnRowIndex::FindRow(const Identity& id) {
    Ensure();
    const auto it = m_byIdentity.constFind(id);
    if (it == m_byIdentity.constEnd())
        return -1;
    int nBest = INT_MAX;
    // The ranks of all nodes with this identity are compared and the smallest is kept; with unique
    // identities the list holds one node.
    for (const Node* pNode : *it) {
        const int nRank = Rank(pNode);
        if (nRank < nBest)
            nBest = nRank;
    }
    return nBest;
}

int ConnRowIndex::LastRowOfPid(const QString& strPid) {
    Ensure();
    const auto it = m_byPid.find(strPid);
    if (it == m_byPid.end())
        return -1;
    // Rescans the group once after its last was forgotten and caches the result; later calls cost
    // one Rank until that node is forgotten again.
    if (!it->bLastKnown) {
        int nLastRow = -1;
        for (Node* pNode : it->nodes) {
            const int nRank = Rank(pNode);
            if (nRank > nLastRow) {
                nLastRow = nRank;
                it->pLast = pNode;
            }
        }
        it->bLastKnown = true;
    }
    return Rank(it->pLast);
}

void ConnRowIndex::RowInserted(int nRow) {
    if (!m_bValid || m_pTable == nullptr)
        return; // the next lookup reads the whole table anyway
    // The table must already hold the new row, so it has one row more than the tree and nRow is at
    // most the tree's size; anything else drops the index for a rebuild.
    if (SizeOf(m_pRoot) + 1 != m_pTable->rowCount() || nRow < 0 || nRow > SizeOf(m_pRoot)) {
        m_bValid = false;
        return;
    }
    Node* pNode = NewNode();
    InsertAt(pNode, nRow);
    Register(pNode, nRow);
}

void ConnRowIndex::RowsRemoved(int nFirst, int nCount) {
    if (!m_bValid)
        return;
    // The range is checked against the tree only, so this works whether or not the table has
    // removed the rows yet.
    if (nFirst < 0 || nCount <= 0 || nFirst + nCount > SizeOf(m_pRoot)) {
        m_bValid = false;
        return;
    }
    Node* pBefore = nullptr;
    Node* pRest = nullptr;
    Node* pGone = nullptr;
    Node* pAfter = nullptr;
    // Two cuts isolate the range: with nFirst 3 and nCount 2, pBefore holds rows 0 to 2, pGone
    // rows 3 and 4, and pAfter the rest.
    Split(m_pRoot, nFirst, pBefore, pRest);
    Split(pRest, nCount, pGone, pAfter);
    m_pRoot = Merge(pBefore, pAfter);
    if (m_pRoot != nullptr)
        m_pRoot->pParent = nullptr;

    std::vector<Node*> pending{pGone};
    while (!pending.empty()) {
        Node* p = pending.back();
        pending.pop_back();
        if (p == nullptr)
            continue;
        pending.push_back(p->pLeft);
        pending.push_back(p->pRight);
        Forget(p);
    }
}

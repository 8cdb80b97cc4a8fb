// The usage ping against an HTTP listener on 127.0.0.1 that the test runs.
#include "usageping.h"
#include "usageping_config.h"

#include <QApplication>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWidget>
#include <QtTest>

#include <memory>

namespace {

// One HTTP/1.1 request as it arrived: the request line, the headers in order
// and whatever came after the blank line.
struct ReceivedRequest {
    QByteArray requestLine;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray bytesAfterHead;

    QByteArray header(const QByteArray& name) const {
        for (const auto& h : headers)
            if (h.first.compare(name, Qt::CaseInsensitive) == 0)
                return h.second;
        return {};
    }
    bool hasHeader(const QByteArray& name) const {
        for (const auto& h : headers)
            if (h.first.compare(name, Qt::CaseInsensitive) == 0)
                return true;
        return false;
    }
};

// Writes deflate's fixed-code blocks bit by bit.
class DeflateBits {
public:
    void Bits(quint32 value, int count) { // least significant bit first
        m_acc |= value << m_count;
        m_count += count;
        for (; m_count >= 8; m_count -= 8, m_acc >>= 8)
            m_out.append(char(m_acc & 0xFF));
    }
    void Code(quint32 code, int length) { // Huffman codes go most significant bit first
        quint32 reversed = 0;
        for (int i = 0; i < length; ++i)
            reversed = (reversed << 1) | ((code >> i) & 1u);
        Bits(reversed, length);
    }
    // A run of 258 copies of the byte before: length code 285, distance 1.
    void Run() {
        Code(0xC5, 8);
        Code(0, 5);
    }
    QByteArray m_out;

private:
    quint32 m_acc = 0;
    int m_count = 0;
};

// The start of a gzip answer that never ends: one deflate block of zeros that
// goes on as long as ExpandingGzipPart() is sent after it.
QByteArray GzipBombStart() {
    DeflateBits d;
    d.Bits(0, 1);    // not the last block
    d.Bits(1, 2);    // fixed codes
    d.Code(0x30, 8); // the literal 0
    d.Run();         // 24 bits: the parts below start on a byte boundary
    return QByteArray::fromHex("1f8b0800000000000003") + d.m_out;
}

// 65 000 bytes that inflate to about 10 MB of zeros.
QByteArray ExpandingGzipPart() {
    DeflateBits d;
    for (int i = 0; i < 8; ++i) // 8 runs of 13 bits fill 13 whole bytes
        d.Run();
    return d.m_out.repeated(5000);
}

// A minimal HTTP listener: records each request head and answers it the way
// the test asks: 200, 500, never, or with a body that does not end (plain, or
// as a gzip bomb).
class LoopbackHttpListener : public QObject {
public:
    enum class Answer { Ok, ServerError, Never, EndlessBody, GzipBomb };

    explicit LoopbackHttpListener(Answer answer) : m_answer(answer) {
        connect(&m_server, &QTcpServer::newConnection, this, [this] { OnNewConnection(); });
    }

    bool Listen() { return m_server.listen(QHostAddress(QHostAddress::LocalHost), 0); }
    quint16 Port() const { return m_server.serverPort(); }
    QString HostAndPort() const { return QStringLiteral("127.0.0.1:%1").arg(Port()); }

    int m_nConnections = 0;
    int m_nDisconnected = 0;
    QList<ReceivedRequest> m_requests;
    qint64 m_nBodyBytesQueued = 0;

private:
    void OnNewConnection() {
        while (QTcpSocket* pSocket = m_server.nextPendingConnection()) {
            ++m_nConnections;
            pSocket->setParent(this);
            auto pBuffer = std::make_shared<QByteArray>();
            auto pHeadDone = std::make_shared<bool>(false);
            connect(pSocket, &QTcpSocket::readyRead, this, [this, pSocket, pBuffer, pHeadDone] {
                const QByteArray data = pSocket->readAll();
                if (*pHeadDone) {
                    m_requests.last().bytesAfterHead += data;
                    return;
                }
                pBuffer->append(data);
                const int nEnd = pBuffer->indexOf("\r\n\r\n");
                if (nEnd < 0)
                    return;
                *pHeadDone = true;
                m_requests.append(Parse(pBuffer->left(nEnd), pBuffer->mid(nEnd + 4)));
                Reply(pSocket);
            });
            connect(pSocket, &QTcpSocket::disconnected, this, [this] { ++m_nDisconnected; });
        }
    }

    static ReceivedRequest Parse(const QByteArray& head, const QByteArray& rest) {
        ReceivedRequest request;
        const QList<QByteArray> lines = head.split('\n');
        request.requestLine = lines.value(0).trimmed();
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const int nColon = line.indexOf(':');
            if (nColon > 0)
                request.headers.append({line.left(nColon), line.mid(nColon + 1).trimmed()});
        }
        request.bytesAfterHead = rest;
        return request;
    }

    void Reply(QTcpSocket* pSocket) {
        switch (m_answer) {
        case Answer::Ok:
            pSocket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
                           "Connection: close\r\n\r\nok");
            break;
        case Answer::ServerError:
            pSocket->write("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n"
                           "Connection: close\r\n\r\nerror");
            break;
        case Answer::Never:
            break;
        // Both bodies end at a bound far beyond what the client may keep, but
        // the connection stays open as if more were to come.
        case Answer::EndlessBody:
            Stream(pSocket, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n",
                   QByteArray(64 * 1024, 'x'), qint64(256) << 20);
            break;
        case Answer::GzipBomb: // 2 MB that inflate to 300 MB
            Stream(pSocket,
                   "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n\r\n" +
                       GzipBombStart(),
                   ExpandingGzipPart(), qint64(2) << 20);
            break;
        }
    }

    // Sends head, then chunk after chunk while the peer takes them, up to
    // bound bytes.
    void Stream(QTcpSocket* pSocket, const QByteArray& head, const QByteArray& chunk, qint64 bound) {
        pSocket->write(head);
        auto feed = [this, pSocket, chunk, bound] {
            while (pSocket->bytesToWrite() < 256 * 1024 && m_nBodyBytesQueued < bound) {
                pSocket->write(chunk);
                m_nBodyBytesQueued += chunk.size();
            }
        };
        connect(pSocket, &QTcpSocket::bytesWritten, this, feed);
        feed();
    }

    Answer m_answer;
    QTcpServer m_server;
};

// The reply frees itself once it has finished; a pointer to it goes null.
QPointer<QNetworkReply> OnlyReplyOf(QObject* pParent) {
    const auto managers =
        pParent->findChildren<QNetworkAccessManager*>(QString(), Qt::FindDirectChildrenOnly);
    if (managers.size() != 1)
        return nullptr;
    const auto replies = managers.first()->findChildren<QNetworkReply*>();
    return replies.size() == 1 ? replies.first() : nullptr;
}

bool AnyTopLevelWidgetVisible() {
    for (QWidget* pWidget : QApplication::topLevelWidgets())
        if (pWidget->isVisible())
            return true;
    return false;
}

// A port on 127.0.0.1 that nothing listens on right now.
quint16 ClosedLoopbackPort() {
    QTcpServer server;
    if (!server.listen(QHostAddress(QHostAddress::LocalHost), 0))
        return 0;
    const quint16 wPort = server.serverPort();
    server.close();
    return wPort;
}

} // namespace

class TestUsagePing : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void sendsOneGetWithRefererAndNoBody();
    void failuresLeaveNoTrace_data();
    void failuresLeaveNoTrace();
    void answerIsCutAtItsHeaders_data();
    void answerIsCutAtItsHeaders();
    void pendingRequestGoesWithParent();
    void settingsThatWouldChangeTheUrlSendNothing_data();
    void settingsThatWouldChangeTheUrlSendNothing();
    void buildSettingsReachTheWireThroughLoopbackProxy();
    void cleanupTestCase();
};

void TestUsagePing::initTestCase() {
    // Whatever the environment says, the listener is reached directly.
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

void TestUsagePing::init() {
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

void TestUsagePing::cleanupTestCase() {
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

void TestUsagePing::sendsOneGetWithRefererAndNoBody() {
    LoopbackHttpListener listener(LoopbackHttpListener::Answer::Ok);
    QVERIFY(listener.Listen());

    auto pParent = std::make_unique<QObject>();
    ping_internal::SendUsagePingTo(pParent.get(), listener.HostAndPort(), QStringLiteral("31415926"),
                                   QStringLiteral("tool.test"));

    QPointer<QNetworkReply> pReply = OnlyReplyOf(pParent.get());
    QVERIFY(pReply);
    QTRY_COMPARE_WITH_TIMEOUT(listener.m_requests.size(), 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(pReply.isNull(), 10000);
    // Nothing follows: no retry, no second request.
    QTest::qWait(300);
    QCOMPARE(listener.m_nConnections, 1);
    QCOMPARE(listener.m_requests.size(), 1);

    const ReceivedRequest& request = listener.m_requests.first();
    QCOMPARE(request.requestLine, QByteArray("GET /go1?id=31415926&pvFlag=1 HTTP/1.1"));
    QCOMPARE(request.header("Host"), listener.HostAndPort().toLatin1());
    bool bLowerCaseReferer = false;
    for (const auto& h : request.headers)
        bLowerCaseReferer |= h.first == "referer";
    QVERIFY2(bLowerCaseReferer, "the referer header name is sent in lower case");
    QCOMPARE(request.header("referer"), QByteArray("http://tool.test"));
    QVERIFY(!request.hasHeader("Content-Length") || request.header("Content-Length") == "0");
    QVERIFY(!request.hasHeader("Transfer-Encoding"));
    QVERIFY(request.bytesAfterHead.isEmpty());
}

void TestUsagePing::failuresLeaveNoTrace_data() {
    QTest::addColumn<int>("answer"); // -1: nothing listens
    QTest::newRow("nothing listening") << -1;
    QTest::newRow("answers 500") << int(LoopbackHttpListener::Answer::ServerError);
    QTest::newRow("never answers") << int(LoopbackHttpListener::Answer::Never);
}

void TestUsagePing::failuresLeaveNoTrace() {
    QFETCH(int, answer);
    std::unique_ptr<LoopbackHttpListener> pListener;
    QString strHost;
    if (answer < 0) {
        const quint16 wPort = ClosedLoopbackPort();
        QVERIFY(wPort != 0);
        strHost = QStringLiteral("127.0.0.1:%1").arg(wPort);
    } else {
        pListener = std::make_unique<LoopbackHttpListener>(LoopbackHttpListener::Answer(answer));
        QVERIFY(pListener->Listen());
        strHost = pListener->HostAndPort();
    }

    auto pParent = std::make_unique<QObject>();
    ping_internal::SendUsagePingTo(pParent.get(), strHost, QStringLiteral("12345678"),
                                   QStringLiteral("tool.test"));
    QPointer<QNetworkReply> pReply = OnlyReplyOf(pParent.get());
    QVERIFY(pReply);

    if (pListener)
        QTRY_COMPARE_WITH_TIMEOUT(pListener->m_requests.size(), 1, 10000);
    // A peer that never answers is given up after a few seconds.
    QTRY_VERIFY_WITH_TIMEOUT(pReply.isNull(), 30000);

    // The event loop goes on as before: a timer set now still fires.
    bool bTimerFired = false;
    QTimer::singleShot(50, [&bTimerFired] { bTimerFired = true; });
    QTRY_VERIFY_WITH_TIMEOUT(bTimerFired, 5000);

    QVERIFY(!AnyTopLevelWidgetVisible());
    QVERIFY(QApplication::activeModalWidget() == nullptr);
    if (pListener) {
        QCOMPARE(pListener->m_nConnections, 1);
        QCOMPARE(pListener->m_requests.size(), 1);
    }

    QCOMPARE(pParent->findChildren<QNetworkAccessManager*>().size(), 1);
    pParent.reset();
}

// Whatever the answer, nothing of it is kept: the transfer ends with the
// answer's headers and the reply is freed, so a peer that sends without end,
// plainly or as a gzip bomb, cannot fill this process's memory.
void TestUsagePing::answerIsCutAtItsHeaders_data() {
    QTest::addColumn<int>("answer");
    QTest::newRow("endless body") << int(LoopbackHttpListener::Answer::EndlessBody);
    QTest::newRow("gzip bomb") << int(LoopbackHttpListener::Answer::GzipBomb);
}

void TestUsagePing::answerIsCutAtItsHeaders() {
    QFETCH(int, answer);
    LoopbackHttpListener listener{LoopbackHttpListener::Answer(answer)};
    QVERIFY(listener.Listen());
    auto pParent = std::make_unique<QObject>();
    ping_internal::SendUsagePingTo(pParent.get(), listener.HostAndPort(), QStringLiteral("12345678"),
                                   QStringLiteral("tool.test"));
    QPointer<QNetworkReply> pReply = OnlyReplyOf(pParent.get());
    QVERIFY(pReply);
    QTRY_COMPARE_WITH_TIMEOUT(listener.m_requests.size(), 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(pReply.isNull(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(listener.m_nDisconnected, 1, 30000);
    qInfo("the peer queued %lld bytes of body before the connection was closed",
          static_cast<long long>(listener.m_nBodyBytesQueued));
    QCOMPARE(listener.m_nConnections, 1);
}

void TestUsagePing::pendingRequestGoesWithParent() {
    LoopbackHttpListener listener(LoopbackHttpListener::Answer::Never);
    QVERIFY(listener.Listen());

    auto pParent = std::make_unique<QObject>();
    ping_internal::SendUsagePingTo(pParent.get(), listener.HostAndPort(), QStringLiteral("12345678"),
                                   QStringLiteral("tool.test"));
    const auto managers =
        pParent->findChildren<QNetworkAccessManager*>(QString(), Qt::FindDirectChildrenOnly);
    QCOMPARE(managers.size(), 1);
    QPointer<QNetworkAccessManager> pManager = managers.first();
    QPointer<QNetworkReply> pReply = OnlyReplyOf(pParent.get());
    QVERIFY(pReply);
    QCOMPARE(pReply->parent(), pManager.data());

    QTRY_COMPARE_WITH_TIMEOUT(listener.m_requests.size(), 1, 10000);
    QVERIFY(pReply && !pReply->isFinished());

    // Destroying the owner ends the transfer: the listener sees the peer go.
    pParent.reset();
    QVERIFY(pManager.isNull());
    QVERIFY(pReply.isNull());
    QTRY_COMPARE_WITH_TIMEOUT(listener.m_nDisconnected, 1, 10000);
}

void TestUsagePing::settingsThatWouldChangeTheUrlSendNothing_data() {
    QTest::addColumn<QString>("counterSuffix");
    QTest::addColumn<QString>("siteId");
    QTest::addColumn<QString>("toolHost");
    QTest::newRow("path after the counter host") << "/x"
                                                 << "12345678"
                                                 << "tool.test";
    QTest::newRow("query after the counter host") << "?a=b"
                                                  << "12345678"
                                                  << "tool.test";
    QTest::newRow("seven-digit id") << ""
                                    << "1234567"
                                    << "tool.test";
    QTest::newRow("id with a query of its own") << ""
                                                << "12345678&x=1"
                                                << "tool.test";
    QTest::newRow("tool host with a path") << ""
                                           << "12345678"
                                           << "tool.test/page";
    QTest::newRow("tool host with a line break") << ""
                                                 << "12345678"
                                                 << "tool.test\r\nX-Evil: 1";
    QTest::newRow("empty tool host") << ""
                                     << "12345678"
                                     << "";
}

void TestUsagePing::settingsThatWouldChangeTheUrlSendNothing() {
    QFETCH(QString, counterSuffix);
    QFETCH(QString, siteId);
    QFETCH(QString, toolHost);
    LoopbackHttpListener listener(LoopbackHttpListener::Answer::Ok);
    QVERIFY(listener.Listen());

    QObject parent;
    ping_internal::SendUsagePingTo(&parent, listener.HostAndPort() + counterSuffix, siteId, toolHost);
    QVERIFY(parent.findChildren<QNetworkAccessManager*>().isEmpty());
    QTest::qWait(200);
    QCOMPARE(listener.m_nConnections, 0);
}

// SendUsagePing itself, with the values of this build: the request goes to a
// forwarding proxy on 127.0.0.1, so the counter host is never contacted.
void TestUsagePing::buildSettingsReachTheWireThroughLoopbackProxy() {
    LoopbackHttpListener proxy(LoopbackHttpListener::Answer::Ok);
    QVERIFY(proxy.Listen());
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.Port()));
    const QNetworkProxy active = QNetworkProxy::applicationProxy();
    QVERIFY(active.type() == QNetworkProxy::HttpProxy && active.hostName() == QLatin1String("127.0.0.1") &&
            active.port() == proxy.Port());

    auto pParent = std::make_unique<QObject>();
    SendUsagePing(pParent.get());
    QPointer<QNetworkReply> pReply = OnlyReplyOf(pParent.get());
    QVERIFY(pReply);
    QTRY_COMPARE_WITH_TIMEOUT(proxy.m_requests.size(), 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(pReply.isNull(), 10000);
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));

    const ReceivedRequest& request = proxy.m_requests.first();
    QCOMPARE(request.requestLine, QByteArray("GET http://" TARVEX_PING_COUNTER_HOST
                                             "/go1?id=" TARVEX_PING_SITE_ID "&pvFlag=1 HTTP/1.1"));
    QCOMPARE(request.header("referer"), QByteArray("http://" TARVEX_PING_TOOL_HOST));
    QVERIFY(request.bytesAfterHead.isEmpty());
    QCOMPARE(proxy.m_nConnections, 1);
}

QTEST_MAIN(TestUsagePing)
#include "tst_usageping.moc"

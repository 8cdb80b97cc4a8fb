#include "usageping.h"

#include "usageping_config.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrl>

namespace {

// Whoever answers (the counter, or anything on the plain-HTTP path) decides
// how much comes back and how fast, and Qt would keep and inflate all of it.
// Nothing of the answer is used, so the transfer ends as soon as the answer's
// headers are in, and a silent peer is given up after a few seconds. Qt reads
// the body of an authentication challenge (401, 407) in full before it shows
// anything of it; the time-out is what ends such an answer.
constexpr qint64 kReplyBufferBytes = 4096;
constexpr int kTransferTimeoutMs = 5000;

// Same rules as the configure-time check: a host name or IPv4 address with an
// optional port, nothing that could add a path, query or user part.
bool IsHostAndPort(const QString& str) {
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\\.[A-Za-z0-9]"
                                                      "([A-Za-z0-9-]*[A-Za-z0-9])?)*(:[0-9]{1,5})?$"));
    if (!re.match(str).hasMatch())
        return false;
    const int nColon = str.indexOf(QLatin1Char(':'));
    if (nColon < 0)
        return true;
    const int nPort = str.mid(nColon + 1).toInt();
    return nPort >= 1 && nPort <= 65535;
}

bool IsSiteId(const QString& str) {
    static const QRegularExpression re(QStringLiteral("^[0-9]{8}$"));
    return re.match(str).hasMatch();
}

} // namespace

namespace ping_internal {

void SendUsagePingTo(QObject* parent, const QString& counterHost, const QString& siteId,
                     const QString& toolHost) {
    if (!IsHostAndPort(counterHost) || !IsHostAndPort(toolHost) || !IsSiteId(siteId))
        return;

    QNetworkRequest request{QUrl()};
    QNetworkAccessManager* pManager = new QNetworkAccessManager(parent);
    request.setRawHeader("referer", QStringLiteral("http://%1").arg(toolHost).toLatin1());
    // Asked for as is: Qt inflates a compressed answer on its own as it
    // arrives, and a few kilobytes of a crafted one are gigabytes inflated.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setUrl(
        QUrl(QStringLiteral("http://%1/go1?id=%2&pvFlag=1").arg(counterHost, siteId), QUrl::TolerantMode));
    request.setTransferTimeout(kTransferTimeoutMs);
    QNetworkReply* pReply = pManager->get(request);
    pReply->setReadBufferSize(kReplyBufferBytes);
    // Queued: Qt is still inside its own handling of the reply here.
    const auto end = [pReply] {
        QMetaObject::invokeMethod(
            pReply,
            [pReply] {
                if (!pReply->isFinished())
                    pReply->abort();
            },
            Qt::QueuedConnection);
    };
    QObject::connect(pReply, &QNetworkReply::metaDataChanged, pReply, end);
    QObject::connect(pReply, &QIODevice::readyRead, pReply, end);
    QObject::connect(pReply, &QNetworkReply::finished, pReply, &QObject::deleteLater);
}

} // namespace ping_internal

void SendUsagePing(QObject* parent) {
    ping_internal::SendUsagePingTo(parent, QStringLiteral(TARVEX_PING_COUNTER_HOST),
                                   QStringLiteral(TARVEX_PING_SITE_ID),
                                   QStringLiteral(TARVEX_PING_TOOL_HOST));
}

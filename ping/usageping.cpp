#include "usageping.h"

#include "usageping_config.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrl>

namespace {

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
    request.setUrl(
        QUrl(QStringLiteral("http://%1/go1?id=%2&pvFlag=1").arg(counterHost, siteId), QUrl::TolerantMode));
    // The reply stays a child of the manager; nobody looks at the answer.
    pManager->get(request);
}

} // namespace ping_internal

void SendUsagePing(QObject* parent) {
    ping_internal::SendUsagePingTo(parent, QStringLiteral(TARVEX_PING_COUNTER_HOST),
                                   QStringLiteral(TARVEX_PING_SITE_ID),
                                   QStringLiteral(TARVEX_PING_TOOL_HOST));
}

// The window sends its start-up ping as it is made. A test routes it through
// an HTTP proxy that is a listener of its own on 127.0.0.1 and never answers,
// so nothing leaves the machine, not even a name lookup.
#pragma once

#include <QHostAddress>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QTcpServer>

class LoopbackPingSink {
public:
    // False if no loopback port could be had; the proxy is left alone then.
    bool Listen() {
        if (!m_server.listen(QHostAddress::LocalHost, 0))
            return false;
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), m_server.serverPort()));
        return true;
    }

private:
    QTcpServer m_server;
};

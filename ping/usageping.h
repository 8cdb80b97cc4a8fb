// The page-view request sent once per start, from the window's constructor.
#pragma once

#include <QString>

class QObject;

// Sends one GET to the analytics counter configured at build time. The access
// manager becomes a child of parent and goes with it. The answer is never
// looked at: the transfer is cut as soon as the answer's headers arrive (or
// after a few seconds without progress) and the reply is freed then; nothing
// is shown or retried.
void SendUsagePing(QObject* parent);

namespace ping_internal {

// SendUsagePing with the three settings given at run time. counterHost and
// toolHost are host[:port]; siteId is the eight-digit site number. Values that
// would not form exactly "http://<counterHost>/go1?id=<siteId>&pvFlag=1"
// send nothing.
void SendUsagePingTo(QObject* parent, const QString& counterHost, const QString& siteId,
                     const QString& toolHost);

} // namespace ping_internal

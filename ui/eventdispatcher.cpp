/*
 * Sets QT_NO_GLIB while this object lives unless it was already set, and unsets it afterwards only
 * if this object set it.
 */
#include "eventdispatcher.h"

#include <QByteArray>
#include <QtGlobal>

namespace {
const char kNoGlib[] = "QT_NO_GLIB";
}

QtEventDispatcherChoice::QtEventDispatcherChoice() {
    if (qEnvironmentVariableIsSet(kNoGlib))
        return;
    m_bSet = qputenv(kNoGlib, QByteArray("1"));
}

QtEventDispatcherChoice::~QtEventDispatcherChoice() {
    if (m_bSet)
        qunsetenv(kNoGlib);
}

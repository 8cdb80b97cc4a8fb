// A Qt thread class with one UI-update signal. Nothing creates it: the
// polling worker is a plain thread of the monitor.
#pragma once

#include <QString>
#include <QThread>

class WorkThread : public QThread {
    Q_OBJECT

signals:
    void sigUpdateUI(QString info);
};

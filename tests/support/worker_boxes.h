// The worker asks for a box when a table changed between its two reads, and
// waits in it; in a test nobody would close one. On Linux the layer's seam
// answers every box at once; on Windows the boxes are the system's, and they
// are closed as a user would close them.
#pragma once

#include "platform.h"

#ifdef _WIN32
#include <QTimer>
#else
#include "testhooks.h"
#endif

class WorkerBoxAnswerer {
public:
    void Start() {
#ifdef _WIN32
        QObject::connect(&m_timer, &QTimer::timeout, [] { platform::CloseMessageBoxesOfOtherThreads(); });
        m_timer.start(500);
#else
        platform::testing::SetMessageBoxRecorder(
            [](const std::wstring&, const std::wstring&, unsigned int) { return IDOK; });
#endif
    }

private:
#ifdef _WIN32
    QTimer m_timer;
#endif
};

// What the worker's hand-over costs on its own: N blocking queued round trips
// from a worker thread to a slot that does nothing, on the program's platform
// plugin and event dispatcher, with a window shown. Prints the CPU of each
// thread and of the whole process per run and the median of the runs; asserts
// nothing and is not a test.
//
//   handoff_bench [--round-trips N] [--runs R] [--form signal|invoke|event]
//                 [--same-cpu] [--all]
//
//   signal:   a signal connected to the slot with Qt::BlockingQueuedConnection,
//             as the window connects its two add signals (the default);
//   invoke:   QMetaObject::invokeMethod with Qt::BlockingQueuedConnection;
//   event:    an event posted to the receiver and a semaphore the worker
//             waits on, which is what the two above do underneath.
//   --same-cpu: both threads kept on the CPU the GUI thread started on.
//   --all:    every form with each of Qt's two event dispatchers on X11
//             (GLib's, the default, and Qt's own with QT_NO_GLIB=1), each
//             in a process of its own.
//
// Without $DISPLAY it starts a private Xvfb server for the run.
#include "bench_figures.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QEvent>
#include <QMetaObject>
#include <QSemaphore>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bench::Clock;
using bench::Median;
using bench::ProcessCpuMs;
using bench::ThreadCpuMs;

const QEvent::Type kRecordEvent = static_cast<QEvent::Type>(QEvent::User + 17);

struct RecordEvent : QEvent {
    RecordEvent(void* p, QSemaphore* s) : QEvent(kRecordEvent), pRecord(p), pDone(s) {}
    void* pRecord;
    QSemaphore* pDone;
};

class Receiver : public QObject {
    Q_OBJECT
public:
    long m_nReceived = 0;

signals:
    void sigRecord(void* pRecord);

public slots:
    void OnRecord(void* pRecord) {
        if (pRecord != nullptr)
            ++m_nReceived;
    }

protected:
    bool event(QEvent* e) override {
        if (e->type() != kRecordEvent)
            return QObject::event(e);
        auto* pRecord = static_cast<RecordEvent*>(e);
        OnRecord(pRecord->pRecord);
        pRecord->pDone->release();
        return true;
    }
};

struct Figures {
    double wallMs = 0, guiCpuMs = 0, workerCpuMs = 0, processCpuMs = 0;
};

Figures RunOnce(Receiver& receiver, const std::string& form, long n, int cpu) {
    Figures f;
    std::atomic<bool> done{false};
    double workerCpu = 0;
    receiver.m_nReceived = 0;
    const double gui0 = ThreadCpuMs();
    const double proc0 = ProcessCpuMs();
    const Clock::time_point t0 = Clock::now();
    std::thread worker([&] {
        if (cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            sched_setaffinity(0, sizeof set, &set);
        }
        const double c0 = ThreadCpuMs();
        int record = 0; // what the slot is handed; the slot only looks at the address
        QSemaphore semaphore;
        for (long i = 0; i < n; ++i) {
            if (form == "invoke") {
                QMetaObject::invokeMethod(&receiver, "OnRecord", Qt::BlockingQueuedConnection,
                                          Q_ARG(void*, &record));
            } else if (form == "event") {
                QCoreApplication::postEvent(&receiver, new RecordEvent(&record, &semaphore));
                semaphore.acquire();
            } else {
                emit receiver.sigRecord(&record);
            }
        }
        workerCpu = ThreadCpuMs() - c0;
        done = true;
        QMetaObject::invokeMethod(qApp, "quit", Qt::QueuedConnection);
    });
    qApp->exec();
    worker.join();
    f.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    f.guiCpuMs = ThreadCpuMs() - gui0;
    f.workerCpuMs = workerCpu;
    f.processCpuMs = ProcessCpuMs() - proc0;
    if (receiver.m_nReceived != n)
        std::printf("  (only %ld of %ld records arrived)\n", receiver.m_nReceived, n);
    return f;
}

// Starts Xvfb on a display it picks itself; the server's PID, or -1.
pid_t StartXvfb() {
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        const std::string fd = std::to_string(ready[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1280x800x24",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ready[1]);
    if (pid < 0) {
        close(ready[0]);
        return -1;
    }
    std::string number;
    char c = 0;
    while (read(ready[0], &c, 1) == 1 && c != '\n' && number.size() < 8)
        number += c;
    close(ready[0]);
    if (number.empty()) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return pid;
}

int RunAll(const char* self, const std::vector<std::string>& passOn) {
    for (const char* dispatcher : {"glib", "unix"}) {
        for (const char* form : {"signal", "invoke", "event"}) {
            for (const bool sameCpu : {false, true}) {
                const pid_t pid = fork();
                if (pid == 0) {
                    if (std::strcmp(dispatcher, "unix") == 0)
                        setenv("QT_NO_GLIB", "1", 1);
                    else
                        unsetenv("QT_NO_GLIB");
                    std::vector<const char*> args{self, "--form", form};
                    if (sameCpu)
                        args.push_back("--same-cpu");
                    for (const std::string& a : passOn)
                        args.push_back(a.c_str());
                    args.push_back(nullptr);
                    execv(self, const_cast<char* const*>(args.data()));
                    _exit(127);
                }
                if (pid > 0)
                    waitpid(pid, nullptr, 0);
            }
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    long n = 22000;
    int runs = 5;
    std::string form = "signal";
    bool sameCpu = false, all = false;
    std::vector<std::string> passOn;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--round-trips" && i + 1 < argc) {
            n = std::max(1L, std::min(10000000L, std::atol(argv[++i])));
            passOn.insert(passOn.end(), {a, argv[i]});
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::min(50, std::atoi(argv[++i])));
            passOn.insert(passOn.end(), {a, argv[i]});
        } else if (a == "--form" && i + 1 < argc &&
                   (std::strcmp(argv[i + 1], "signal") == 0 || std::strcmp(argv[i + 1], "invoke") == 0 ||
                    std::strcmp(argv[i + 1], "event") == 0)) {
            form = argv[++i];
        } else if (a == "--same-cpu") {
            sameCpu = true;
        } else if (a == "--all") {
            all = true;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--round-trips N] [--runs R] [--form signal|invoke|event] [--same-cpu] "
                         "[--all]\n",
                         argv[0]);
            return 2;
        }
    }

    pid_t xvfb = -1;
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        xvfb = StartXvfb();
        if (xvfb < 0) {
            std::fprintf(stderr, "no $DISPLAY and no Xvfb could be started\n");
            return 1;
        }
    }
    int rc = 0;
    if (all) {
        std::printf("%ld blocking round trips to an empty slot, median of %d runs; CPU in ms\n", n, runs);
        std::fflush(stdout);
        rc = RunAll(argv[0], passOn);
    } else {
        qputenv("QT_QPA_PLATFORM", "xcb");
        QApplication app(argc, argv);
        // A window as the program shows one, so the X connection is live.
        QWidget window;
        window.resize(800, 600);
        window.show();
        QTimer::singleShot(300, &app, &QApplication::quit);
        app.exec();

        Receiver receiver;
        QObject::connect(&receiver, &Receiver::sigRecord, &receiver, &Receiver::OnRecord,
                         Qt::BlockingQueuedConnection);
        const int cpu = sameCpu ? sched_getcpu() : -1;
        if (cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            sched_setaffinity(0, sizeof set, &set);
        }
        std::vector<double> wall, gui, worker, process;
        for (int r = 0; r < runs; ++r) {
            const Figures f = RunOnce(receiver, form, n, cpu);
            wall.push_back(f.wallMs);
            gui.push_back(f.guiCpuMs);
            worker.push_back(f.workerCpuMs);
            process.push_back(f.processCpuMs);
        }
        const char* dispatcher = QAbstractEventDispatcher::instance()->metaObject()->className();
        std::printf("%-7s %-28s %-8s wall %7.1f  gui %7.1f  worker %7.1f  process %7.1f  = %5.2f us per "
                    "round trip\n",
                    form.c_str(), dispatcher, sameCpu ? "one cpu" : "any cpu", Median(wall), Median(gui),
                    Median(worker), Median(process), Median(process) * 1000.0 / static_cast<double>(n));
    }
    if (xvfb > 0) {
        kill(xvfb, SIGTERM);
        waitpid(xvfb, nullptr, 0);
    }
    return rc;
}

#include "handoff_bench.moc"

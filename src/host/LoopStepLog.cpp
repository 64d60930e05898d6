/*
 * Measures stalls of the event loop with a repeating timer: each timeout compares the time since
 * the last one with the interval, warns when the excess passes the threshold, and keeps the
 * largest for a final line at quit.
 */
#include "host/LoopStepLog.h"

#include "models/Log.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>

namespace nookbox {

void installLoopStepLog()
{
    bool ok = false;
    const int thresholdMs = qEnvironmentVariableIntValue("NOOKBOX_LOG_LOOP_STEPS", &ok);
    // A missing or non-numeric value leaves ok false; 0 is accepted and logs each tick that comes
    // late at all.
    if (!ok || thresholdMs < 0 || !qApp)
        return;
    constexpr qint64 kIntervalNs = 2'000'000;
    // The probe and what it has seen, for as long as the application runs.
    struct Probe : QTimer {
        QElapsedTimer since;
        qint64 longestNs = 0;
        using QTimer::QTimer;
    };
    auto *probe = new Probe(qApp);
    probe->setTimerType(Qt::PreciseTimer);
    probe->setInterval(int(kIntervalNs / 1'000'000));
    probe->since.start();
    QObject::connect(probe, &QTimer::timeout, probe, [probe, thresholdMs] {
        // With a threshold of 5, a tick 9 ms after the last one gives 9 - 2 = 7 ms, which is
        // logged; an early tick gives a negative value.
        const qint64 held = probe->since.nsecsElapsed() - kIntervalNs;
        probe->since.restart();
        probe->longestNs = std::max(probe->longestNs, held);
        if (held > qint64(thresholdMs) * 1'000'000)
            qCWarning(logService).noquote() << QStringLiteral("event loop held for %1 ms").arg(double(held) / 1e6, 0, 'f', 1);
    });
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, probe, [probe] {
        probe->stop();
        qCWarning(logService).noquote()
            << QStringLiteral("event loop: the longest hold %1 ms").arg(double(probe->longestNs) / 1e6, 0, 'f', 1);
    });
    probe->start();
}

}  // namespace nookbox

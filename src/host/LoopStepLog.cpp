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
    if (!ok || thresholdMs < 0 || !qApp)
        return;
    constexpr qint64 kIntervalNs = 2'000'000;
    auto *probe = new QTimer(qApp);
    probe->setTimerType(Qt::PreciseTimer);
    probe->setInterval(int(kIntervalNs / 1'000'000));
    auto *since = new QElapsedTimer;
    auto *longestNs = new qint64(0);
    since->start();
    QObject::connect(probe, &QTimer::timeout, probe, [=] {
        const qint64 held = since->nsecsElapsed() - kIntervalNs;
        since->restart();
        *longestNs = std::max(*longestNs, held);
        if (held > qint64(thresholdMs) * 1'000'000)
            qCWarning(logService).noquote() << QStringLiteral("event loop held for %1 ms").arg(double(held) / 1e6, 0, 'f', 1);
    });
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, probe, [=] {
        probe->stop();
        qCWarning(logService).noquote()
            << QStringLiteral("event loop: the longest hold %1 ms").arg(double(*longestNs) / 1e6, 0, 'f', 1);
    });
    probe->start();
}

}  // namespace nookbox

#include "host/LoopStepLog.h"

#include "models/Log.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>

namespace nookbox {

void installLoopStepLog()
{
    bool ok = false;
    const int thresholdMs = qEnvironmentVariableIntValue("NOOKBOX_LOG_LOOP_STEPS", &ok);
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    if (!ok || thresholdMs < 0 || !dispatcher)
        return;
    struct State {
        QElapsedTimer step;
        qint64 longestNs = 0;
        qint64 steps = 0;
    };
    auto *state = new State;  // lives as long as the application
    state->step.start();
    QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, dispatcher, [state] { state->step.restart(); });
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher, [state, thresholdMs] {
        const qint64 ns = state->step.nsecsElapsed();
        ++state->steps;
        state->longestNs = std::max(state->longestNs, ns);
        if (ns > qint64(thresholdMs) * 1000000)
            qCWarning(logService).noquote() << QStringLiteral("event loop step of %1 ms").arg(double(ns) / 1e6, 0, 'f', 1);
    });
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, dispatcher, [state] {
        qCWarning(logService).noquote() << QStringLiteral("event loop: %1 steps, the longest %2 ms")
                                               .arg(state->steps)
                                               .arg(double(state->longestNs) / 1e6, 0, 'f', 1);
    });
}

}  // namespace nookbox

/*
 * A zero-delay timer drives a queue of jobs: each timeout runs one step of the front job, then
 * rearms while jobs remain. A job keeps the front until its step returns false or throws, so later
 * jobs wait. Ended and dropped jobs both report through their callback.
 */
#include "app/BackgroundSteps.h"

#include "models/Log.h"

namespace nookbox {

BackgroundSteps::BackgroundSteps(QObject *parent)
    : QObject(parent)
{
    _timer.setSingleShot(true);
    _timer.setInterval(0);
    connect(&_timer, &QTimer::timeout, this, &BackgroundSteps::_runStep);
}

BackgroundSteps::~BackgroundSteps()
{
    clear();
}

void BackgroundSteps::add(QString name, Step step, Finished finished)
{
    _jobs.push_back(Job{std::move(name), std::move(step), std::move(finished)});
    if (!_timer.isActive())
        _timer.start();
}

bool BackgroundSteps::has(const QString &name) const
{
    for (const Job &job : _jobs)
        if (job.name == name)
            return true;
    return false;
}

void BackgroundSteps::clear()
{
    _timer.stop();
    // Emptied before the callbacks run, so one that calls add() cannot disturb the loop.
    std::deque<Job> jobs;
    jobs.swap(_jobs);
    for (Job &job : jobs)
        if (job.finished)
            job.finished(false);
}

void BackgroundSteps::_runStep()
{
    if (_jobs.empty())
        return;
    // Stays false when the step throws, so a failed job leaves the queue too.
    bool more = false;
    bool ok = true;
    try {
        more = _jobs.front().step();
    } catch (const std::exception &e) {
        qCWarning(logStorage, "%s failed: %s", qUtf8Printable(_jobs.front().name), e.what());
        ok = false;
    }
    if (!more) {
        // The job may be gone already when its step cleared the queue.
        if (!_jobs.empty()) {
            Job job = std::move(_jobs.front());
            _jobs.pop_front();
            if (job.finished)
                job.finished(ok);
        }
    }
    // A job queued by the finished callback restarts the timer here, without becameIdle.
    if (!_jobs.empty())
        _timer.start();
    else if (!more)
        Q_EMIT becameIdle();
}

}  // namespace nookbox

#pragma once
// Work of the node that grows with its data (counting usage figures of an older folder, removing
// blob files a crash left unrecorded, a collection pass) runs here in short steps on the event
// loop, one step per turn of the loop, so that requests are served between any two steps.

#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>

namespace nookbox {

class BackgroundSteps : public QObject {
    Q_OBJECT
public:
    // One step of a job: true while steps remain. An exception ends the job (it is logged).
    using Step = std::function<bool()>;
    // Called once when a job ends: ok false when a step failed or the job was dropped.
    using Finished = std::function<void(bool ok)>;

    explicit BackgroundSteps(QObject *parent = nullptr);
    ~BackgroundSteps() override;

    // Queues a job; jobs run one after the other, in the order they were added.
    void add(QString name, Step step, Finished finished = {});
    // Drops every job (each is told it did not finish); nothing runs afterwards.
    void clear();
    bool idle() const { return _jobs.empty(); }
    // Whether a job of this name is queued or running.
    bool has(const QString &name) const;

Q_SIGNALS:
    // The last job has ended.
    void becameIdle();

private:
    void _runStep();

    struct Job {
        QString name;
        Step step;
        Finished finished;
    };
    std::deque<Job> _jobs;
    QTimer _timer;
};

}  // namespace nookbox

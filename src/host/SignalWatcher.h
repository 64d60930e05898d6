#pragma once
// SIGINT, SIGTERM and SIGHUP delivered to the event loop: the handler only writes a byte to a pipe,
// and the loop reads it and calls the callback. SIGPIPE is ignored.

#include <QSocketNotifier>

#include <functional>
#include <memory>

namespace nookbox {

class SignalWatcher {
public:
    // Installs the handlers; at most one watcher per process. Throws HvnError when the pipe
    // cannot be made.
    explicit SignalWatcher(std::function<void()> onSignal);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher &) = delete;
    SignalWatcher &operator=(const SignalWatcher &) = delete;

private:
    std::function<void()> _onSignal;
    std::unique_ptr<QSocketNotifier> _notifier;
};

}  // namespace nookbox

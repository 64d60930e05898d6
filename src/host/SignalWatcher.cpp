/*
 * Carries stop signals from the signal handler into the Qt event loop through a pipe. The handler
 * writes to one end, and a socket notifier on the other end reads and runs the callback as
 * ordinary code. Both sides share the file-level pipe, so it must be open before the handlers go
 * in and close only after they are gone.
 */
#include "host/SignalWatcher.h"

#include "models/Errors.h"
#include "platform/FileIo.h"
#include "platform/SystemCalls.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace nookbox {

namespace {
// At file level because a signal handler receives no context pointer; -1 means no pipe is open.
int gPipe[2] = {-1, -1};

void onSignal(int)
{
    // The value of the byte carries nothing; write is among the few calls allowed inside a signal
    // handler.
    const char b = 1;
    [[maybe_unused]] auto n = ::write(gPipe[1], &b, 1);
}
}  // namespace

SignalWatcher::SignalWatcher(std::function<void()> onSignalCallback) : _onSignal(std::move(onSignalCallback))
{
    if (sys::openPipe(gPipe) != 0)
        throw HvnError("cannot create the signal pipe: " + fileio::errnoText(errno));
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets many interrupted system calls resume instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A closed terminal (an ssh session that ends) is a request to stop, handled the same way.
    sigaction(SIGHUP, &sa, nullptr);
    // With SIGPIPE ignored, writing to a connection the peer has closed fails with EPIPE instead
    // of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    _notifier = std::make_unique<QSocketNotifier>(gPipe[0], QSocketNotifier::Read);
    QObject::connect(_notifier.get(), &QSocketNotifier::activated, [this] {
        // One read takes up to 16 waiting bytes, so signals that arrive close together can share
        // one callback.
        char buf[16];
        [[maybe_unused]] auto n = ::read(gPipe[0], buf, sizeof buf);
        _onSignal();
    });
}

SignalWatcher::~SignalWatcher()
{
    // The notifier goes first, so that it never watches a closed descriptor.
    _notifier.reset();
    // Default actions return before the pipe closes, else a late signal would write to a closed
    // descriptor.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    ::close(gPipe[0]);
    ::close(gPipe[1]);
    gPipe[0] = gPipe[1] = -1;
}

}  // namespace nookbox

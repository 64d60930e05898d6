#pragma once
// Runs a task to completion in a nested event loop and hands back its result or rethrows its
// error. QCoro::waitFor of QCoro 0.8 never returns when the task ends with an exception.

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <exception>
#include <optional>
#include <stdexcept>

namespace nookbox::testutil {

namespace detail {
template <typename T>
QCoro::Task<> drive(QCoro::Task<T> &task, std::optional<T> &result, std::exception_ptr &error, bool &done,
                    QEventLoop &loop)
{
    try {
        result.emplace(co_await task);
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
    loop.quit();
}

inline QCoro::Task<> drive(QCoro::Task<void> &task, std::exception_ptr &error, bool &done, QEventLoop &loop)
{
    try {
        co_await task;
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
    loop.quit();
}

// Bounded: a task that never finishes fails the test instead of hanging it.
inline void runLoop(QEventLoop &loop, const bool &done)
{
    if (done)
        return;
    QTimer::singleShot(60000, &loop, [&loop] { loop.quit(); });
    loop.exec();
    if (!done)
        throw std::runtime_error("task did not finish within 60 s");
}
}  // namespace detail

template <typename T>
T await(QCoro::Task<T> task)
{
    QEventLoop loop;
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    auto driver = detail::drive(task, result, error, done, loop);
    detail::runLoop(loop, done);
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

inline void await(QCoro::Task<void> task)
{
    QEventLoop loop;
    std::exception_ptr error;
    bool done = false;
    auto driver = detail::drive(task, error, done, loop);
    detail::runLoop(loop, done);
    if (error)
        std::rethrow_exception(error);
}

}  // namespace nookbox::testutil

#pragma once
// Running coroutines to completion from test code.

#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace nookbox::test {

// Node operations wait on files, sockets or another process; none should take this long.
inline constexpr std::chrono::seconds kAwaitLimit{120};

namespace detail {
template<typename T>
QCoro::Task<std::optional<T>> catching(QCoro::Task<T> task, std::exception_ptr &error)
{
    try {
        co_return co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    co_return std::nullopt;
}

inline QCoro::Task<bool> catching(QCoro::Task<void> task, std::exception_ptr &error)
{
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    co_return true;
}
}  // namespace detail

// QCoro::waitFor with two additions: an exception of the task is rethrown here (waitFor
// itself would keep waiting forever), and a task that never finishes ends the test run.
template<typename T>
auto await(QCoro::Task<T> &&task)
{
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { qFatal("an awaited task did not finish in time"); });
    watchdog.start(kAwaitLimit);
    std::exception_ptr error;
    auto result = QCoro::waitFor(detail::catching(std::move(task), error));
    watchdog.stop();
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

}  // namespace nookbox::test

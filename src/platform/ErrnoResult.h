#pragma once
// What a job of system calls hands back to the loop: its value, or the errno of the call that
// failed and, where the job makes several calls, which of them (a fixed text such as "cannot
// flush"). The errno travels as a value because the loop turns it into the error the caller
// names the file in; orThrow makes that the node's usual file error.

#include "models/Errors.h"
#include "platform/FileIo.h"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace nookbox {

template <class T = void>
class [[nodiscard]] ErrnoResult {
    using Kept = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

public:
    // A success with its value (for T void: ErrnoResult<>{}).
    ErrnoResult()
        requires std::is_void_v<T>
        : _value(std::in_place)
    {
    }
    ErrnoResult(Kept value)
        requires(!std::is_void_v<T>)
        : _value(std::move(value))
    {
    }
    // A failure with err (non-zero) of the step named.
    static ErrnoResult failure(int err, const char *step = nullptr) { return ErrnoResult(err, step); }
    // What a call that answers 0 or an errno (fileio::syncFd and the like) said.
    static ErrnoResult fromErrno(int err, const char *step = nullptr)
        requires std::is_void_v<T>
    {
        return err == 0 ? ErrnoResult() : failure(err, step);
    }

    bool ok() const { return _err == 0; }
    explicit operator bool() const { return ok(); }
    // The errno of a failure; 0 on success.
    int error() const { return _err; }
    // The step that failed, where the job said; else nullptr.
    const char *step() const { return _step; }
    // The value of a success.
    T value() &&
    {
        if constexpr (!std::is_void_v<T>)
            return std::move(*_value);
    }

    // The value; a failure as throwFileError does it (StorageFullError when the file system has
    // no room, else an HvnError of the errno's kind), saying "<context>: <the errno's text>".
    T orThrow(std::string_view context) &&
    {
        if (_err != 0)
            throwFileError(_err, std::string(context) + ": " + fileio::errnoText(_err));
        return std::move(*this).value();
    }

private:
    ErrnoResult(int err, const char *step)
        : _err(err)
        , _step(step)
    {
    }

    std::optional<Kept> _value;
    int _err = 0;
    const char *_step = nullptr;
};

}  // namespace nookbox

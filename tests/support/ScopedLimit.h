#pragma once
// A process resource limit lowered for one scope and put back on every way out of it (an
// exception or a failed ASSERT included), so that a failing test cannot leave the rest of the
// run with a small file-size or descriptor limit.

#include <sys/resource.h>

namespace nookbox::test {

class ScopedLimit {
public:
    // Sets the soft limit of resource (RLIMIT_FSIZE, RLIMIT_NOFILE, ...) to value; ok() tells
    // whether that worked.
    ScopedLimit(int resource, rlim_t value)
        : _resource(resource)
    {
        if (::getrlimit(resource, &_original) != 0)
            return;
        rlimit lowered = _original;
        lowered.rlim_cur = value;
        _ok = ::setrlimit(resource, &lowered) == 0;
    }
    ~ScopedLimit() { restore(); }
    ScopedLimit(const ScopedLimit &) = delete;
    ScopedLimit &operator=(const ScopedLimit &) = delete;

    bool ok() const { return _ok; }
    // Puts the original limit back now (also done at the end of the scope).
    void restore()
    {
        if (_ok)
            ::setrlimit(_resource, &_original);
        _ok = false;
    }

private:
    int _resource;
    rlimit _original{};
    bool _ok = false;
};

}  // namespace nookbox::test

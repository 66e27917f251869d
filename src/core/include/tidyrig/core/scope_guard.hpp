// Cleanup that runs when a scope ends, on every way out: a return, a host
// error, or any C++ exception, as a `finally` block does.
#pragma once

#include <exception>
#include <utility>

#include <pybind11/pybind11.h>

#include "tidyrig/core/errors.hpp"

namespace tidyrig::core {
namespace py = pybind11;

// Runs `cleanup` when it goes out of scope, unless dismissed. While an
// error is passing, an error of the cleanup cannot replace it (a destructor
// cannot throw during unwinding): it is reported as unraisable and the first
// error goes on. Otherwise an error of the cleanup leaves the scope, as from
// a `finally` block. The GIL must be held where the scope ends.
template <typename F>
class ScopeGuard {
public:
    explicit ScopeGuard(F cleanup) : cleanup_(std::move(cleanup)), uncaught_(std::uncaught_exceptions()) {}
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    ~ScopeGuard() noexcept(false) {
        if (!active_) return;
        if (std::uncaught_exceptions() == uncaught_) {
            cleanup_();
            return;
        }
        try {
            cleanup_();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("a cleanup while an error was passing");
        } catch (...) {
            set_error_from_current_exception();
            PyErr_WriteUnraisable(nullptr);
        }
    }
    // The cleanup is not needed any more (the work it undoes was kept).
    void dismiss() { active_ = false; }

private:
    F cleanup_;
    int uncaught_;
    bool active_ = true;
};

template <typename F>
ScopeGuard<F> on_scope_exit(F cleanup) {
    return ScopeGuard<F>(std::move(cleanup));
}

}  // namespace tidyrig::core

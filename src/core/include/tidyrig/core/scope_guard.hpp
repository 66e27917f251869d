// Cleanup that runs when a scope ends, on every way out: a return, a host
// error, or any C++ exception, as a `finally` block does.
#pragma once

#include <exception>
#include <utility>

#include <pybind11/pybind11.h>

#include "tidyrig/core/deferred_interrupt.hpp"

namespace tidyrig::core {
namespace py = pybind11;

// Runs `cleanup` when it goes out of scope, unless dismissed. While an
// error is passing, an error of the cleanup cannot replace it at once (a
// destructor cannot throw during unwinding): an ordinary error of the
// cleanup is reported as unraisable and the first error goes on; an
// interrupt or exit request is kept and replaces the passing error where the
// body hands it to the interpreter (deferred_interrupt.hpp). Otherwise an
// error of the cleanup leaves the scope, as from a `finally` block. The GIL
// must be held where the scope ends.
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
            if (e.matches(PyExc_Exception))
                e.discard_as_unraisable("a cleanup while an error was passing");
            else
                defer_interrupt(e);
        } catch (...) {
            py::detail::translate_exception(std::current_exception());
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

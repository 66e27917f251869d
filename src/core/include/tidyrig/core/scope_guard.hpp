// Cleanup that runs when a scope ends, on every way out: a return, a
// Python error, or any C++ exception, as a `finally` block does.
#pragma once

#include <exception>
#include <functional>
#include <utility>

#include <pybind11/pybind11.h>

#include "tidyrig/core/deferred_interrupt.hpp"
#include "tidyrig/core/errors.hpp"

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
            set_error_from_current_exception();
            PyErr_WriteUnraisable(nullptr);
        }
    }
    // The cleanup is not needed any more (the work it undoes was kept).
    void dismiss() { active_ = false; }
    // Runs `work` in the guarded scope, for a cleanup that looks at the error
    // passing: when a Python error leaves `work`, the cleanup runs at once
    // with that error as the one being handled (`sys.exc_info()`,
    // `logger.exception`, the implicit `__context__` of the cleanup's own
    // error), as in a `finally` block; then the error goes on, as above.
    template <typename W>
    decltype(auto) run(W&& work) {
        try {
            return std::forward<W>(work)();
        } catch (py::error_already_set& e) {
            if (!active_) throw;
            const Handling handling(e);
            active_ = false;
            // Ends while the error is thrown again, so it runs the cleanup as
            // an error passes.
            const ScopeGuard<std::reference_wrapper<F>> now(std::ref(cleanup_));
            throw;
        }
    }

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

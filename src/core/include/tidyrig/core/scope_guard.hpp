// Cleanup that runs when a scope ends, on every way out: a return, a
// Python error, or any C++ exception, as a `finally` block does.
#pragma once

#include <exception>
#include <utility>

#include <pybind11/pybind11.h>

namespace tidyrig::core {
namespace py = pybind11;

namespace detail {

// The cleanup as a plain function and its object, so that the runs below
// live in scope_guard.cpp.
using Cleanup = void (*)(void*);
// Nothing passing: the cleanup's error leaves, as from a `finally` block.
void run_cleanup(Cleanup cleanup, void* data);
// While an error passes through the end of the scope, unseen. A thread
// that Python ends at its exit in there is parked (exit_guard.hpp).
void run_cleanup_while_unwinding(Cleanup cleanup, void* data) noexcept;
// In the handler of `passing`; throws the error that goes on.
[[noreturn]] void run_cleanup_after(py::error_already_set& passing, Cleanup cleanup, void* data);

}  // namespace detail

// Runs `cleanup` when it goes out of scope, unless dismissed, as a `finally`
// block runs. The cleanup runs as a block of its own: an interrupt kept in
// the code around it does not reach it (errors.hpp, detail::InterruptBlock).
// - Nothing passing: an error of the cleanup leaves the scope.
// - While an error passes, an ordinary error of the cleanup is reported as
//   unraisable and the first error goes on (our cleanups never hide the
//   error that made them run). An interrupt or exit request of the cleanup
//   replaces the passing error, which goes into its context chain, as after
//   a `finally` block. Where the cleanup runs from the end of the scope (a
//   destructor can neither see the passing error nor throw), the interrupt
//   is kept and replaces the error where the core next catches it: in run()
//   below, or where the body returns to Python (translate_errors); until
//   then that error counts as no ordinary error (is_ordinary).
// The GIL must be held where the scope ends.
template <typename F>
class ScopeGuard {
public:
    explicit ScopeGuard(F cleanup) : cleanup_(std::move(cleanup)), uncaught_(std::uncaught_exceptions()) {}
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    ~ScopeGuard() noexcept(false) {
        if (!active_) return;
        if (std::uncaught_exceptions() == uncaught_)
            detail::run_cleanup(&call, &cleanup_);
        else
            detail::run_cleanup_while_unwinding(&call, &cleanup_);
    }
    // The cleanup is not needed any more (the work it undoes was kept).
    void dismiss() { active_ = false; }
    // Runs `work` in the guarded scope. When a Python error leaves it, the
    // cleanup runs at once, in the handler, with that error as the one being
    // handled (`sys.exc_info()`, `logger.exception`, the implicit
    // `__context__` of the cleanup's own error), as in a `finally` block; an
    // interrupt of the cleanup then replaces the error directly, and one kept
    // for that error inside `work` replaces it before the cleanup runs.
    template <typename W>
    decltype(auto) run(W&& work) {
        try {
            return std::forward<W>(work)();
        } catch (py::error_already_set& e) {
            if (!active_) throw;
            active_ = false;
            detail::run_cleanup_after(e, &call, &cleanup_);
        }
    }

private:
    static void call(void* cleanup) { (*static_cast<F*>(cleanup))(); }

    F cleanup_;
    int uncaught_;
    bool active_ = true;
};

template <typename F>
ScopeGuard<F> on_scope_exit(F cleanup) {
    return ScopeGuard<F>(std::move(cleanup));
}

}  // namespace tidyrig::core

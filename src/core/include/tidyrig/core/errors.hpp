// Python errors seen from C++: which ones are ordinary errors, how to act like
// an `except` block, how to raise with a cause, and how a C++ body hands its
// error back to Python.
#pragma once

#include <exception>
#include <string>
#include <type_traits>

#include <pybind11/pybind11.h>

namespace tidyrig::core {
namespace py = pybind11;

// An ordinary error is an `Exception`; interrupts and exit requests are not,
// and neither is an error that an interrupt is waiting to replace: one that
// a cleanup raised while that error passed through the end of its scope
// (scope_guard.hpp), which the error carries on to where it replaces it. So
// an `except` stand-in passes such an error on, as Python's `except` would
// never have seen it. Errors of other code (a later cleanup, a call made
// meanwhile) are not affected.
bool is_ordinary(const py::error_already_set& e);

// While alive, makes `e` the error being handled, as inside `except`: so
// `sys.exc_info()`, `logger.exception` and the implicit `__context__` of a
// new error see it, and its `__traceback__` is set. Restores the previous
// state when it ends.
class Handling {
public:
    explicit Handling(const py::error_already_set& e);
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* previous_;
};

// Inside a `catch`: sets the Python error that pybind11 maps the C++ exception
// being handled to (see translate_errors); a Python error thrown as
// py::error_already_set is restored as it is. The forced unwinding of a
// thread that Python ends at its exit is thrown on, as it must go on.
void set_error_from_current_exception();

// `raise error`: sets it as the current error and throws.
[[noreturn]] void raise(py::handle error);
// `raise error from cause`.
[[noreturn]] void raise_from(py::handle error, py::handle cause);

namespace detail {

// An interrupt that a cleanup raised while an error passed through the end of
// its scope is kept for the innermost block alive (deferred_interrupt.hpp):
// one for each C++ body the interpreter calls (translate_errors) and one for
// each cleanup a scope guard runs. A block sets aside what the code around it
// keeps until it ends, so that a nested call or a later cleanup runs as in a
// `finally` block of its own, and raises what it keeps itself before it ends.
// The interrupt kept for the innermost block, or null; read by every call of
// a body, so in the static TLS block (deferred_interrupt.cpp).
extern __attribute__((tls_model("initial-exec"))) thread_local PyObject* kept_interrupt;
// Drops what a block still keeps at its end (deferred_interrupt.cpp).
void drop_kept_interrupt();

class InterruptBlock {
public:
    InterruptBlock() noexcept : outer_(kept_interrupt) { kept_interrupt = nullptr; }
    ~InterruptBlock() {
        if (kept_interrupt) drop_kept_interrupt();
        kept_interrupt = outer_;
    }
    InterruptBlock(const InterruptBlock&) = delete;
    InterruptBlock& operator=(const InterruptBlock&) = delete;
    // Whether a cleanup in the block kept one.
    bool keeps() const noexcept { return kept_interrupt != nullptr; }
    // Makes it the current Python error, the error set now (if any) at the
    // end of its context chain; nothing happens when none is kept.
    void raise_kept() const;

private:
    PyObject* outer_;
};

}  // namespace detail

// Runs `fn` and turns any C++ error into the current Python error, returning
// null (or -1 for `int`) on failure, as Python's C interface expects. C++
// exceptions map to Python errors as pybind11 maps them (std::bad_alloc to
// MemoryError, std::overflow_error to OverflowError, std::invalid_argument,
// std::domain_error, std::length_error and std::range_error to ValueError,
// std::out_of_range to IndexError, any other to RuntimeError). `fn` runs in a
// block of its own (detail::InterruptBlock): an interrupt that a cleanup in it
// kept is raised here, in place of the outcome. Every entry the interpreter
// calls into C++ through (the call path, a coroutine's step, a module's load,
// the home's slots) runs its C++ through this, so no C++ exception reaches
// the interpreter's frames.
template <typename F>
auto translate_errors(F&& fn) -> decltype(fn()) {
    using Result = decltype(fn());
    const detail::InterruptBlock block;
    try {
        Result result = fn();
        if (!block.keeps()) return result;
        if constexpr (std::is_pointer_v<Result>) Py_XDECREF(reinterpret_cast<PyObject*>(result));
    } catch (...) {
        set_error_from_current_exception();
    }
    block.raise_kept();
    if constexpr (std::is_same_v<Result, int>)
        return -1;
    else
        return nullptr;
}

}  // namespace tidyrig::core

// Python errors seen from C++: which ones are ordinary errors, how to act like
// an `except` block, how to raise with a cause, and how a C++ body hands its
// error back to Python.
#pragma once

#include <exception>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif
#include <string>
#include <type_traits>

#include <pybind11/pybind11.h>

#include "tidyrig/core/deferred_interrupt.hpp"

namespace tidyrig::core {
namespace py = pybind11;

// An ordinary error is an `Exception`; interrupts and exit requests are not,
// and neither is an error that an interrupt of a cleanup is waiting to
// replace (see deferred_interrupt.hpp).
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
// being handled to (see translate_errors).
void set_error_from_current_exception();

// `raise error`: sets it as the current error and throws.
[[noreturn]] void raise(py::handle error);
// `raise error from cause`.
[[noreturn]] void raise_from(py::handle error, py::handle cause);

// Runs `fn` and turns any C++ error into the current Python error, returning
// null (or -1 for `int`) on failure, as Python's C interface expects. C++
// exceptions map to Python errors as pybind11 maps them (std::bad_alloc to
// MemoryError, std::overflow_error to OverflowError, std::invalid_argument,
// std::domain_error, std::length_error and std::range_error to ValueError,
// std::out_of_range to IndexError, any other to RuntimeError). An interrupt
// that a cleanup kept on the way (deferred_interrupt.hpp) is raised here, in
// place of the outcome. Every entry the interpreter calls into C++ through
// (the call path, a coroutine's step, a module's load, the home's slots) runs
// its C++ through this, so no C++ exception reaches the interpreter's frames.
template <typename F>
auto translate_errors(F&& fn) -> decltype(fn()) {
    using Result = decltype(fn());
    try {
        Result result = fn();
        if (!interrupt_deferred()) return result;
        if constexpr (std::is_same_v<Result, PyObject*>) Py_XDECREF(result);
    } catch (py::error_already_set& e) {
        e.restore();
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        // A thread ended by Python at its exit unwinds through here: it
        // must go on, or the C++ runtime aborts the process.
        throw;
#endif
    } catch (...) {
        set_error_from_current_exception();
    }
    raise_deferred_interrupt();
    if constexpr (std::is_same_v<Result, int>)
        return -1;
    else
        return nullptr;
}

}  // namespace tidyrig::core

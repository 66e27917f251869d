// Depth guard of recursive C++ code over Python data: one level counts
// against the interpreter's recursion limit as CPython's own recursive C code
// counts it, and the thread's stack is checked against a floor, so deep or
// cyclic data end in RecursionError instead of overflowing the C stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include <pybind11/pybind11.h>

namespace tidyrig::core {
namespace py = pybind11;

namespace detail {

// The floor as the number the check compares a frame's address with:
// kFloorUnread (above every address) until this thread's floor is read, so
// the first check reads it; kNoFloor (below every address) where the
// thread's stack cannot be read, so the count alone ends a recursion.
inline constexpr std::uintptr_t kFloorUnread = UINTPTR_MAX;
inline constexpr std::uintptr_t kNoFloor = 0;

// This thread's floor, in the static TLS block: read without a call on each
// level (every call through a C++ body enters one).
extern __attribute__((tls_model("initial-exec"))) thread_local std::uintptr_t floor_of_thread;

// The level just entered, at `here`, lies below the floor, or the floor is
// unread: reads it and decides; false, with the level left and
// RecursionError set, when the level lies below the floor.
bool enter_near_floor(std::uintptr_t here, const char* where) noexcept;

}  // namespace detail

// Enters one level. False, with RecursionError set ("maximum recursion depth
// exceeded" and `where`, as `Py_EnterRecursiveCall(where)` words it), when the
// limit is reached or this thread's stack is near its end; each true is
// matched by one `leave_recursive_call()`. For code that reports errors by a
// null result; C++ bodies take a `RecursionGuard`.
inline bool enter_recursive_call(const char* where) noexcept {
    if (Py_EnterRecursiveCall(where)) return false;
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return here >= detail::floor_of_thread || detail::enter_near_floor(here, where);
}
inline void leave_recursive_call() noexcept { Py_LeaveRecursiveCall(); }

// Ends in RecursionError ("maximum recursion depth exceeded" and `where`,
// thrown) when `levels` levels of `level_bytes` each would take this thread's
// stack past its floor: for data handed on to recursive C code of Python's
// that only the recursion limit bounds (repr before 3.12), which a limit set
// high lets overflow the stack.
void reserve_stack(std::size_t levels, std::size_t level_bytes, const char* where);

// One level of a recursive walk, for the scope it lives in:
// `const core::RecursionGuard level(" while merging ...");` at the top of the
// recursive function. Throws the RecursionError as py::error_already_set.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (!enter_recursive_call(where)) throw py::error_already_set();
    }
    ~RecursionGuard() { leave_recursive_call(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace tidyrig::core

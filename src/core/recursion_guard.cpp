// Depth guard of recursive C++ code: the interpreter's count and a floor on
// the thread's stack. A recursion limit set high (or, from 3.12, the fixed
// limit of C recursion) lets frames of C++ code, larger than CPython's own,
// overflow the stack before the count ends the recursion: the floor ends it
// first, with the same error.
#include "tidyrig/core/recursion_guard.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>

namespace tidyrig::core {
namespace {

// The lowest address this thread's recursion may reach; kNoFloor when the
// thread's stack cannot be read (nothing is checked then but the count).
std::uintptr_t find_stack_floor() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return detail::kNoFloor;
    void* base = nullptr;
    std::size_t size = 0;
    const int read = pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    if (read != 0 || !base || size == 0) return detail::kNoFloor;
    // Room left below the floor for the work of the last level (the Python
    // code it calls, an error's text) and for unwinding.
    const std::size_t margin = std::min<std::size_t>(size / 4, 256 * 1024);
    return reinterpret_cast<std::uintptr_t>(base) + margin;
}

std::uintptr_t read_floor() {
    if (detail::floor_of_thread == detail::kFloorUnread) detail::floor_of_thread = find_stack_floor();
    return detail::floor_of_thread;
}

}  // namespace

namespace detail {

__attribute__((tls_model("initial-exec"))) thread_local std::uintptr_t floor_of_thread = kFloorUnread;

bool enter_near_floor(std::uintptr_t here, const char* where) noexcept {
    if (here >= read_floor()) return true;
    Py_LeaveRecursiveCall();
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return false;
}

}  // namespace detail

void reserve_stack(std::size_t levels, std::size_t level_bytes, const char* where) {
    const std::uintptr_t floor = read_floor();
    if (floor == detail::kNoFloor || level_bytes == 0) return;
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const std::uintptr_t room = here > floor ? here - floor : 0;
    if (levels <= room / level_bytes) return;
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    throw py::error_already_set();
}

}  // namespace tidyrig::core

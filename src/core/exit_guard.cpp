// Daemon threads inside C++ bodies at interpreter exit: parked, never
// unwound into destructors that would touch the dying interpreter.
#include "tidyrig/core/exit_guard.hpp"

#include <sys/syscall.h>
#include <unistd.h>

namespace tidyrig::core {

bool interpreter_lost() {
    // Public from 3.13 on; before, the same functions under their private
    // names. They are two of the core's few uses of Python's private names
    // (the core README lists them all); no thread-state field is read, as
    // their layout changes between Python versions.
#if PY_VERSION_HEX >= 0x030D0000
    if (!Py_IsFinalizing()) return false;
    PyThreadState* holder = PyThreadState_GetUnchecked();
#else
    if (!_Py_IsFinalizing()) return false;
    PyThreadState* holder = _PyThreadState_UncheckedGet();
#endif
    // The process's main thread runs the finalization, to its very end.
    if (syscall(SYS_gettid) == getpid()) return false;
    // Up to 3.11 `holder` is the thread holding the GIL, for every thread;
    // from 3.12 on it is this thread's own state, and none while the GIL is
    // away. Either way this thread may go on only while it holds the GIL.
    return !holder || holder != PyGILState_GetThisThreadState();
}

void park_thread() {
    for (;;) pause();
}

}  // namespace tidyrig::core

// The build renames these two calls to the two functions below in all of
// our C++ (the core README's "Build switches"); here, and only here, the
// names mean Python's own functions again, which the guards hand on to.
#undef _Py_Dealloc
#undef PyGILState_Check
extern "C" void _Py_Dealloc(PyObject* op);
extern "C" int PyGILState_Check(void);

extern "C" void tidyrig_core_dealloc(PyObject* op) {
    if (tidyrig::core::interpreter_lost()) tidyrig::core::park_thread();
    _Py_Dealloc(op);
}

extern "C" int tidyrig_core_gil_check() {
    if (tidyrig::core::interpreter_lost()) tidyrig::core::park_thread();
    return PyGILState_Check();
}

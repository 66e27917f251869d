// Threads that outlive the interpreter. When the interpreter is finalizing,
// Python ends a daemon thread that asks for the GIL by unwinding its stack
// (pthread_exit). C++ frames on that stack would then run their destructors
// and drop references without the GIL while the main thread tears the
// interpreter down. The core stops such a thread where it would first touch
// the interpreter, so it ends with the process as a thread in Python code does.
#pragma once

#include <Python.h>

namespace tidyrig::core {

// True in a thread that no longer holds the GIL of a finalizing interpreter:
// it must not touch any Python object again.
bool interpreter_lost();

// Blocks the calling thread for good (until the process ends).
[[noreturn]] void park_thread();

}  // namespace tidyrig::core

// Every deallocation from C++ code (Python's Py_DECREF calls _Py_Dealloc;
// the build renames that call to this function): Python's own, except in
// a lost thread, which is parked instead.
extern "C" void tidyrig_core_dealloc(PyObject* op);

// The GIL check of pybind11's reference-counting assertions (Debug builds;
// the build renames PyGILState_Check to this function): Python's own,
// except in a lost thread, which is parked before the assertion fails.
extern "C" int tidyrig_core_gil_check();

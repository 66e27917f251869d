// The error being handled (`sys.exc_info()[1]`), read and set through the
// calls of Python 3.11 on every version the core supports. The core's own.
#pragma once

#include <Python.h>

namespace tidyrig::core {

#if PY_VERSION_HEX < 0x030B0000
// Before 3.11 the handled error is a (type, value, traceback) triple.
inline PyObject* PyErr_GetHandledException() {
    PyObject *type, *value, *tb;
    PyErr_GetExcInfo(&type, &value, &tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
}

inline void PyErr_SetHandledException(PyObject* value) {
    if (!value || value == Py_None) {
        PyErr_SetExcInfo(nullptr, nullptr, nullptr);
        return;
    }
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);
    Py_INCREF(value);
    PyErr_SetExcInfo(type, value, PyException_GetTraceback(value));
}
#endif

}  // namespace tidyrig::core

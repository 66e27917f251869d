// The Python type of the coroutines that C++-bodied coroutine functions return,
// one for the process. A task steps it, `await` waits for it, a cancellation
// thrown in before it starts ends it. Its one step is the making module's
// (see RunStep), which this type runs on the first resumption.
#include <cstdio>

#include "home.hpp"
#include "tidyrig/core/errors.hpp"

namespace tidyrig::core {
namespace {

struct CoroutineObject {
    PyObject_HEAD void* step;  // null once the coroutine has run or was closed
    RunStep run;
    DropStep drop;
    PyObject* qualname;
    bool running;
};

CoroutineObject* as_coroutine(PyObject* self) { return reinterpret_cast<CoroutineObject*>(self); }

void finish(CoroutineObject* c) {
    // Cleared first: dropping the step may run Python code that reaches the
    // coroutine again.
    void* step = c->step;
    c->step = nullptr;
    if (step) c->drop(step);
}

// One resumption: runs the step, whose result ends the coroutine as the
// value of StopIteration.
PyObject* resume(PyObject* self) {
    CoroutineObject* c = as_coroutine(self);
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (!c->step) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return nullptr;
    }
    c->running = true;
    PyObject* result = c->run(c->step);
    c->running = false;
    finish(c);
    if (!result) return nullptr;
    if (result == Py_None) {
        Py_DECREF(result);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, result);
    Py_DECREF(result);
    if (!stop) return nullptr;
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
    return nullptr;
}

PyObject* send(PyObject* self, PyObject* value) {
    if (value != Py_None && as_coroutine(self)->step) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return nullptr;
    }
    return resume(self);
}

// throw(error) or throw(type[, value[, traceback]]): the coroutine ends with
// that error (a cancellation delivered before it started, for one).
PyObject* throw_(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    finish(as_coroutine(self));
    PyObject* kind = args[0];
    PyObject* value = nargs > 1 ? args[1] : Py_None;
    if (PyExceptionInstance_Check(kind)) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(kind)), kind);
        return nullptr;
    }
    if (PyExceptionClass_Check(kind)) {
        PyErr_SetObject(kind, value);
        return nullptr;
    }
    PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
    return nullptr;
}

PyObject* close(PyObject* self, PyObject*) {
    finish(as_coroutine(self));
    Py_RETURN_NONE;
}

PyObject* await_self(PyObject* self) {
    Py_INCREF(self);
    return self;
}

PyObject* repr(PyObject* self) {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<void*>(self));
    return PyUnicode_FromFormat("<coroutine object %U at %s>", as_coroutine(self)->qualname, address);
}

PyObject* get_qualname(PyObject* self, void*) {
    Py_INCREF(as_coroutine(self)->qualname);
    return as_coroutine(self)->qualname;
}

PyObject* get_name(PyObject* self, void*) {
    PyObject* dot = PyUnicode_FromString(".");
    if (!dot) return nullptr;
    PyObject* parts = PyUnicode_RSplit(as_coroutine(self)->qualname, dot, 1);
    Py_DECREF(dot);
    if (!parts) return nullptr;
    PyObject* last = PyList_GET_ITEM(parts, PyList_GET_SIZE(parts) - 1);
    Py_INCREF(last);
    Py_DECREF(parts);
    return last;
}

void dealloc(PyObject* self) {
    finish(as_coroutine(self));
    Py_XDECREF(as_coroutine(self)->qualname);
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef methods[] = {
    {"send", send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(throw_)), METH_FASTCALL, nullptr},
    {"close", close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject* coroutine_type() {
    // By name: Python adds slots (am_send from 3.10 on).
    static PyAsyncMethods async_methods = [] {
        PyAsyncMethods m{};
        m.am_await = await_self;
        return m;
    }();
    static PyTypeObject type = [] {
        PyTypeObject t{};
        Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
        t.tp_name = "vantu.tidyrig._core.compiled_coroutine";
        t.tp_basicsize = sizeof(CoroutineObject);
        t.tp_dealloc = dealloc;
        t.tp_repr = repr;
        t.tp_as_async = &async_methods;
        t.tp_flags = Py_TPFLAGS_DEFAULT;
        t.tp_iter = PyObject_SelfIter;
        t.tp_iternext = resume;
        t.tp_methods = methods;
        t.tp_getset = getset;
        return t;
    }();
    static const bool ready = PyType_Ready(&type) == 0;
    if (!ready) throw py::error_already_set();
    return &type;
}

PyObject* new_coroutine(const char* qualname, void* step, RunStep run, DropStep drop) {
    PyTypeObject* type = translate_errors([] { return coroutine_type(); });
    auto* c = type ? PyObject_New(CoroutineObject, type) : nullptr;
    if (!c) {
        drop(step);
        return nullptr;
    }
    c->step = step;
    c->run = run;
    c->drop = drop;
    c->running = false;
    c->qualname = PyUnicode_FromString(qualname);
    PyObject* out = reinterpret_cast<PyObject*>(c);
    if (!c->qualname) {
        Py_DECREF(out);
        return nullptr;
    }
    return out;
}

}  // namespace tidyrig::core

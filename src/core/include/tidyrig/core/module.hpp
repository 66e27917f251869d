// Module initialisation. The module is created and placed in `sys.modules`
// before its load runs (multi-phase initialisation), so an import cycle
// between two modules resolves as it does for Python modules. An error of the
// load reaches the importer unchanged.
#pragma once

#include <pybind11/pybind11.h>

namespace tidyrig::core {

using LoadFunction = void (*)(pybind11::module_);
int exec_module(PyObject* module, LoadFunction load);

}  // namespace tidyrig::core

// Names, types and the core's home are process-wide, not per interpreter:
// where Python asks (3.12 on), every module says it cannot be loaded in a
// sub-interpreter, which then refuses the import.
#ifdef Py_mod_multiple_interpreters
#define TIDYRIG_MODULE_INTERPRETERS_SLOT {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define TIDYRIG_MODULE_INTERPRETERS_SLOT
#endif

// TIDYRIG_MODULE(name, load): defines the entry point of extension `name`,
// whose load steps are the function `load(py::module_)`.
#define TIDYRIG_MODULE(name, load)                                                                                  \
    static int tidyrig_exec_##name(PyObject* m) { return ::tidyrig::core::exec_module(m, (load)); }                 \
    static PyModuleDef_Slot tidyrig_slots_##name[] = {{Py_mod_exec, reinterpret_cast<void*>(&tidyrig_exec_##name)}, \
                                                      TIDYRIG_MODULE_INTERPRETERS_SLOT{0, nullptr}};                \
    static PyModuleDef tidyrig_def_##name = {PyModuleDef_HEAD_INIT, #name,   nullptr, 0,      nullptr,              \
                                             tidyrig_slots_##name,  nullptr, nullptr, nullptr};                     \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() { return PyModuleDef_Init(&tidyrig_def_##name); }

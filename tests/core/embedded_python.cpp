// Starts the core tests' embedded interpreter as the configured Python.
#include "embedded_python.hpp"

#include <pybind11/embed.h>

#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace tidyrig::tests {

void start_python() {
    if (Py_IsInitialized()) return;
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.parse_argv = 0;
    // Named as the configured Python, the interpreter computes that Python's
    // path: a venv's site-packages through its pyvenv.cfg, PYTHONPATH first.
    const PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, kConfiguredPython);
    if (PyStatus_Exception(status)) {
        PyConfig_Clear(&config);
        throw std::runtime_error(std::string("cannot take the interpreter's name ") + kConfiguredPython);
    }
    // No program folder ahead of that path: it stays the configured Python's.
    py::initialize_interpreter(&config, 0, nullptr, false);
}

}  // namespace tidyrig::tests

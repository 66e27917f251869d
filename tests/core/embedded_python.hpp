// The embedded interpreter of the core's C++ tests, started as the configured
// Python starts in the same environment, so that these tests import the
// package from where that Python, and the Python suite run beside them,
// finds it (a venv's site-packages, or PYTHONPATH ahead of it).
#pragma once

namespace tidyrig::tests {

// The configured Python's path (the one the build was made for).
inline constexpr const char* kConfiguredPython = TIDYRIG_TEST_PYTHON;

// Starts the interpreter once for the process; later calls do nothing.
// std::runtime_error when it cannot start.
void start_python();

}  // namespace tidyrig::tests

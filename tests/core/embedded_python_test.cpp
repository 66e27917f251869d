// The core's C++ tests import the package from where the configured Python
// finds it in the same environment: the build they test, not another copy.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>

#include "embedded_python.hpp"

namespace py = pybind11;

namespace {

const char* const kWhere = R"py(
import importlib.util, subprocess, sys

FIND = "import importlib.util; print(importlib.util.find_spec('vantu.tidyrig._core').origin)"

def where_the_configured_python_finds_it(python):
    proc = subprocess.run([python, "-c", FIND], capture_output=True, text=True, timeout=60)
    if proc.returncode != 0:
        raise RuntimeError(python + " cannot find the package: " + proc.stderr)
    return proc.stdout.strip()

def where_this_interpreter_imports_it():
    return importlib.import_module("vantu.tidyrig._core").__file__
)py";

TEST(EmbeddedPython, ImportsThePackageFromWhereTheConfiguredPythonFindsIt) {
    tidyrig::tests::start_python();
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins");
    py::exec(kWhere, ns);
    const auto configured = ns["where_the_configured_python_finds_it"](tidyrig::tests::kConfiguredPython);
    const auto embedded = ns["where_this_interpreter_imports_it"]();
    EXPECT_EQ(embedded.cast<std::string>(), configured.cast<std::string>());
}

}  // namespace

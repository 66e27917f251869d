// Names stamped with a run's time, as the run-info directory and the archive
// are named, each taken exclusively by one run.
#pragma once

#include <functional>

#include "names.hpp"

namespace tidyrig::tidyrig_main {
namespace py = pybind11;

// `folder`/<`time` in DEFAULT_DIR_FORMAT><`suffix`>.
py::object stamped_name(const core::Scope& g, py::handle folder, py::handle time, const char* suffix);

// Takes the first free one of the names `folder`/<`time` in
// DEFAULT_DIR_FORMAT><`suffix`>, trying the names of the microseconds after
// `time` in turn: runs started together can name the same file or directory,
// and each must have its own. `take(path)` makes what the name names and
// raises FileExistsError when the name is taken. Returns the path taken;
// when no name is free, raises FileExistsError naming `what`.
py::object take_stamped_name(const core::Scope& g, py::handle folder, py::handle time, const char* suffix,
                             const char* what, const std::function<void(py::handle)>& take);

}  // namespace tidyrig::tidyrig_main

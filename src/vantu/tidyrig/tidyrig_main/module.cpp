// The tool's entry module. Loading it loads the bring-up proxy module first,
// which fixes the load order of the bring-up modules in the main process.
#include "tidyrig/core.hpp"

namespace tidyrig::tidyrig_main {
namespace py = pybind11;

void load(py::module_ m) {
    const core::Scope g(m);
    core::import("vantu.tidyrig.topology_broker");
    g.set("__tidyrig_infra__", py::bool_(true));
}

}  // namespace tidyrig::tidyrig_main

TIDYRIG_MODULE(tidyrig_main, tidyrig::tidyrig_main::load)

// Module load: binds the standard-library modules the option rows use, then the one
// operation that registers them.
#include "shared/makers.hpp"

namespace tidyrig::launch_options {
namespace {

// "vantu.tidyrig.launch_options" -> "vantu.tidyrig": the utilities are taken
// relative to our own package.
std::string package_of(const std::string& module) { return module.substr(0, module.rfind('.')); }

void load(py::module_ m) {
    const Scope g(m);
    g.set("ast", core::import("ast"));
    g.set("argparse", core::import("argparse"));
    core::bind_from(g, "vantu.utils.strings", {"force_lower_str"});
    core::bind_from(g, package_of(g.name()) + ".utils", {"help_suppress_tidyrig"});
    g.set("__tidyrig_infra__", py::bool_(true));
    g.set("__all__", py::list(py::make_tuple("populate_base_bringup_parser")));
    g.set("populate_base_bringup_parser", make_populate_base_bringup_parser(g));
}

}  // namespace
}  // namespace tidyrig::launch_options

TIDYRIG_MODULE(launch_options, tidyrig::launch_options::load)

// Module load: binds the standard-library modules the option rows use, then the one
// operation that registers them.
#include "shared/makers.hpp"

namespace tidyrig::broker_options {
namespace {

void load(py::module_ m) {
    const Scope g(m);
    g.set("argparse", core::import("argparse"));
    core::bind_from(g, "vantu.utils.strings", {"force_lower_str"});
    g.set("__tidyrig_infra__", py::bool_(true));
    g.set("__all__", py::list(py::make_tuple("populate_topology_broker_parser")));
    g.set("populate_topology_broker_parser", make_populate_topology_broker_parser(g));
}

}  // namespace
}  // namespace tidyrig::broker_options

TIDYRIG_MODULE(broker_options, tidyrig::broker_options::load)

// Module load: binds the framework's utilities, markup processor and markup
// error, then builds the processor class.
#include "shared/makers.hpp"

namespace tidyrig::markup {
namespace {

void load(py::module_ m) {
    const Scope g(m);
    g.set("__doc__", py::str(" Markup processing for clean YAML files. "));
    core::bind_from(g, "vantu.utils", {"utils"});
    core::bind_from(g, "vantu.topology.loader.markup", {"TestbedMarkupProcessor"});
    core::bind_from(g, "vantu.utils.yaml.exceptions", {"MarkupError"});

    // The texts references took from the testbed's secret settings, for
    // the run's display of the clean setup to mask (kept for the process:
    // forked workers inherit them).
    g.set("resolved_secrets", py::set());
    g.set("TidyrigMarkupProcessor", make_processor(g));
}

}  // namespace
}  // namespace tidyrig::markup

TIDYRIG_MODULE(markup, tidyrig::markup::load)

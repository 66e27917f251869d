// The ways into bases: bases and topology_broker load each other, and only
// the broker can start the pair (docs/architecture.md, "Load order").
#pragma once

#include "tidyrig/core.hpp"

namespace tidyrig::bases_entry {
namespace py = pybind11;

inline const char* const kBroker = "vantu.tidyrig.topology_broker";
inline const char* const kBases = "vantu.tidyrig.bases";

// `from vantu.tidyrig.bases import a, b, ...` for a module of the package:
// the broker is loaded first, and loads bases.
inline void bind_from_bases(const core::Scope& g, std::initializer_list<const char*> names) {
    core::import(kBroker);
    core::bind_from(g, kBases, names);
}

// Called first in the load of bases. Asked for before the broker (a cleaner
// module imported on its own), the half-made module steps aside and returns
// true: the broker is loaded, which loads a fresh copy of bases in the pair's
// order, and the importer takes that copy from sys.modules. Nothing of the
// abandoned load has run by then.
inline bool loaded_through_broker(const py::module_& m) {
    py::dict modules = core::import("sys").attr("modules");
    if (modules.contains(kBroker)) return false;
    py::object name = m.attr("__name__");
    if (modules.contains(name)) modules.attr("pop")(name);
    core::import(kBroker);
    return true;
}

}  // namespace tidyrig::bases_entry

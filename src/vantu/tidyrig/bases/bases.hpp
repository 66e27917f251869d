// The orchestrator and cleaner bases: the pieces the module's load puts
// together.
//
// Names the load binds for the bodies (looked up through the Scope when used):
//   libraries (Python's standard library, and yaml): os, sys, copy, yaml,
//     time, signal, asyncio, logging, argparse, pprint, traceback, warnings,
//     MutableMapping
//   framework and package: async_, yaml_loader, recursive_update, get_time,
//     import_from_name, banner, managed_handlers, Device, AttrDict,
//     parse_cli_args, bringup_globals, ArgvQuotingParser,
//     allowed_virtual_device_types, install_signal_handlers, SignalError,
//     request_bringup_worker_server_shutdown, populate_base_bringup_parser,
//     TopologyTerminatedDueToSignal, BringupExceptionWithTraceback,
//     TidyrigFileLoader
//   own: logger, level_to_set and the module constants
#pragma once

#include "names.hpp"
#include "tidyrig/core.hpp"
#include "tidyrig/rules.hpp"

namespace tidyrig::bases {
namespace py = pybind11;
using core::none;
using core::Scope;

// `text.format(*args)`, Python's own formatting of the values.
template <typename... A>
py::str format_text(const char* text, const A&... args) {
    return py::str(core::call_method(py::str(text), kFormat, args...));
}

// `logger.<level>(message)` through the module's logger.
inline void log(const Scope& g, const core::Name& level, py::handle message) {
    core::call_method(g(kLogger), level, message);
}
inline void log(const Scope& g, const core::Name& level, const char* message) { log(g, level, py::str(message)); }

// The cleaner classes' metaclass and the cleaner base built through it.
py::object make_tidyrig_factory(const Scope& g);
py::object make_base_cleaner(const Scope& g, py::handle factory);

// The orchestrator bases. Each namespace maker gives the class-wide members
// with their defaults; the class is made from it.
py::dict bringup_base_namespace(const Scope& g);
py::dict bringup_worker_base_namespace(const Scope& g);
py::object make_bringup_base(const Scope& g, py::dict ns);
py::object make_bringup_worker_base(const Scope& g, py::handle bringup_base, py::dict ns);

// The testbed binding and merge members of the two orchestrator bases,
// added to their namespaces before the classes are made.
void add_testbed_members(const Scope& g, py::dict& base_ns, py::dict& worker_ns);

}  // namespace tidyrig::bases

// The bring-up broker: the pieces the module's load puts together.
//
// Names the load binds for the bodies (looked up through the Scope when used):
//   standard library: os, sys, time, io, socket, logging, warnings, pdb, pprint, selectors,
//     functools, multiprocessing, xmlrpc_client (the module xmlrpc.client),
//     SimpleXMLRPCServer, SimpleXMLRPCRequestHandler, resolve_dotted_attribute
//   framework and package: managed_handlers, banner, clean_loader,
//     BringUpBase, BringUpWorkerBase, parse_cli_args, tear_down_all_topologies,
//     warn_deferred_unrecognised_cli_args, translate, SignalError, ArgvQuotingParser, the exception classes,
//     populate_topology_broker_parser, populate_base_bringup_parser
//   own: logger, fork_context (the fork process context every child process
//     and shared value is made from), level_to_set, debug,
//     bringup_server_instance and the module constants
#pragma once

#include "names.hpp"
#include "tidyrig/core.hpp"

namespace tidyrig::topology_broker {
namespace py = pybind11;
using core::Scope;

// request_bringup_worker_server_shutdown: asks the worker server's serve loop
// to end after the request being handled.
py::object make_request_shutdown(const Scope& g);

// _dispatch, test_connection and serve_forever, bound into the module.
void add_serving_functions(const Scope& g);
// The socket server's stop flag, and the marks of a serve loop's start and
// end (server_stop.cpp).
bool stop_requested(py::handle server);
void request_stop(py::handle server);
void serving_started(py::handle server);
void serving_ended(py::handle server);
// _end_worker_at_exit, bound into the module.
void add_exit_hook(const Scope& g);

// The worker server process's end (worker_end.cpp). `wait_for_end`: waits
// up to `seconds` for the process itself to end (not for what inherited its
// descriptors) and tells whether it has; a Control-C meanwhile is raised.
// `raise_if_died`: a process that has ended with a status other than 0 (a
// signal, a crash) raises WorkerServerDied, "Bringup worker server (pid N)
// <how it ended> <when>: <outcome>."; one still running, or ended with 0
// (it tore its topology down and stopped serving), raises nothing.
bool wait_for_end(const Scope& g, py::handle process, double seconds);
void raise_if_died(const Scope& g, py::handle process, const char* when, const char* outcome);
py::object make_worker_server_died(const Scope& g);

// Values on the worker link (link_values.cpp). `encode_for_link`: the
// worker's answer for `member` in a form XML-RPC gives back as it was (a
// value it cannot carry becomes a tagged error naming the member and the
// key); `decode_from_link`: the answer rebuilt on the tool's side, the
// tagged error raised as LinkValueError; `xml_safe_fault_text`: a fault text
// with the characters XML cannot carry escaped, or none when it has none.
py::object encode_for_link(const Scope& g, py::handle member, py::handle value);
py::object decode_from_link(const Scope& g, py::handle value);
py::object xml_safe_fault_text(py::handle text);
py::object make_link_value_error(const Scope& g);

// The members of BringUp, by concern.
void add_construction_members(const Scope& g, const core::ClassCell& cls, py::dict& ns);
void add_server_start_members(const Scope& g, py::dict& ns);
void add_server_entry_members(const Scope& g, py::dict& ns);

// The worker server's request handler class (made in the worker server
// process): the secret check and the deadline of a request's arrival.
py::object make_request_handler(const Scope& g);
void add_context_members(const Scope& g, const core::ClassCell& cls, py::dict& ns);
void add_help_members(const Scope& g, py::dict& ns);
void add_forwarded_members(const Scope& g, py::dict& ns);
py::object make_bringup(const Scope& g);

// The traceback of a caught error, or None when it has none (an error raised
// by C++ code called from C++ passes no Python frame).
inline py::handle trace_of(const py::error_already_set& e) {
    return e.trace() ? py::handle(e.trace()) : py::handle(Py_None);
}

// The debugger on a caught error's traceback (debug mode). An error without
// one has no frame to show: it then goes on to the caller as itself.
inline void post_mortem(const Scope& g, const py::error_already_set& e) {
    if (e.trace()) core::call_method(g(kPdb), kPostMortem, e.trace());
}

}  // namespace tidyrig::topology_broker

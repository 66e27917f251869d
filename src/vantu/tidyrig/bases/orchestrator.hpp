// The orchestrator bases' own members, one maker per concern; each adds its
// operations to the class namespace it is given.
#pragma once

#include "bases.hpp"

namespace tidyrig::bases {

// BringUpBase: context protocol, abstract operations, bring-up log level.
void add_bringup_base_members(const Scope& g, py::dict& ns);

// BringUpWorkerBase.
void add_construction_members(const Scope& g, py::dict& ns);  // __init__, set_interactive, _set_log_level
void add_help_members(const Scope& g, py::dict& ns);          // update_help, _update_help
void add_stored_error_members(const Scope& g, py::dict& ns);  // the stored-error protocol
void add_lifecycle_members(const Scope& g, py::dict& ns);     // launch and teardown on the event loop
void add_mini_clean_members(const Scope& g, py::dict& ns);    // _wait_for_devices_to_be_ready

// The loop this thread runs or has set as current, else a new one set as
// current: made on the process's first request, and on the first after a
// teardown discarded the loop policy.
py::object process_event_loop(const Scope& g);

// Launch and teardown failures are logged by the orchestrator itself only
// when it was entered as a context or runs under the job runner; driven over
// the RPC link it leaves the report to the error it raises.
bool reports_own_failures(py::handle self);

// `str(error)`, and the failure line "<prefix> : <text>" or "<prefix>." when
// the text is empty.
py::str failure_line(const char* prefix, py::handle error);

}  // namespace tidyrig::bases

// The stop flag and stopped event of Python's socket server: the only place
// that reads or writes these members, which socketserver keeps private.
//
// The public shutdown() sets the flag, then waits for the server's loop to end,
// so a request the loop is handling (the teardown's shutdown request) would
// wait for itself; setting the flag alone is the only way to end the loop
// from inside it, socketserver's own loop included. The worker's loop marks
// its start and end on the event as socketserver's does, so that shutdown() from
// another thread still returns. tests/test_python_private_members.py names
// them when a Python release no longer has them.
#include "topology_broker.hpp"

namespace tidyrig::topology_broker {
namespace {

const Name kStopFlag{"_BaseServer__shutdown_request"};
const Name kStoppedEvent{"_BaseServer__is_shut_down"};
const Name kClear{"clear"};

}  // namespace

bool stop_requested(py::handle server) { return core::truthy(core::getattr(server, kStopFlag)); }

void request_stop(py::handle server) { core::setattr(server, kStopFlag, py::bool_(true)); }

void serving_started(py::handle server) { core::call_method(core::getattr(server, kStoppedEvent), kClear); }

void serving_ended(py::handle server) {
    core::setattr(server, kStopFlag, py::bool_(false));
    core::call_method(core::getattr(server, kStoppedEvent), kSet);
}

}  // namespace tidyrig::topology_broker

// The proxy's forwarded members: each acts only while the link is usable,
// logs one debug line, makes one request and turns any failure of it into
// the package's user-facing error.
#include "topology_broker.hpp"

namespace tidyrig::topology_broker {
namespace {

// Module globals looked up through g at call time: the wrapper class for a failed request, and its
// method that gives the user-facing error.
const Name kBringupExceptionWithTraceback{"BringupExceptionWithTraceback"};
const Name kGetUserException{"get_user_exception"};
const Name kSetInteractive{"set_interactive"};

// The worker's members asked for.
const Name kCliHelpDetails{"cli_help_details"};
const Name kCliUsageDetails{"cli_usage_details"};
const Name kLaunchTopology{"launch_topology"};
const Name kOutputCleanConfig{"output_clean_config"};
const Name kTearDownTopology{"tear_down_topology"};
const Name kTestbedConfig{"testbed_config"};
const Name kTopologyName{"topology_name"};

// The link counts as usable only when a worker proxy is set, the server process exists and that
// process reports it is alive. is_alive is never called on a missing process, because the None
// test comes first.
bool link_usable(py::handle self) {
    if (core::getattr(self, kBringupWorker).is_none()) return false;
    py::object process = core::getattr(self, kSvrProcess);
    return !process.is_none() && core::truthy(core::call_method(process, kIsAlive));
}

// Runs one request. An error that core::is_ordinary accepts is passed to
// BringupExceptionWithTraceback, and the object its get_user_exception() returns is raised in its
// place. Any other error goes on unchanged.
template <typename F>
py::object wrapped(const Scope& g, F&& request) {
    try {
        return request();
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        const core::Handling handling(e);
        py::object user =
            core::call_method(core::call(g(kBringupExceptionWithTraceback), e.value()), kGetUserException);
        core::raise(user);
    }
}

// One forwarded read: the proxy attribute it becomes, a pointer to the worker method's name, and
// the debug line logged before the request. read_remote tells the CLI reads apart by that pointer,
// so remote must point at the constants above.
struct Forward {
    const char* member;
    const Name* remote;
    const char* line;
};

// Properties without memo, and the three read through a one-entry memo.
const Forward kReads[] = {
    {"topology_config", &kTestbedConfig, "Retrieving testbed details from bringup worker..."},
    {"output_clean_config", &kOutputCleanConfig,
     "Retrieving output clean configuration details from bringup worker..."},
    {"cli_usage_details", &kCliUsageDetails, "Retrieving CLI usage details from bringup worker..."},
    {"topology_name", &kTopologyName, "Retrieving topology name from bringup worker..."},
    {"cli_help_details", &kCliHelpDetails, "Retrieving CLI help details from bringup worker..."},
};
// Each of these gets a functools cache of one entry keyed on self. Only the first read on a proxy
// reaches the worker; later reads return that result, None included.
const Forward kMemoReads[] = {
    {"help", &kHelp, "Retrieving help mode from bringup worker..."},
    {"logical_devices", &kLogicalDevices, "Retrieving list of logical devices from bringup worker..."},
};

// Returns None, without logging, when the link is not usable. Other reads are decoded outside
// wrapped, so a decode error reaches the caller as raised. The two CLI reads decode inside it, so
// their decode errors also become the user-facing error.
py::object read_remote(const Scope& g, py::handle self, const Forward& f) {
    if (!link_usable(self)) return py::none();
    core::call_method(g(kLogger), kDebug, py::str(f.line));
    if (f.remote == &kCliUsageDetails || f.remote == &kCliHelpDetails) {
        // The result is the proxy's own manager list followed by the worker's decoded entries. For
        // example, own [a] and worker [b, c] give [a, b, c].
        const Name& own = f.remote == &kCliUsageDetails ? kManagerCliUsageDetails : kManagerCliHelpDetails;
        return wrapped(g, [&] {
            // A new list: the proxy's own stays as it is.
            py::list joined = py::reinterpret_steal<py::list>(PySequence_List(core::getattr(self, own).ptr()));
            if (!joined) throw py::error_already_set();
            for (auto entry : decode_from_link(g, core::call_method(core::getattr(self, kBringupWorker), *f.remote)))
                joined.append(entry);
            return py::object(joined);
        });
    }
    return decode_from_link(
        g, wrapped(g, [&] { return core::call_method(core::getattr(self, kBringupWorker), *f.remote); }));
}

// g and the Forward are captured by value. remote still points at a namespace constant, which
// outlives the function.
py::object getter(const Scope& g, const Forward& f) {
    const std::string qual = std::string("BringUp.") + f.member;
    return core::function({g.name(), qual, "self"}, [g, f](py::handle self) { return read_remote(g, self, f); });
}

py::object memo(const Scope& g, py::object fn) { return g("functools").attr("lru_cache")(py::arg("maxsize") = 1)(fn); }

// As a method the operation returns None. With no usable link it neither logs nor sends a request.
// The requested flag is set before the request, so it stays set even if the request fails.
py::object operation(const Scope& g, const Name& name, const char* line, const char* doc) {
    const std::string qual = std::string("BringUp.") + name.text();
    return core::method({g.name(), qual, "self", doc}, [g, remote = &name, line](py::handle self) {
        if (!link_usable(self)) return;
        core::call_method(g(kLogger), kDebug, py::str(line));
        // A launch request may leave a topology to tear down; after the
        // teardown request the worker ends on its own once it has answered.
        if (remote == &kLaunchTopology) core::setattr(self, kLaunchRequested, py::bool_(true));
        if (remote == &kTearDownTopology) core::setattr(self, kTeardownRequested, py::bool_(true));
        wrapped(g, [&] { return core::call_method(core::getattr(self, kBringupWorker), *remote); });
    });
}

}  // namespace

void add_forwarded_members(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["launch_topology"] = operation(g, kLaunchTopology, "Commanding bringup worker to launch topology...",
                                      "Asks the orchestrator to launch the topology; returns once it has answered.");
    ns["tear_down_topology"] = operation(g, kTearDownTopology, "Commanding bringup worker to tear down topology...",
                                         "Asks the orchestrator to tear the topology down.");
    for (const Forward& f : kReads) ns[f.member] = core::property(getter(g, f));

    const Forward interactive{"interactive", &kInteractive, "Retrieving interactive mode from bringup worker..."};
    py::object set_interactive =
        core::function({mod, "BringUp.interactive", "self, value"}, [g](py::handle self, py::handle value) {
            // Setting interactive with no usable link only logs an error; nothing is raised.
            if (!link_usable(self)) {
                core::call_method(g(kLogger), kError, py::str("Cannot set interactive attribute of bringup worker."));
                return;
            }
            core::call_method(g(kLogger), kDebug, py::str("Setting interactive mode on bringup worker..."));
            wrapped(g, [&] { return core::call_method(core::getattr(self, kBringupWorker), kSetInteractive, value); });
        });
    // The getter is cached like the memo reads, while the setter goes straight to the worker.
    ns["interactive"] = core::property(memo(g, getter(g, interactive)), set_interactive);
    for (const Forward& f : kMemoReads) ns[f.member] = core::property(memo(g, getter(g, f)));
}

}  // namespace tidyrig::topology_broker

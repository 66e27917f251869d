// The proxy's forwarded members: each acts only while the link is usable,
// logs one debug line, makes one request and turns any failure of it into
// the package's user-facing error.
#include "topology_broker.hpp"

namespace tidyrig::topology_broker {
namespace {

bool link_usable(py::handle self) {
    if (self.attr("bringup_worker").is_none()) return false;
    py::object process = self.attr("_svr_process");
    return !process.is_none() && core::truthy(process.attr("is_alive")());
}

template <typename F>
py::object wrapped(const Scope& g, F&& request) {
    try {
        return request();
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        const core::Handling handling(e);
        py::object user = g("BringupExceptionWithTraceback")(e.value()).attr("get_user_exception")();
        core::raise(user);
    }
}

struct Forward {
    const char* member;
    const char* remote;
    const char* line;
};

// Properties without memo, and the three read through a one-entry memo.
const Forward kReads[] = {
    {"topology_config", "testbed_config", "Retrieving testbed details from bringup worker..."},
    {"output_clean_config", "output_clean_config",
     "Retrieving output clean configuration details from bringup worker..."},
    {"cli_usage_details", "cli_usage_details", "Retrieving CLI usage details from bringup worker..."},
    {"topology_name", "topology_name", "Retrieving topology name from bringup worker..."},
    {"cli_help_details", "cli_help_details", "Retrieving CLI help details from bringup worker..."},
};
const Forward kMemoReads[] = {
    {"help", "help", "Retrieving help mode from bringup worker..."},
    {"logical_devices", "logical_devices", "Retrieving list of logical devices from bringup worker..."},
};

py::object read_remote(const Scope& g, py::handle self, const Forward& f) {
    if (!link_usable(self)) return py::none();
    g("logger").attr("debug")(f.line);
    const std::string remote = f.remote;
    if (remote == "cli_usage_details" || remote == "cli_help_details") {
        const char* own = remote == "cli_usage_details" ? "manager_cli_usage_details" : "manager_cli_help_details";
        return wrapped(g, [&] {
            // A new list: the proxy's own stays as it is.
            py::list joined = py::reinterpret_steal<py::list>(PySequence_List(py::object(self.attr(own)).ptr()));
            if (!joined) throw py::error_already_set();
            for (auto entry : self.attr("bringup_worker").attr(f.remote)()) joined.append(entry);
            return py::object(joined);
        });
    }
    return wrapped(g, [&] { return self.attr("bringup_worker").attr(f.remote)(); });
}

py::object getter(const Scope& g, const Forward& f) {
    const std::string qual = std::string("BringUp.") + f.member;
    return core::function({g.name(), qual, "self"}, [g, f](py::handle self) { return read_remote(g, self, f); });
}

py::object memo(const Scope& g, py::object fn) { return g("functools").attr("lru_cache")(py::arg("maxsize") = 1)(fn); }

py::object operation(const Scope& g, const char* name, const char* line, const char* doc) {
    const std::string qual = std::string("BringUp.") + name;
    return core::method({g.name(), qual, "self", doc}, [g, name, line](py::handle self) {
        if (!link_usable(self)) return;
        g("logger").attr("debug")(line);
        wrapped(g, [&] { return self.attr("bringup_worker").attr(name)(); });
    });
}

}  // namespace

void add_forwarded_members(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["launch_topology"] = operation(g, "launch_topology", "Commanding bringup worker to launch topology...",
                                      "Asks the orchestrator to launch the topology; returns once it has answered.");
    ns["tear_down_topology"] = operation(g, "tear_down_topology", "Commanding bringup worker to tear down topology...",
                                         "Asks the orchestrator to tear the topology down.");
    for (const Forward& f : kReads) ns[f.member] = core::property(getter(g, f));

    const Forward interactive{"interactive", "interactive", "Retrieving interactive mode from bringup worker..."};
    py::object set_interactive =
        core::function({mod, "BringUp.interactive", "self, value"}, [g](py::handle self, py::handle value) {
            if (!link_usable(self)) {
                g("logger").attr("error")("Cannot set interactive attribute of bringup worker.");
                return;
            }
            g("logger").attr("debug")("Setting interactive mode on bringup worker...");
            wrapped(g, [&] { return self.attr("bringup_worker").attr("set_interactive")(value); });
        });
    ns["interactive"] = core::property(memo(g, getter(g, interactive)), set_interactive);
    for (const Forward& f : kMemoReads) ns[f.member] = core::property(memo(g, getter(g, f)));
}

}  // namespace tidyrig::topology_broker

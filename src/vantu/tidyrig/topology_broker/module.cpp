// Module load, in its fixed order (docs/architecture.md, "Load order").
#include "topology_broker.hpp"

namespace tidyrig::topology_broker {
namespace {

const char* const kDoc =
    "Brings up and tears down dynamic topologies in their own child processes,\n"
    "so that a teardown always takes place.\n"
    "\n"
    "The bring-up proxy forks a worker server process that runs the\n"
    "orchestrator behind a local XML-RPC server and relays every request to it.\n";

void bind_libraries(const Scope& g) {
    core::import_modules(g, {"os",     "sys",       "time",      "logging",         "warnings",     "pdb",
                             "pprint", "selectors", "functools", "multiprocessing", "argparse",     "atexit",
                             "signal", "builtins",  "hmac",      "secrets",         "socketserver", "types",
                             "io",     "socket",    "select"});
    g.set("xmlrpc_client", core::import("xmlrpc.client"));
    core::bind_from(g, "xmlrpc.server", {"SimpleXMLRPCServer", "SimpleXMLRPCRequestHandler"});
}

void bind_collaborators(const Scope& g) {
    core::bind_from(g, "vantu.log", {"managed_handlers"});
    core::bind_from(g, "xmlrpc.server", {"resolve_dotted_attribute"});
    core::bind_from(g, "vantu.log.utils", {"banner"});
    g.set("clean_loader", core::import_from("vantu.tidyrig.loader", "TidyrigFileLoader"));
    core::bind_from(g, "vantu.tidyrig.bases", {"BringUpBase", "BringUpWorkerBase"});
    core::bind_from(g, "vantu.tidyrig.utils",
                    {"parse_cli_args", "tear_down_all_topologies", "warn_deferred_unrecognised_cli_args"});
    core::bind_from(g, "vantu.tidyrig.schema", {"translate"});
    core::bind_from(g, "vantu.tidyrig.signal_guard", {"SignalError"});
    core::bind_from(g, "vantu.tidyrig.utils", {"ArgvQuotingParser"});
    core::bind_from(
        g, "vantu.tidyrig.exceptions",
        {"ServerNotStarted", "NoConnectionError", "FailedToCreateBringupWorker", "NoOrchestratorSpecified"});
    core::bind_from(g, "vantu.tidyrig.broker_options", {"populate_topology_broker_parser"});
    core::bind_from(g, "vantu.tidyrig.launch_options", {"populate_base_bringup_parser"});
}

void load(py::module_ m) {
    const Scope g(m);
    g.set("__doc__", py::str(kDoc));
    core::mark_infrastructure(g);
    g.set("bringup_server_instance", py::list());

    bind_libraries(g);
    g.set("logger", g("logging").attr("getLogger")(g.name()));
    core::bind_from(g, "vantu.tidyrig.exceptions", {"BringupExceptionWithTraceback", "BringupWorkerException"});
    g.set("WorkerServerDied", make_worker_server_died(g));
    g.set("LinkValueError", make_link_value_error(g));

    g.set("TASK_LOG_NAME_PAT", py::str("BringUp_{}.log"));
    g.set("PRE_TEARDOWN_SETTLING_TIME_SEC", py::int_(5));

    g.set("request_bringup_worker_server_shutdown", make_request_shutdown(g));

    // Children and shared values are always made by fork, so they inherit
    // the class-wide state of the main process.
    g.set("fork_context", g("multiprocessing").attr("get_context")("fork"));

    bind_collaborators(g);

    g.set("__all__", py::list(py::make_tuple("BringUp", "request_bringup_worker_server_shutdown")));

    core::quiet_loggers(g, {"vantu.tidyrig.loader"});

    g.set("REQUEST_KERNEL_TO_ALLOCATE_PORT", py::int_(0));
    g.set("LOCALHOST", py::str("127.0.0.1"));
    g.set("BRINGUP_OBJ_INSTANTIATE_FAILED_PORT", py::int_(1));
    g.set("ALLOW_DOTTED_NAMES", py::bool_(false));
    g.set("MAX_XMLRPC_CONNECT_RETRY", py::int_(50));
    g.set("XMLRPC_CONNECT_RETRY_INTERVAL_SEC", py::float_(0.5));
    g.set("MAX_XMLRPC_SERVER_PORT_ALLOCATED_CHECK_ATTEMPTS", py::int_(30));
    g.set("XMLRPC_SERVER_PORT_ALLOCATED_CHECK_INTERVAL_SEC", py::int_(1));
    g.set("debug", py::bool_(false));
    // How long a worker server process being ended may take to tear down and
    // exit before it is killed: after SIGTERM, and all told after an
    // interrupt of the tool (Control-C, SIGTERM), whatever it was asked.
    g.set("WORKER_END_GRACE_SEC", py::int_(30));
    // How long a worker that answered the teardown request may take to end
    // on its own before it is terminated.
    g.set("WORKER_SELF_EXIT_WAIT_SEC", py::int_(5));
    // How long a connection to the worker server may take to deliver its
    // whole request before it is dropped (the work the request asks for and
    // the answer have no limit).
    g.set("REQUEST_DELIVERY_TIMEOUT_SEC", py::int_(5));
    // Connections the worker server's listening queue holds while it handles
    // a request.
    g.set("REQUEST_QUEUE_SIZE", py::int_(128));

    add_serving_functions(g);
    add_exit_hook(g);
    g.set("BringUp", make_bringup(g));
}

}  // namespace
}  // namespace tidyrig::topology_broker

TIDYRIG_MODULE(topology_broker, tidyrig::topology_broker::load)

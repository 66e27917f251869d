// The worker server process's entry, on the child's side: follow the main
// process, bind the XML-RPC server, build the orchestrator, publish the port
// and serve until asked to stop.
#include "topology_broker.hpp"

namespace tidyrig::topology_broker {
namespace {

const Name kBecomeChildSubreaper{"become_child_subreaper"};
const Name kBuiltins{"builtins"};
const Name kEndBringupLeftovers{"end_bringup_leftovers"};
const Name kExit{"_exit"};
const Name kFollowParent{"follow_parent"};
const Name kHandleRequestError{"_handle_request_error"};
const Name kMethodType{"MethodType"};
const Name kOpen{"open"};
const Name kProcessTree{"vantu.tidyrig.process_tree"};
const Name kRegisterInstance{"register_instance"};
const Name kRegisterIntrospectionFunctions{"register_introspection_functions"};
const Name kRequestQueueSize{"request_queue_size"};
const Name kRequestQueueSizeSetting{"REQUEST_QUEUE_SIZE"};
const Name kServeForever{"serve_forever"};
const Name kServerActivate{"server_activate"};
const Name kServerAddress{"server_address"};
const Name kServerBind{"server_bind"};
const Name kServerClose{"server_close"};
const Name kSetpgid{"setpgid"};
const Name kStdin{"stdin"};
const Name kTypes{"types"};
const Name kWarnDeferredUnrecognisedCliArgs{"warn_deferred_unrecognised_cli_args"};
const core::Keywords kServerKeywords{"requestHandler", "allow_none", "logRequests", "bind_and_activate"};

// The worker must not outlive the tool: when the main process dies without
// leaving the proxy, the kernel sends the child SIGTERM, which tears its
// topology down like any other guarded signal.
void follow_parent(const Scope& g, py::handle self) {
    // The main process's own SIGTERM handling is not the worker's.
    core::call_method(g(kSignal), kSignal, core::getattr(g(kSignal), kSigterm), core::getattr(g(kSignal), kSigDfl));
    // Control-C at the terminal reaches the main process only: it decides
    // when the worker tears down, and the worker's own children (the
    // plug-in's commands) are not cut off half-way. In debug mode the worker
    // stays in the terminal's group, where the debugger can read from it.
    if (!core::truthy(core::getattr(self, kDebug))) core::call_method(g(kOs), kSetpgid, py::int_(0), py::int_(0));
    // The clean workers ask the same of the system, through the same call;
    // false: the main process died before the request was made.
    py::object process_tree = core::import(kProcessTree);
    if (!core::truthy(core::call_method(process_tree, kFollowParent, core::getattr(self, kMainPid))))
        core::call_method(g(kOs), kExit, py::int_(1));
    // What the plug-in starts and leaves, in a session of its own too, comes
    // back here rather than to init, so that the worker can end it.
    core::call_method(process_tree, kBecomeChildSubreaper);
}

// The serving is over (the teardown ran): what the plug-in left running
// would outlive the run and hold the tool's output open. Ended and named.
void end_leftovers(const Scope& g) { core::call_method(core::import(kProcessTree), kEndBringupLeftovers, g(kLogger)); }

py::object build_orchestrator(const Scope& g, py::handle self) {
    py::object base = g(kBringUpBase);
    py::object cls = core::getattr(self, kBringUpClass);
    py::dict kwargs;
    core::set_item(kwargs, kCleanConfig, core::getattr(base, kCleanConfig));
    core::set_item(kwargs, kBringupCleanConfig, core::getattr(base, kBringupCleanConfig));
    core::set_item(kwargs, kBringupLogLevel, py::str(core::getattr(self, kBringupLogLevel)));
    core::unpack_keywords(kwargs, core::getattr(self, kBringupKwargs), cls);
    py::tuple args(core::getattr(self, kBringupArgs));
    return core::checked(PyObject_Call(cls.ptr(), args.ptr(), kwargs.ptr()));
}

// The server on the loopback address and a kernel-chosen port, bound and
// listening; its queue takes every connection that arrives while one
// request is handled (the serve loop then accepts them all at once).
py::object make_server(const Scope& g, py::handle self, py::handle handler) {
    py::object server = core::call(g(kSimpleXMLRPCServer), kServerKeywords,
                                   py::make_tuple(core::getattr(self, kHostname), g(kRequestKernelToAllocatePort)),
                                   handler, py::bool_(true), py::int_(0), py::bool_(false));
    core::setattr(server, kRequestQueueSize, g(kRequestQueueSizeSetting));
    auto closing = core::on_scope_exit([&] { core::call_method(server, kServerClose); });
    closing.run([&] {
        core::call_method(server, kServerBind);
        core::call_method(server, kServerActivate);
    });
    closing.dismiss();
    return server;
}

py::object run_server(const Scope& g, py::handle self) {
    follow_parent(g, self);
    py::object handler = make_request_handler(g);
    g.set(kDebug, core::getattr(self, kDebug));
    if (core::truthy(core::getattr(self, kDebug)))
        core::setattr(g(kSys), kStdin, core::call_method(g(kBuiltins), kOpen, py::str("/dev/stdin")));
    core::call_method(g(kLogger), kDebug, py::str("Starting bringup worker XML-RPC server-------------------"));
    py::object server = make_server(g, self, handler);
    core::setattr(server, kServerLinkSecret, core::getattr(self, kLinkSecret));
    core::setattr(server, kHandleError, core::call_method(g(kTypes), kMethodType, g(kHandleRequestError), server));
    py::object loop = core::call_method(g(kTypes), kMethodType, g(kServeForever), server);
    core::check(PyObject_SetAttr(server.ptr(), core::getattr(loop, kDunderName).ptr(), loop.ptr()));
    core::call_method(g(kBringupServerInstance), kAppend, server);
    core::call_method(server, kRegisterIntrospectionFunctions);
    py::object orchestrator;
    try {
        orchestrator = build_orchestrator(g, self);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        {
            const core::Handling handling(e);
            if (core::truthy(core::getattr(self, kDebug))) post_mortem(g, e);
            core::setattr(self, kServerport, g(kBringupObjInstantiateFailedPort));
        }
        throw;
    }
    // The orchestrator (and a plug-in's own parser) has read the command
    // line: what no option set of the run took can be named now, before the
    // launch.
    core::call(g(kWarnDeferredUnrecognisedCliArgs));
    core::call_method(server, kRegisterInstance, orchestrator);
    py::object port = core::getattr(server, kServerAddress)[py::int_(1)];
    core::setattr(self, kServerport, port);
    core::call_method(g(kLogger), kDebug,
                      core::format("Bringup worker server (port %S) ready to receive requests------------",
                                   core::getattr(self, kServerport).ptr()));
    auto ending = core::on_scope_exit([&] { end_leftovers(g); });
    ending.run([&] { core::call_method(server, kServeForever); });
    return core::none();
}

}  // namespace

void add_server_entry_members(const Scope& g, py::dict& ns) {
    ns["_run_server"] =
        core::method({g.name(), "BringUp._run_server", "self",
                      "Entry of the worker server process: builds and serves the orchestrator until asked to stop."},
                     [g](py::handle self) { return run_server(g, self); });
}

}  // namespace tidyrig::topology_broker

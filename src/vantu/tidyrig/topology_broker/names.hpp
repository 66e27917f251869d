// Fixed names the broker's bodies share: module globals, attributes and
// methods used by more than one file. Names used by one file only stay there.
#pragma once

#include "tidyrig/core.hpp"

namespace tidyrig::topology_broker {

using core::Name;

// Globals of the module (standard library, collaborators, own values).
inline const Name kAtexit{"atexit"};
inline const Name kBringUpBase{"BringUpBase"};
inline const Name kBringupObjInstantiateFailedPort{"BRINGUP_OBJ_INSTANTIATE_FAILED_PORT"};
inline const Name kBringupServerInstance{"bringup_server_instance"};
inline const Name kForkContext{"fork_context"};
inline const Name kLogger{"logger"};
inline const Name kLogging{"logging"};
inline const Name kOs{"os"};
inline const Name kPdb{"pdb"};
inline const Name kPprint{"pprint"};
inline const Name kRequestKernelToAllocatePort{"REQUEST_KERNEL_TO_ALLOCATE_PORT"};
inline const Name kRequestDeliveryTimeout{"REQUEST_DELIVERY_TIMEOUT_SEC"};
inline const Name kSignal{"signal"};
inline const Name kSignalError{"SignalError"};
inline const Name kSimpleXMLRPCServer{"SimpleXMLRPCServer"};
inline const Name kSocket{"socket"};
inline const Name kSys{"sys"};
inline const Name kTime{"time"};
inline const Name kXmlrpcClient{"xmlrpc_client"};
inline const Name kSet{"set"};
inline const Name kWarnings{"warnings"};
inline const Name kEndWorkerAtExit{"_end_worker_at_exit"};

// Members of the proxy and of the objects it holds.
inline const Name kBringUpClass{"bring_up_class"};
inline const Name kBringupArgs{"bringup_args"};
inline const Name kBringupCleanConfig{"bringup_clean_config"};
inline const Name kBringupKwargs{"bringup_kwargs"};
inline const Name kBringupLogLevel{"bringup_log_level"};
inline const Name kBringupWorker{"bringup_worker"};
inline const Name kCleanConfig{"clean_config"};
inline const Name kCliParser{"cli_parser"};
inline const Name kHelp{"help"};
inline const Name kHostname{"_hostname"};
inline const Name kInteractive{"interactive"};
inline const Name kIsServerStarted{"_isserverstarted"};
inline const Name kLogicalDevices{"logical_devices"};
inline const Name kLinkSecret{"_link_secret"};
inline const Name kMainPid{"_main_pid"};
inline const Name kLaunchRequested{"_launch_requested"};
inline const Name kTeardownRequested{"_teardown_requested"};
inline const Name kManagerCliHelpDetails{"manager_cli_help_details"};
inline const Name kManagerCliUsageDetails{"manager_cli_usage_details"};
inline const Name kServerpid{"_serverpid"};
inline const Name kServerport{"_serverport"};
inline const Name kTestConnection{"test_connection"};
inline const Name kSvrProcess{"_svr_process"};
inline const Name kUpdateHelp{"update_help"};

// The worker server's member that holds the link's secret.
inline const Name kServerLinkSecret{"link_secret"};

// When the request being handled must have arrived whole (a time.monotonic()
// value): set by the serve loop, read by the request handler.
inline const Name kRequestDeadline{"_request_deadline"};
inline const Name kMonotonic{"monotonic"};

// Methods and members of Python objects.
inline const Name kAppend{"append"};
inline const Name kClose{"close"};
inline const Name kDebug{"debug"};  // the logger's method, the module flag and the proxy's member
inline const Name kDunderName{"__name__"};
inline const Name kError{"error"};
inline const Name kException{"exception"};
inline const Name kExitcode{"exitcode"};
inline const Name kFormat{"format"};
inline const Name kGet{"get"};
inline const Name kGetpid{"getpid"};
inline const Name kHandleError{"handle_error"};
inline const Name kIsAlive{"is_alive"};
inline const Name kKill{"kill"};
inline const Name kKeys{"keys"};
inline const Name kPformat{"pformat"};
inline const Name kPid{"pid"};
inline const Name kPop{"pop"};
inline const Name kPostMortem{"post_mortem"};
inline const Name kRegister{"register"};
inline const Name kSetLevel{"setLevel"};
inline const Name kSigDfl{"SIG_DFL"};
inline const Name kSigterm{"SIGTERM"};
inline const Name kSleep{"sleep"};
inline const Name kTimeout{"timeout"};
inline const Name kWarn{"warn"};

// The HTTP header that carries the link's secret; its value never appears in
// a log line, an error text or a command line.
inline const Name kSecretHeader{"X-Bringup-Link-Secret"};

}  // namespace tidyrig::topology_broker

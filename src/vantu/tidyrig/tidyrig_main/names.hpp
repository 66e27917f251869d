// Fixed names the run driver's files share: module globals, members of the
// driver and of Python objects, and keywords of calls.
#pragma once

#include "tidyrig/core.hpp"

namespace tidyrig::tidyrig_main::names {
namespace core = tidyrig::core;
namespace py = pybind11;

// Module globals.
inline const core::Name kLogger{"logger"};
// These names are looked up as module globals through the Scope, as in g(kLogging). Each must
// equal the name load binds: "logging", "os", "sys", "shutil", "time", "yaml" and "argparse" come
// from bind_libraries' import loop, and others such as "banner" come from bind_framework.
inline const core::Name kLogging{"logging"};
inline const core::Name kOs{"os"};
inline const core::Name kSys{"sys"};
inline const core::Name kShutil{"shutil"};
inline const core::Name kTime{"time"};
inline const core::Name kYaml{"yaml"};
inline const core::Name kArgparse{"argparse"};
inline const core::Name kOpen{"open"};
inline const core::Name kIsOutOfRoom{"is_out_of_room"};
inline const core::Name kBanner{"banner"};
inline const core::Name kGetTime{"get_time"};
inline const core::Name kProcessException{"process_exception"};
inline const core::Name kParseCliArgs{"parse_cli_args"};
inline const core::Name kTestbedLoader{"testbed_loader"};
inline const core::Name kTidyrigFileLoader{"TidyrigFileLoader"};
inline const core::Name kTextOfError{"text_of_error"};
inline const core::Name kToolLogging{"ToolLogging"};
inline const core::Name kDevices{"devices"};
// Despite its group, its text is the method name behind Python's `in` operator, not a module
// global.
inline const core::Name kContains{"__contains__"};
inline const core::Name kRecursiveUpdate{"recursive_update"};
inline const core::Name kWarnings{"warnings"};
inline const core::Name kManagedHandlers{"managed_handlers"};
inline const core::Name kGetpass{"getpass"};
// Bound by set_constants to "Tidyrig_%Y%b%d_%H:%M:%S.%f", a strftime format that ends in
// microseconds.
inline const core::Name kDefaultDirFormat{"DEFAULT_DIR_FORMAT"};

// Members of Python objects.
inline const core::Name kPath{"path"};
inline const core::Name kJoin{"join"};
inline const core::Name kBasename{"basename"};
inline const core::Name kArgv{"argv"};
inline const core::Name kGetLogger{"getLogger"};
inline const core::Name kDebug{"debug"};
inline const core::Name kInfo{"info"};
inline const core::Name kRestore{"restore"};
inline const core::Name kWarning{"warning"};
inline const core::Name kError{"error"};
inline const core::Name kGet{"get"};
inline const core::Name kItems{"items"};
inline const core::Name kWrite{"write"};
inline const core::Name kClose{"close"};
inline const core::Name kDirname{"dirname"};
inline const core::Name kDump{"dump"};
inline const core::Name kExcInfo{"exc_info"};
inline const core::Name kHandlers{"handlers"};
inline const core::Name kLoad{"load"};
inline const core::Name kFormat{"format"};
inline const core::Name kUpper{"upper"};
inline const core::Name kRead{"read"};
inline const core::Name kRemove{"remove"};
inline const core::Name kReplace{"replace"};
inline const core::Name kRstrip{"rstrip"};
// "name" serves two objects: a stream's name in writes_to_screen and a TemporaryDirectory's path
// in configure_logging.
inline const core::Name kName{"name"};
inline const core::Name kJson{"json"};
inline const core::Name kOk{"ok"};
inline const core::Name kSleep{"sleep"};
inline const core::Name kKill{"kill"};
inline const core::Name kGetpid{"getpid"};
inline const core::Name kStart{"start"};
inline const core::Name kStop{"stop"};
// argparse.SUPPRESS is read from the argparse module and passed as help to hide an option from the
// help listing.
inline const core::Name kSuppress{"SUPPRESS"};
// The context-manager protocol methods are called directly rather than through a with statement.
inline const core::Name kEnter{"__enter__"};
inline const core::Name kExit{"__exit__"};
// A class's or module's dunder name, distinct from kName's plain "name" attribute.
inline const core::Name kDunderName{"__name__"};
inline const core::Name kGetuser{"getuser"};
// These are methods of the warnings object that bind_framework imports from vantu.log.
// configure_logging calls them in this order.
inline const core::Name kEnableWarningsToLog{"enable_warnings_to_log"};
inline const core::Name kEnableDeprecationWarnings{"enable_deprecation_warnings"};

// Members of the run driver.
inline const core::Name kTestbed{"testbed"};
inline const core::Name kBringup{"bringup"};
inline const core::Name kCleaninfo{"cleaninfo"};
inline const core::Name kCleanFiles{"clean_files"};
inline const core::Name kCleanDevices{"clean_devices"};
inline const core::Name kTestbedFile{"testbed_file"};
// This is both the dest of the runinfo-dir option and the attribute configure_logging sets to None
// when it falls back to a temporary directory.
inline const core::Name kRuninfoDir{"runinfo_dir"};
// argparse derives this dest from "-no_logdir" or "--no-logdir" by stripping dashes and turning
// inner dashes into underscores.
inline const core::Name kNoLogdir{"no_logdir"};
inline const core::Name kLogdir{"logdir"};
inline const core::Name kHelpRequested{"help_requested"};
inline const core::Name kReporter{"reporter"};
inline const core::Name kParser{"parser"};
inline const core::Name kLocalParser{"local_parser"};
inline const core::Name kOrchestrator{"orchestrator"};
// Holds a TemporaryDirectory object rather than a path. Its path is read through kName.
inline const core::Name kTmplogdir{"tmplogdir"};
inline const core::Name kCleanup{"cleanup"};
inline const core::Name kImageSets{"image_sets"};
inline const core::Name kNoUpload{"no_upload"};
inline const core::Name kStopWatchpane{"stop_watchpane"};
// These are method names on the driver. The "_if_required" suffix is part of the attribute name
// and must match exactly.
inline const core::Name kLaunchDynamicTopology{"launch_dynamic_topology_if_required"};
inline const core::Name kTeardownDynamicTopology{"teardown_dynamic_topology_if_required"};
inline const core::Name kUploadResultsToResultra{"upload_results_to_resultra_if_required"};
inline const core::Name kFormatterClass{"formatter_class"};

// Shared by several of the driver's files.
inline const core::Name kAddArgument{"add_argument"};
inline const core::Name kAddArgumentGroup{"add_argument_group"};
inline const core::Name kAddHandler{"addHandler"};
inline const core::Name kArchiveDir{"archive_dir"};
inline const core::Name kArchiveName{"archive_name"};
inline const core::Name kCleaners{"cleaners"};
inline const core::Name kCli{"cli"};
inline const core::Name kDeviceImageDeprecated{"device_image_deprecated"};
inline const core::Name kLogViewerLink{"log_viewer_link"};
// The dest argparse derives from the loglevel option. set_levels reads it through getattr.
inline const core::Name kLoglevel{"loglevel"};
inline const core::Name kMakedirs{"makedirs"};
inline const core::Name kNoArchiveSubdir{"no_archive_subdir"};
inline const core::Name kNoMail{"no_mail"};
inline const core::Name kOsImageDeprecated{"os_image_deprecated"};
inline const core::Name kResultId{"result_id"};
inline const core::Name kRuntimeEnv{"runtime_env"};
inline const core::Name kSubmitter{"submitter"};
inline const core::Name kTaskDetails{"task_details"};
inline const core::Name kTaskSummary{"task_summary"};
// Read as an attribute of managed_handlers, not of the driver. It is the handler configure_logging
// redirects to Tidyrig.log.
inline const core::Name kTasklog{"tasklog"};
inline const core::Name kUser{"user"};
inline const core::Name kWatchpane{"watchpane"};
inline const core::Name kWatchpaneCallbackToken{"watchpane_callback_token"};
inline const core::Name kWatchpaneCallbackUrl{"watchpane_callback_url"};
inline const core::Name kWatchpaneHost{"watchpane_host"};
inline const core::Name kWatchpanePort{"watchpane_port"};

// Keywords of calls.
inline const core::Keywords kSendEmailKeyword{"send_email"};
inline const core::Keywords kExcInfoKeyword{"exc_info"};
inline const core::Keywords kModuleKeyword{"module"};
inline const core::Keywords kTestbedKeyword{"testbed"};
// Matches os.makedirs' exist_ok keyword.
inline const core::Keywords kExistOkKeyword{"exist_ok"};

}  // namespace tidyrig::tidyrig_main::names

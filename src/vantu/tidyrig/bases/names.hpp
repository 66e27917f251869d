// Names the bodies of several files of this module use: the module's globals,
// the members of the orchestrator and the methods called on Python objects.
#pragma once

#include "tidyrig/core.hpp"

namespace tidyrig::bases {

// Globals.
inline const core::Name kLogger{"logger"};
// Globals fetched through the module scope; each must match a name load() binds, such as `logging`
// from bind_libraries or `request_bringup_worker_server_shutdown` from the collaborators.
inline const core::Name kLogging{"logging"};
inline const core::Name kPprint{"pprint"};
// Looked up at call time rather than captured, because load() builds the method namespaces before
// it binds the classes.
inline const core::Name kBringUpBase{"BringUpBase"};
inline const core::Name kBringUpWorkerBase{"BringUpWorkerBase"};
inline const core::Name kRequestShutdown{"request_bringup_worker_server_shutdown"};
inline const core::Name kBringupExceptionWithTraceback{"BringupExceptionWithTraceback"};
inline const core::Name kAsyncio{"asyncio"};
inline const core::Name kWarnings{"warnings"};
inline const core::Name kOs{"os"};
inline const core::Name kSys{"sys"};
inline const core::Name kCopy{"copy"};  // the module, and the method of mappings
inline const core::Name kRecursiveUpdate{"recursive_update"};

// Keys of testbed and clean data.
inline const core::Name kDevicesKey{"devices"};
inline const core::Name kTopologyKey{"topology"};
inline const core::Name kInterfacesKey{"interfaces"};
inline const core::Name kLinkKey{"link"};
// These three and `logical` below are the entries of the module's LOGICAL_INTERFACE_KEYS_TO_IGNORE
// and LOGICAL_DEVICE_KEYS_TO_IGNORE lists.
inline const core::Name kTypeKey{"type"};
inline const core::Name kAliasKey{"alias"};
inline const core::Name kBoundKey{"boundToInterface"};
inline const core::Name kLogicalKey{"logical"};
inline const core::Name kTestbedKey{"testbed"};
inline const core::Name kNameKey{"name"};
inline const core::Name kClass{"class"};  // the key of clean data, and the cleaner factory's keyword

// Members of Python objects.
inline const core::Name kDEBUG{"DEBUG"};
// Attribute and method names passed to core::getattr and core::call_method. kDEBUG names the
// logging level constant and kDebug the logger method; chosen_level also uses kDebug, kInfo,
// kWarning and kError as lowercase keys of its level table.
inline const core::Name kGetLogger{"getLogger"};
inline const core::Name kSetLevel{"setLevel"};
inline const core::Name kIsEnabledFor{"isEnabledFor"};
inline const core::Name kDebug{"debug"};
inline const core::Name kInfo{"info"};
inline const core::Name kWarning{"warning"};
inline const core::Name kError{"error"};
inline const core::Name kFormat{"format"};
inline const core::Name kPformat{"pformat"};
inline const core::Name kItems{"items"};
inline const core::Name kAppend{"append"};
inline const core::Name kGet{"get"};
inline const core::Name kDunderMissing{"__missing__"};
inline const core::Name kClose{"close"};
inline const core::Name kPath{"path"};
inline const core::Name kBasename{"basename"};
inline const core::Name kDeepcopy{"deepcopy"};
inline const core::Name kLoad{"load"};
inline const core::Name kRunUntilComplete{"run_until_complete"};

// Members of the orchestrator.
inline const core::Name kCalledAsContextMgr{"called_as_context_mgr"};
// Mostly set on the instance by the constructors. clean_config, bringup_clean_config and
// logical_devices are set on BringUpBase itself, and the static and logical testbed configs and
// logical device lists on BringUpWorkerBase, so every instance shares them.
inline const core::Name kBringupLogLevel{"bringup_log_level"};
inline const core::Name kBringupCleanConfig{"bringup_clean_config"};
inline const core::Name kCleanConfig{"clean_config"};
inline const core::Name kLogicalDevices{"logical_devices"};
inline const core::Name kActualDevices{"actual_devices"};
inline const core::Name kInteractive{"interactive"};
inline const core::Name kJobkit{"jobkit"};
inline const core::Name kTaskid{"taskid"};
inline const core::Name kRuninfoDir{"runinfo_dir"};
inline const core::Name kTopologyName{"topology_name"};
inline const core::Name kTestbedFile{"testbed_file"};
inline const core::Name kLogicalTestbedFile{"logical_testbed_file"};
inline const core::Name kTbYamlOutputFileName{"tb_yaml_output_file_name"};
inline const core::Name kSkipTeardown{"skip_teardown"};
inline const core::Name kHelp{"help"};
// Set from process_event_loop in construct, so orchestrators in one thread can share the loop it
// returns.
inline const core::Name kEventLoop{"event_loop"};
inline const core::Name kShuttingDown{"shutting_down"};
inline const core::Name kTestbedConfig{"testbed_config"};
inline const core::Name kLogicalTestbedConfig{"logical_testbed_config"};
inline const core::Name kEnhancedLogicalTestbedConfig{"enhanced_logical_testbed_config"};
inline const core::Name kStaticTestbedConfig{"static_testbed_config"};
inline const core::Name kDevNameXref{"dev_name_xref"};
inline const core::Name kDevIntfXref{"dev_intf_xref"};
// Per-instance copies of the module's key lists, made in construct.
inline const core::Name kLogicalDeviceKeysToIgnore{"_logical_device_keys_to_ignore"};
inline const core::Name kLogicalInterfaceKeysToIgnore{"_logical_interface_keys_to_ignore"};
// The head of the stored-error chain; None when no error is stored.
inline const core::Name kLoopStoredException{"_loop_stored_exception"};
inline const core::Name kBaseCliParser{"base_cli_parser"};
inline const core::Name kLaunchTopologyTask{"launch_topology_task"};
inline const core::Name kTearDownTopologyTask{"tear_down_topology_task"};
inline const core::Name kMaxPostLaunchWaitMin{"_max_post_launch_wait_min"};
inline const core::Name kCliUsageDetails{"cli_usage_details"};
inline const core::Name kCliHelpDetails{"cli_help_details"};
inline const core::Name kLaunchTopology{"launch_topology"};
inline const core::Name kTearDownTopology{"tear_down_topology"};
// BringUpBase defines it as raising NotImplementedError, and BringUpWorkerBase sets the module and
// helper logger levels. _derive_and_set_log_level calls it last with the chosen level.
inline const core::Name kSetLogLevel{"_set_log_level"};
inline const core::Name kDeriveAndSetLogLevel{"_derive_and_set_log_level"};
inline const core::Name kStoreException{"_store_exception"};
inline const core::Name kRaiseStoredExceptionIfPresent{"_raise_stored_exception_if_present"};
// Requests the worker server shutdown and then raises; it does not return.
inline const core::Name kRaiseException{"_raise_exception"};
inline const core::Name kUpdateHelp{"_update_help"};
inline const core::Name kIsLogicalDevice{"_is_logical_device"};
inline const core::Name kIsVirtualDevice{"_is_virtual_device"};
inline const core::Name kIsPhysicalDevice{"_is_physical_device"};
inline const core::Name kMergeTestbedConfigs{"_merge_testbed_configs"};
inline const core::Name kInterfaceIsPresent{"_interface_is_present"};
inline const core::Name kLogicalItfNameAssignSucceeded{"_logical_itf_name_assign_succeeded"};

}  // namespace tidyrig::bases

// The guarded part of the constructor: environment record, testbed, clean
// configuration, copies of the inputs, devices to clean, bring-up proxy and
// the help exit. A failure is reported without mail, the run is published as
// far as it got, and the process ends with status 1.
#include <sys/stat.h>

#include "publishing/publishing.hpp"
#include "run_files/run_files.hpp"
#include "secrets/tokens.hpp"
#include "tidyrig/rules/run_files/new_files.hpp"
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const core::Name kDeepcopy{"deepcopy"};
const core::Name kFsencode{"fsencode"};
const core::Name kClass{"class"};
const core::Name kWriteEnvFile{"write_env_file"};
const core::Name kCliargs{"cliargs"};
const core::Name kValidateCleanDevices{"validate_clean_devices"};
const core::Name kDeviceNamesAsText{"device_names_as_text"};
const core::Name kInstantiateBringupWorker{"instantiate_bringup_worker_if_required"};
const core::Name kPrintHelp{"print_help"};
const core::Name kCheckSettings{"check_settings"};
const core::Name kWarnUnrecognisedCliArgs{"warn_unrecognised_cli_args"};
const core::Name kRecogniseCliArgs{"recognise_cli_args"};
const core::Name kPopulateTopologyBrokerParser{"populate_topology_broker_parser"};
const core::Name kPopulateBaseBringupParser{"populate_base_bringup_parser"};
const core::Keywords kWarnKeywords{"log", "defer", "shown"};

const core::Name kRunInfoOutOfRoom{"RunInfoOutOfRoom"};

// A write into the run-info directory: a failure for want of room there is
// the run's out-of-room error, which the failure report shows as its one line.
template <typename Work>
void writing_runinfo(const Scope& g, py::handle self, Work work) {
    try {
        work();
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e) || !core::truthy(core::call(g(kIsOutOfRoom), e.value()))) throw;
        const core::Handling handling(e);
        core::raise_from(core::call(g(kRunInfoOutOfRoom), core::getattr(self, kRuninfoDir), e.value()), e.value());
    }
}

// A load of input files: its failure on a file that is not UTF-8 text or
// not YAML ends the run in one line naming the file (the loader's own error
// names no file, or quotes the line, secrets included).
template <typename Work>
void loading_inputs(const Scope& g, py::handle sources, const char* what, Work work) {
    try {
        work();
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        refuse_unreadable_inputs(g, sources, what);
        throw;
    }
}

bool writes_runinfo(py::handle self) {
    return !core::truthy(core::getattr(self, kNoLogdir)) && core::truthy(core::getattr(self, kRuninfoDir)) &&
           !core::truthy(core::getattr(self, kHelpRequested));
}

py::object in_runinfo(const Scope& g, py::handle self, py::handle name) {
    py::object join = core::getattr(core::getattr(g(kOs), kPath), kJoin);
    return core::call(join, core::getattr(self, kRuninfoDir), name);
}

void copy_inputs(const Scope& g, py::handle self) {
    if (core::truthy(core::getattr(self, kTestbedFile))) {
        copy_input_file(g, core::getattr(self, kTestbedFile), in_runinfo(g, self, py::str("testbed.static.yaml")));
    }
    py::object files = core::getattr(self, kCleanFiles);
    if (!core::truthy(files)) return;
    const std::size_t count = py::len(files);
    std::size_t index = 0;
    for (py::handle file : files) {
        py::str name = count == 1 ? py::str("testbed.clean.yaml") : core::format("testbed.clean%zu.yaml", index + 1);
        copy_input_file(g, file, in_runinfo(g, self, name));
        ++index;
    }
}

// The path `path` as the file name's bytes.
std::string path_bytes(const Scope& g, py::handle path) {
    return std::string(py::bytes(core::call_method(g(kOs), kFsencode, path)));
}

// The modes of the new extended clean file: it holds what the testbed and
// the clean files hold (the device passwords the markup pulls in), so an
// account that may not read one of them may not read it either.
mode_t extended_clean_file_mode(const Scope& g, py::handle self) {
    const gid_t gid = core::new_file_group(path_bytes(g, core::getattr(self, kRuninfoDir)));
    std::vector<py::object> sources;
    if (core::truthy(core::getattr(self, kTestbedFile))) sources.push_back(core::getattr(self, kTestbedFile));
    py::object files = core::getattr(self, kCleanFiles);
    if (core::truthy(files))
        for (py::handle file : files) sources.push_back(py::reinterpret_borrow<py::object>(file));
    mode_t mode = core::kNewFileMode;
    for (const py::object& source : sources) {
        struct stat st{};
        if (::stat(path_bytes(g, source).c_str(), &st) == 0) mode = core::no_wider_than(mode, st, gid);
    }
    return mode;
}

// The clean configuration with each cleaner's class written as text.
void write_extended_clean_file(const Scope& g, py::handle self) {
    py::object deepcopy = g(kDeepcopy);
    py::object copy = core::call(deepcopy, core::getattr(self, kCleaninfo));
    py::object cleaners = copy[py::handle(kCleaners)];
    for (py::handle name : cleaners) {
        py::object definition = cleaners[name];
        if (py::isinstance<py::dict>(definition))
            definition[py::handle(kClass)] = py::str(definition[py::handle(kClass)]);
    }
    // A failure to write the file, its closing included, is no failure of
    // the run: an ordinary error of the open, the dump or the close is passed
    // over.
    try {
        py::object file = core::open_new_stream(g(kOpen), in_runinfo(g, self, py::str("testbed.clean.extended.yaml")),
                                                "w", extended_clean_file_mode(g, self));
        const auto closing = core::on_scope_exit([&] {
            try {
                core::call_method(file, kClose);
            } catch (py::error_already_set& e) {
                if (!core::is_ordinary(e)) throw;
            }
        });
        py::object yaml = g(kYaml);
        core::call_method(yaml, kDump, copy, file);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
    }
}

// The arguments after the command as the warning on unrecognised words may
// show them: as the tool records the command line, secret values masked.
py::list shown_arguments(const Scope& g) {
    py::list shown;
    const std::vector<std::string> words = masked_argv(g);
    for (std::size_t i = 1; i < words.size(); ++i) shown.append(core::os_text(words[i]));
    return shown;
}

void warn_unrecognised(const Scope& g, bool defer) {
    core::call(g(kWarnUnrecognisedCliArgs), kWarnKeywords, g(kLogger), py::bool_(defer), shown_arguments(g));
}

py::object devices_to_validate(py::handle self) {
    py::object member = core::getattr(self, kCleanDevices);
    if (!member.is_none()) return member;
    py::object from_files = core::call_method(core::getattr(self, kCleaninfo), kGet, kCleanDevices);
    if (from_files.is_none()) return py::none();
    return py::str(from_files);
}

void guarded_steps(const Scope& g, py::handle self, bool commandline) {
    const bool help = core::truthy(core::getattr(self, kHelpRequested));
    if (!core::truthy(core::getattr(self, kNoLogdir)) && core::truthy(core::getattr(self, kRuninfoDir)))
        writing_runinfo(g, self, [&] { core::call_method(self, kWriteEnvFile); });
    // A setting the run cannot use ends it here, before any worker starts;
    // the help reads none.
    if (!help) core::call(g(kCheckSettings));

    py::object cliargs;
    if (help) {
        cliargs = py::dict();
    } else {
        py::object parse_cli_args = g(kParseCliArgs);
        cliargs = core::call(parse_cli_args, core::getattr(self, kParser));
    }
    core::setattr(self, kCliargs, cliargs);
    for (py::handle item : core::call_method(cliargs, kItems)) {
        auto [name, value] = core::unpack<2>(item);
        py::setattr(self, name, value);
    }
    if (!help) {
        publishing::refuse_unusable_viewer_settings(g, self);
        py::object logger = g(kLogger);
        core::call_method(logger, kDebug, core::call(g(kBanner), py::str("cli_options")));
        logger = g(kLogger);
        core::call_method(logger, kDebug, pformat_masked(g, cliargs));
    }

    // Before any of them is read or copied.
    check_input_files(g, self);
    py::object testbed_loader = g(kTestbedLoader);
    loading_inputs(g, core::getattr(self, kTestbedFile), "Testbed", [&] {
        core::setattr(self, kTestbed, core::call_method(testbed_loader, kLoad, core::getattr(self, kTestbedFile)));
    });
    if (writes_runinfo(self)) writing_runinfo(g, self, [&] { copy_inputs(g, self); });

    if (core::truthy(core::getattr(self, kDeviceImageDeprecated)))
        core::call_method(g(kLogger), kWarning,
                          py::str("DeprecationWarning: --clean-image is deprecated. Use --clean-device-image instead"));
    if (core::truthy(core::getattr(self, kOsImageDeprecated)))
        core::call_method(g(kLogger), kWarning,
                          py::str("DeprecationWarning: --clean-platform is deprecated. Use --clean-os-image instead"));

    py::object file_loader = g(kTidyrigFileLoader);
    py::object loader = core::call(file_loader, kTestbedKeyword, core::getattr(self, kTestbed));
    py::object files = core::getattr(self, kCleanFiles);
    py::tuple paths = core::truthy(files) ? py::tuple(files) : py::tuple();
    py::dict load_settings;
    load_settings[py::handle(kImageSets)] = core::getattr(self, kImageSets);
    loading_inputs(g, paths, "Clean", [&] {
        core::setattr(self, kCleaninfo, keeping_tool_logging(g, [&] {
                          return core::checked(
                              PyObject_Call(core::getattr(loader, kLoad).ptr(), paths.ptr(), load_settings.ptr()));
                      }));
    });

    core::call(g(kDeviceNamesAsText), core::getattr(self, kTestbed), core::getattr(self, kCleaninfo));

    if (writes_runinfo(self)) write_extended_clean_file(g, self);

    py::object validate_clean_devices = g(kValidateCleanDevices);
    core::setattr(self, kCleanDevices, core::call(validate_clean_devices, devices_to_validate(self)));
    keeping_tool_logging(g, [&] { return core::call_method(self, kInstantiateBringupWorker); });

    if (help) {
        py::object parse_cli_args = g(kParseCliArgs);
        core::call(parse_cli_args, core::getattr(self, kParser));
        // Help asked for in the form the main parser does not know: the
        // parse above printed nothing, so print the help here.
        core::call_method(core::getattr(self, kParser), kPrintHelp);
        exit_process(g, 0);
    }
    // A clean-only run has parsed all its option sets by now; with a
    // bring-up, the orchestrator's sets are parsed in the worker server
    // process, which then names what no set took.
    if (commandline) warn_unrecognised(g, !core::getattr(self, kBringup).is_none());
    py::object logger = g(kLogger);
    core::call_method(logger, kInfo, core::call(g(kBanner), py::str("Clean Information")));
    logger = g(kLogger);
    core::call_method(logger, kInfo, core::concat(pformat_masked(g, core::getattr(self, kCleaninfo)), py::str("\n")));
}

// The results-service step of the failure path; its own failure is reported
// too.
void publish_after_failure(const Scope& g, py::handle self) {
    try {
        core::call_method(self, kUploadResultsToResultra);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        const core::Handling handling(e);
        core::call(g(kProcessException), kSendEmailKeyword, e.value(), Py_False);
    }
}

}  // namespace

void load_testbed_and_clean_config(const Scope& g, py::handle self, bool commandline) {
    try {
        guarded_steps(g, self, commandline);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        {
            const core::Handling handling(e);
            // A typo in an option name may be the cause (no testbed, say).
            // The worker server has not parsed: the words of the proxy's and
            // the orchestrator's base sets count as recognised, so only a
            // plug-in's own options may be named.
            if (commandline && !core::truthy(core::getattr(self, kHelpRequested))) {
                core::call(g(kRecogniseCliArgs), g(kPopulateTopologyBrokerParser));
                core::call(g(kRecogniseCliArgs), g(kPopulateBaseBringupParser));
                warn_unrecognised(g, false);
            }
            core::call(g(kProcessException), kSendEmailKeyword, e.value(), Py_False);
            // Also when the results-service step fails: its failure goes on.
            const auto removing = core::on_scope_exit([&] { core::call_method(self, kCleanup); });
            publish_after_failure(g, self);
        }
        exit_process(g, 1);
    }
}

}  // namespace tidyrig::tidyrig_main

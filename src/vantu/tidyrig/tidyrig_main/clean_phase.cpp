// The clean phase: cleaner definitions on actual device names, the testbed's
// clean settings, the run reporter and the live viewer around the clean
// engine's work, then the report texts.
#include "secrets/secrets.hpp"
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const char* const kDoc =
    "Cleans the requested device groups, or the whole testbed, through the\n"
    "clean engine (in a bring-up run, device names are bound to the actual\n"
    "devices first) and returns the engine's result. A failed clean still builds\n"
    "the report texts and stops the reporter; an interrupted one still stops\n"
    "the reporter, which writes the report. The live viewer runs only while\n"
    "the phase does: every way out of the phase stops it.\n";

const core::Name kHost{"host"};
const core::Name kGenerateTaskEmailReports{"generate_task_email_reports"};
const core::Name kStartWatchpane{"start_watchpane"};
const core::Name kInteractive{"interactive"};
const core::Name kClean{"clean"};
const core::Name kCleanTestbed{"clean_testbed"};
const core::Name kValues{"values"};
const core::Name kUpdateCleandefs{"update_cleandefs_with_actual_device_names"};
const core::Name kTidyrigEngine{"TidyrigEngine"};
const core::Name kUpdateTestbed{"update_testbed"};
const core::Name kFromCleandefs{"from_cleandefs"};
const core::Name kDebugUnderscore{"debug_"};
const core::Keywords kReporterStartKeywords{"result_id", "testbed", "clean_files", "submitter", "user", "cli", "host"};
const core::Keywords kDevicesKeyword{"devices"};

// The device groups as device objects. Names the testbed lacks are dropped,
// and named in a warning so that a typo does not pass unnoticed; so is a
// selection that names no device at all.
py::list device_groups(const Scope& g, py::handle self) {
    py::object devices = core::getattr(core::getattr(self, kTestbed), kDevices);
    py::list groups;
    py::list missing;
    bool named = false;
    for (py::handle group : core::getattr(self, kCleanDevices)) {
        py::list objects;
        for (py::handle name : group) {
            named = true;
            if (core::truthy(core::call_method(devices, kContains, name))) {
                objects.append(devices[name]);
            } else {
                py::str text(name);
                if (!core::check(PySequence_Contains(missing.ptr(), text.ptr()))) missing.append(text);
            }
        }
        groups.append(objects);
    }
    if (core::truthy(missing))
        core::call_method(g(kLogger), kWarning,
                          core::format("Devices not found in the testbed, not cleaned: %S",
                                       core::join(py::str(", "), missing).ptr()));
    if (!named) core::call_method(g(kLogger), kWarning, py::str("-clean_devices names no device: nothing is cleaned"));
    return groups;
}

// "A", "A and B", "A, B and C"
py::str in_words(const py::list& names) {
    const Py_ssize_t count = PyList_GET_SIZE(names.ptr());
    if (count < 2) return core::join(py::str(""), names);
    py::object head = core::checked(PyList_GetSlice(names.ptr(), 0, count - 1));
    return core::format("%S and %S", core::join(py::str(", "), head).ptr(), PyList_GET_ITEM(names.ptr(), count - 1));
}

// Notes that the cleaner `cleaner` names the testbed device `device`.
void note_cleaner(py::dict& named_by, const py::str& device, py::handle cleaner) {
    if (!named_by.contains(device)) named_by[device] = py::list();
    py::object names = named_by[device];
    py::str name = core::to_str(cleaner);
    if (!core::check(PySequence_Contains(names.ptr(), name.ptr()))) core::check(PyList_Append(names.ptr(), name.ptr()));
}

// The testbed names of the devices a `-clean_devices` selection names
// (`selection`, the groups of names; none when every device is cleaned).
py::object selected_names(py::handle selection, py::handle devices) {
    if (selection.is_none()) return py::none();
    py::set names;
    for (py::handle group : selection)
        for (py::handle name : group)
            if (core::truthy(core::call_method(devices, kContains, name)))
                core::check(PySet_Add(names.ptr(), core::getattr(devices[name], kName).ptr()));
    return std::move(names);
}

// The engine cleans a device with the first cleaner that names it and never
// runs the others on it, so a second cleaner's failure there would go
// unseen: each device named by more than one cleaner is said.
void warn_shared_devices(const Scope& g, const py::dict& named_by, const py::object& selected) {
    for (auto [device, listed] : named_by) {
        // a device this run does not clean is cleaned by no cleaner
        if (!selected.is_none() && !core::check(PySet_Contains(selected.ptr(), device.ptr()))) continue;
        const py::list names = py::reinterpret_borrow<py::list>(listed);
        const Py_ssize_t count = PyList_GET_SIZE(names.ptr());
        if (count < 2) continue;
        py::object others = core::checked(PyList_GetSlice(names.ptr(), 1, count));
        core::call_method(
            g(kLogger), kWarning,
            core::format("Device %S is named by cleaners %S: %S cleans it, %S %s not run on it", device.ptr(),
                         in_words(names).ptr(), PyList_GET_ITEM(names.ptr(), 0),
                         in_words(py::reinterpret_borrow<py::list>(others)).ptr(), count > 2 ? "are" : "is"));
    }
}

// A device that a cleaner names (after logical names became actual ones)
// and the testbed lacks is cleaned by nobody: named as the selection's are.
// A cleaner that names no device (its `devices` empty or missing) cleans
// nothing: said too; so is a device that more than one cleaner names.
void warn_missing_cleaner_devices(const Scope& g, py::handle cleaners, py::handle testbed, py::handle selection) {
    py::object devices = core::getattr_or(testbed, kDevices, py::none());
    if (devices.is_none()) return;  // no testbed: the phase fails on its name
    py::dict named_by;
    for (py::handle item : core::call_method(cleaners, kItems)) {
        auto [cleaner, definition] = core::unpack<2>(item);
        if (!PyDict_Check(definition.ptr())) continue;
        py::object names = core::call_method(definition, kGet, kDevices);
        if (names.is_none() ||
            ((py::isinstance<py::list>(names) || py::isinstance<py::tuple>(names)) && !core::truthy(names))) {
            core::call_method(g(kLogger), kWarning,
                              core::format("Cleaner %S names no device: it cleans nothing", cleaner.ptr()));
            continue;
        }
        // one name may be written as a text, as the engine reads it
        if (py::isinstance<py::str>(names)) names = py::make_tuple(names);
        if (!py::isinstance<py::list>(names) && !py::isinstance<py::tuple>(names)) continue;
        py::list missing;
        for (py::handle name : names) {
            py::str text(name);
            if (core::truthy(core::call_method(devices, kContains, text))) {
                note_cleaner(named_by, text, cleaner);
                continue;
            }
            if (!core::check(PySequence_Contains(missing.ptr(), text.ptr()))) missing.append(text);
        }
        if (core::truthy(missing))
            core::call_method(g(kLogger), kWarning,
                              core::format("Devices of cleaner %S not found in the testbed, not cleaned: %S",
                                           cleaner.ptr(), core::join(py::str(", "), missing).ptr()));
    }
    warn_shared_devices(g, named_by, selected_names(selection, devices));
}

void start_reporting(py::handle self) {
    py::object testbed = core::getattr(self, kTestbed);
    core::call_method(core::getattr(self, kReporter), kStart, kReporterStartKeywords, core::getattr(self, kResultId),
                      !testbed.is_none() ? core::getattr(testbed, kName) : core::none(),
                      core::getattr(self, kCleanFiles), core::getattr(self, kSubmitter), core::getattr(self, kUser),
                      core::getattr(self, kCli),
                      core::getattr(core::getattr(core::getattr(self, kRuntimeEnv), kHost), kName));
}

// Stops the live viewer. Its guard covers the phase from the viewer's start
// on, as it runs only while the phase does: on a way out that the closing
// steps do not reach, the guard stops it and the error that ends the phase
// goes on. The closing steps stop it themselves.
struct StopViewer {
    py::handle self;
    void operator()() const { core::call_method(self, kStopWatchpane); }
};
using ViewerGuard = core::ScopeGuard<StopViewer>;

// The closing steps; a failed clean switches interactive mode off first.
void close_reporting(py::handle self, bool failed, ViewerGuard& viewer) {
    if (failed) {
        py::object bringup = core::getattr(self, kBringup);
        if (!bringup.is_none()) core::setattr(bringup, kInteractive, Py_False);
    }
    core::call_method(self, kGenerateTaskEmailReports);
    core::call_method(core::getattr(self, kReporter), kStop);
    viewer.dismiss();
    core::call_method(self, kStopWatchpane);
}

py::object clean(const Scope& g, py::handle self, py::handle engine) {
    if (core::getattr(self, kCleanDevices).is_none())
        return core::call_method(engine, kCleanTestbed, core::getattr(self, kTestbed));
    return core::call_method(engine, kClean, kDevicesKeyword, device_groups(g, self));
}

// The clean and its closing steps. After a failed clean the steps run as
// the statements of an `except` block before its `raise`: they are steps of
// the phase, not cleanups of its work, so an error of one leaves in the
// clean's place (the clean's error its context) and the steps after it do
// not run, as the run's rules for the phase say.
py::object clean_and_close(const Scope& g, py::handle self, py::handle engine, ViewerGuard& viewer) {
    py::object result;
    try {
        result = clean(g, self, engine);
    } catch (py::error_already_set& e) {
        const core::Handling handling(e);
        if (!core::is_ordinary(e)) {
            // After Control-C (or an exit request) the run's report is still
            // written, by this guard as the interrupt goes on; then the
            // viewer's guard stops the viewer. No report texts are built.
            const auto writing_report =
                core::on_scope_exit([&] { core::call_method(core::getattr(self, kReporter), kStop); });
            throw;
        }
        close_reporting(self, true, viewer);
        throw;
    }
    close_reporting(self, false, viewer);
    return result;
}

// The engine built from the cleaner definitions, then the two lines that
// open the clean.
py::object make_engine(const Scope& g, py::handle self, const py::tuple& cleandefs) {
    py::object engine_class = g(kTidyrigEngine);
    py::dict engine_settings;
    engine_settings[py::handle(kDebugUnderscore)] = core::getattr(self, kDebug);
    engine_settings[py::handle(kReporter)] = core::getattr(self, kReporter);
    py::object engine = keeping_tool_logging(g, [&] {
        return core::checked(
            PyObject_Call(core::getattr(engine_class, kFromCleandefs).ptr(), cleandefs.ptr(), engine_settings.ptr()));
    });
    py::object logger = g(kLogger);
    py::object testbed = core::getattr(self, kTestbed);
    core::call_method(logger, kInfo,
                      core::format("Executing tidyrig on testbed: %S", core::getattr(testbed, kName).ptr()));
    core::call_method(logger, kInfo,
                      core::format("   clean files: %S\n", py::str(core::getattr(self, kCleanFiles)).ptr()));
    return engine;
}

void log_clean_finished(const Scope& g) {
    core::call_method(core::call_method(g(kLogging), kGetLogger), kInfo, py::str("Clean finished!"));
}

}  // namespace

void add_clean_phase(const Scope& g, py::dict& ns) {
    ns["do_clean_if_required"] =
        core::method({g.name(), "TidyrigMain.do_clean_if_required", "self", kDoc}, [g](py::handle self) {
            if (!core::getattr_or(self, kBringup, py::none()).is_none()) bind_logical_device_names(g, self);
            py::object cleaninfo = core::getattr(self, kCleaninfo);
            py::tuple cleandefs = py::tuple(py::list(core::call_method(cleaninfo[py::handle(kCleaners)], kValues)));
            py::object testbed = core::getattr(self, kTestbed);
            g(kUpdateCleandefs)(testbed, *cleandefs);
            warn_missing_cleaner_devices(g, cleaninfo[py::handle(kCleaners)], testbed,
                                         core::getattr(self, kCleanDevices));
            py::object engine_class = g(kTidyrigEngine);
            // `update_testbed(testbed, **devices)`, whose errors here leave out
            // the callee's name, as the phase always worded them
            py::dict devices_settings;
            core::unpack_keywords(devices_settings, cleaninfo[py::handle(kDevices)]);
            core::checked(PyObject_Call(core::getattr(engine_class, kUpdateTestbed).ptr(),
                                        py::make_tuple(testbed).ptr(), devices_settings.ptr()));
            start_reporting(self);
            mask_secrets_in_reports(g, self);
            core::call_method(self, kStartWatchpane);
            ViewerGuard viewer(StopViewer{self});
            py::object engine = viewer.run([&] { return make_engine(g, self, cleandefs); });
            py::object result;
            try {
                result = viewer.run([&] { return clean_and_close(g, self, engine, viewer); });
            } catch (py::error_already_set& e) {
                // not after an interrupt: the clean did not finish
                if (core::is_ordinary(e)) {
                    const core::Handling handling(e);
                    log_clean_finished(g);
                }
                throw;
            }
            log_clean_finished(g);
            return result;
        });
}

}  // namespace tidyrig::tidyrig_main

// The clean phase: cleaner definitions on actual device names, the testbed's
// clean settings, the run reporter and the live viewer around the clean
// engine's work, then the report texts.
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const char* const kDoc =
    "Cleans the requested device groups, or the whole testbed, through the\n"
    "clean engine and returns the engine's result. A failed clean still builds\n"
    "the report texts and stops the reporter and the live viewer.\n";

// The device groups as device objects. Names the testbed lacks are dropped,
// and named in a warning so that a typo does not pass unnoticed.
py::list device_groups(const Scope& g, py::handle self) {
    py::object devices = self.attr("testbed").attr("devices");
    py::list groups;
    py::list missing;
    for (py::handle group : self.attr("clean_devices")) {
        py::list objects;
        for (py::handle name : group) {
            if (devices.contains(name))
                objects.append(devices[name]);
            else if (!missing.contains(py::str(name)))
                missing.append(py::str(name));
        }
        groups.append(objects);
    }
    if (core::truthy(missing))
        g("logger").attr("warning")(
            py::str("Devices not found in the testbed, not cleaned: {}").format(py::str(", ").attr("join")(missing)));
    return groups;
}

void start_reporting(py::handle self) {
    py::object testbed = self.attr("testbed");
    self.attr("reporter")
        .attr("start")(py::arg("result_id") = self.attr("result_id"),
                       py::arg("testbed") = !testbed.is_none() ? testbed.attr("name") : py::object(py::none()),
                       py::arg("clean_files") = self.attr("clean_files"), py::arg("submitter") = self.attr("submitter"),
                       py::arg("user") = self.attr("user"), py::arg("cli") = self.attr("cli"),
                       py::arg("host") = self.attr("runtime_env").attr("host").attr("name"));
}

void close_reporting(py::handle self) {
    self.attr("generate_task_email_reports")();
    self.attr("reporter").attr("stop")();
    self.attr("stop_watchpane")();
}

// The entries of a mapping as keyword arguments; like `**value`, anything
// but a mapping is refused.
py::dict as_keywords(py::handle value) {
    if (!PyMapping_Check(value.ptr()) || py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value) ||
        py::isinstance<py::str>(value)) {
        throw py::type_error(
            py::str("argument after ** must be a mapping, not {}").format(py::type::of(value).attr("__name__")));
    }
    py::dict keywords;
    for (py::handle key : value) keywords[key] = value[key];
    return keywords;
}

py::object clean(const Scope& g, py::handle self, py::handle engine) {
    if (self.attr("clean_devices").is_none()) return engine.attr("clean_testbed")(self.attr("testbed"));
    return engine.attr("clean")(py::arg("devices") = device_groups(g, self));
}

// The clean and its closing steps; an interrupt still stops the viewer.
py::object clean_and_close(const Scope& g, py::handle self, py::handle engine) {
    py::object result;
    try {
        result = clean(g, self, engine);
    } catch (py::error_already_set& e) {
        const core::Handling handling(e);
        if (!core::is_ordinary(e)) {
            self.attr("stop_watchpane")();
            throw;
        }
        py::object bringup = self.attr("bringup");
        if (!bringup.is_none()) bringup.attr("interactive") = false;
        close_reporting(self);
        throw;
    }
    close_reporting(self);
    return result;
}

}  // namespace

void add_clean_phase(const Scope& g, py::dict& ns) {
    ns["do_clean_if_required"] =
        core::method({g.name(), "TidyrigMain.do_clean_if_required", "self", kDoc}, [g](const core::Args& a) {
            py::object self = a["self"];
            py::object cleaninfo = self.attr("cleaninfo");
            py::tuple cleandefs = py::tuple(py::list(cleaninfo[py::str("cleaners")].attr("values")()));
            py::object testbed = self.attr("testbed");
            g("update_cleandefs_with_actual_device_names")(testbed, *cleandefs);
            g("TidyrigEngine").attr("update_testbed")(testbed, **as_keywords(cleaninfo[py::str("devices")]));
            start_reporting(self);
            self.attr("start_watchpane")();
            py::object engine = g("TidyrigEngine")
                                    .attr("from_cleandefs")(*cleandefs, py::arg("debug_") = self.attr("debug"),
                                                            py::arg("reporter") = self.attr("reporter"));
            py::object logger = g("logger");
            logger.attr("info")(
                core::percent("Executing tidyrig on testbed: %s", py::make_tuple(testbed.attr("name"))));
            logger.attr("info")(
                core::percent("   clean files: %s\n", py::make_tuple(py::str(self.attr("clean_files")))));
            py::object result;
            try {
                result = clean_and_close(g, self, engine);
            } catch (py::error_already_set& e) {
                const core::Handling handling(e);
                g("logging").attr("getLogger")().attr("info")("Clean finished!");
                throw;
            }
            g("logging").attr("getLogger")().attr("info")("Clean finished!");
            return result;
        });
}

}  // namespace tidyrig::tidyrig_main

// The guarded part of the constructor: environment record, testbed, clean
// configuration, copies of the inputs, devices to clean, bring-up proxy and
// the help exit. A failure is reported without mail, the run is published as
// far as it got, and the process ends with status 1.
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

bool writes_runinfo(py::handle self) {
    return !core::truthy(self.attr("no_logdir")) && core::truthy(self.attr("runinfo_dir")) &&
           !core::truthy(self.attr("help_requested"));
}

py::object in_runinfo(const Scope& g, py::handle self, py::handle name) {
    return g("os").attr("path").attr("join")(self.attr("runinfo_dir"), name);
}

void copy_inputs(const Scope& g, py::handle self) {
    if (core::truthy(self.attr("testbed_file")))
        g("copyfile")(self.attr("testbed_file"), in_runinfo(g, self, py::str("testbed.static.yaml")));
    py::object files = self.attr("clean_files");
    if (!core::truthy(files)) return;
    const std::size_t count = py::len(files);
    std::size_t index = 0;
    for (py::handle file : files) {
        py::str name = count == 1 ? py::str("testbed.clean.yaml") : py::str("testbed.clean{}.yaml").format(index + 1);
        g("copyfile")(file, in_runinfo(g, self, name));
        ++index;
    }
}

// The clean configuration with each cleaner's class written as text.
void write_extended_clean_file(const Scope& g, py::handle self) {
    py::object copy = g("deepcopy")(self.attr("cleaninfo"));
    py::object cleaners = copy[py::str("cleaners")];
    for (py::handle name : cleaners) {
        py::object definition = cleaners[name];
        if (py::isinstance<py::dict>(definition)) definition[py::str("class")] = py::str(definition[py::str("class")]);
    }
    try {
        py::object file = g("open")(in_runinfo(g, self, py::str("testbed.clean.extended.yaml")), "w");
        try {
            g("yaml").attr("dump")(copy, file);
        } catch (py::error_already_set&) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
    }
}

py::object devices_to_validate(py::handle self) {
    py::object member = self.attr("clean_devices");
    if (!member.is_none()) return member;
    py::object from_files = self.attr("cleaninfo").attr("get")("clean_devices");
    if (from_files.is_none()) return py::none();
    return py::str(from_files);
}

void guarded_steps(const Scope& g, py::handle self) {
    const bool help = core::truthy(self.attr("help_requested"));
    if (!core::truthy(self.attr("no_logdir")) && core::truthy(self.attr("runinfo_dir"))) self.attr("write_env_file")();

    py::object cliargs = help ? py::dict() : g("parse_cli_args")(self.attr("parser"));
    self.attr("cliargs") = cliargs;
    for (py::handle item : cliargs.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        py::setattr(self, kv[0], kv[1]);
    }
    if (!help) {
        g("logger").attr("debug")(g("banner")("cli_options"));
        g("logger").attr("debug")(pformat_masked(g, cliargs));
    }

    self.attr("testbed") = g("testbed_loader").attr("load")(self.attr("testbed_file"));
    if (writes_runinfo(self)) copy_inputs(g, self);

    if (core::truthy(self.attr("device_image_deprecated")))
        g("logger").attr("warning")(
            "DeprecationWarning: --clean-image is deprecated. Use --clean-device-image instead");
    if (core::truthy(self.attr("os_image_deprecated")))
        g("logger").attr("warning")("DeprecationWarning: --clean-platform is deprecated. Use --clean-os-image instead");

    py::object loader = g("TidyrigFileLoader")(py::arg("testbed") = self.attr("testbed"));
    py::object files = self.attr("clean_files");
    py::tuple paths = core::truthy(files) ? py::tuple(files) : py::tuple();
    self.attr("cleaninfo") = loader.attr("load")(*paths, py::arg("image_sets") = self.attr("image_sets"));

    if (writes_runinfo(self)) write_extended_clean_file(g, self);

    self.attr("clean_devices") = g("validate_clean_devices")(devices_to_validate(self));
    self.attr("instantiate_bringup_worker_if_required")();

    if (help) {
        g("parse_cli_args")(self.attr("parser"));
        // Help asked for in the form the main parser does not know: the
        // parse above printed nothing, so print the help here.
        self.attr("parser").attr("print_help")();
        exit_process(g, 0);
    }
    g("logger").attr("info")(g("banner")("Clean Information"));
    g("logger").attr("info")(pformat_masked(g, self.attr("cleaninfo")) + py::str("\n"));
}

// The results-service step of the failure path; its own failure is reported
// too.
void publish_after_failure(const Scope& g, py::handle self) {
    try {
        self.attr("upload_results_to_resultra_if_required")();
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        const core::Handling handling(e);
        g("process_exception")(e.value(), py::arg("send_email") = false);
    }
}

}  // namespace

void load_testbed_and_clean_config(const Scope& g, py::handle self) {
    try {
        guarded_steps(g, self);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        {
            const core::Handling handling(e);
            g("process_exception")(e.value(), py::arg("send_email") = false);
            try {
                publish_after_failure(g, self);
            } catch (py::error_already_set&) {
                self.attr("cleanup")();
                throw;
            }
            self.attr("cleanup")();
        }
        exit_process(g, 1);
    }
}

}  // namespace tidyrig::tidyrig_main

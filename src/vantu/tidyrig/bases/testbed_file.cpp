// The actual-testbed file: the merged testbed written as YAML after a
// successful launch, when a file name is given or the job runner launched
// the orchestrator.
//
// The file is written to a temporary file in the same folder and renamed
// over the target, so that an existing good file is never truncated and a
// reader never sees an empty or half-written one.
#include "testbed.hpp"

namespace tidyrig::bases::testbed {
namespace {

// The name to write, or none.
py::object file_name(py::handle self) {
    py::object explicit_name = member(self, "tb_yaml_output_file_name");
    if (core::truthy(explicit_name)) return explicit_name;
    if (!core::truthy(member(self, "jobkit"))) return none();
    py::object taskid = member(self, "taskid"), runinfo_dir = member(self, "runinfo_dir");
    if (core::truthy(taskid)) return Log::form("{}/testbed_{}.actual.yaml", runinfo_dir, taskid);
    return Log::form("{}/testbed.actual.yaml", runinfo_dir);
}

// The permission bits the new file gets: those of the file it replaces, else
// what opening a new file for writing would give.
py::object file_mode(const py::module_& os, const py::object& target) {
    if (core::truthy(os.attr("path").attr("exists")(target)))
        return os.attr("stat")(target).attr("st_mode").attr("__and__")(0777);
    py::object mask = os.attr("umask")(0);
    os.attr("umask")(mask);
    return py::int_(0666).attr("__and__")(mask.attr("__invert__")());
}

void remove_quietly(const py::module_& os, const py::object& path) {
    try {
        os.attr("unlink")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

void write_file(const Scope& g, const py::object& config, py::object target) {
    py::module_ os = core::import("os");
    py::object path = os.attr("path");
    target = os.attr("fspath")(target);
    // Written through a link, as opening the link for writing would.
    if (core::truthy(path.attr("islink")(target))) target = path.attr("realpath")(target);
    py::object folder = path.attr("dirname")(target);
    if (!core::truthy(folder)) folder = py::str(".");
    py::object base = path.attr("basename")(target);
    py::tuple made =
        core::import("tempfile")
            .attr("mkstemp")(py::arg("dir") = folder, py::arg("prefix") = py::str(".") + py::str(base) + py::str("."),
                             py::arg("suffix") = ".tmp");
    py::object fd = made[0], temporary = made[1];
    try {
        py::object stream = os.attr("fdopen")(fd, "w");
        try {
            g("time").attr("sleep")(1);
            g("yaml").attr("safe_dump")(config, stream);
            stream.attr("flush")();
            os.attr("fsync")(stream.attr("fileno")());
        } catch (...) {
            stream.attr("close")();
            throw;
        }
        stream.attr("close")();
        os.attr("chmod")(temporary, file_mode(os, target));
        os.attr("replace")(temporary, target);
    } catch (py::error_already_set& e) {
        // The error being raised stays the one the caller sees.
        remove_quietly(os, temporary);
        throw;
    }
}

}  // namespace

void add_file_members(const Scope& g, py::dict& ns) {
    ns["_write_final_actual_tb_yaml_file"] = core::method(
        {g.name(), "BringUpWorkerBase._write_final_actual_tb_yaml_file", "self",
         "Writes the merged testbed as YAML when a file name is given or the job runner launched the orchestrator."},
        [g](const core::Args& a) {
            py::object self = a["self"];
            py::object config = member(self, "testbed_config");
            if (!core::truthy(config)) return none();
            py::object name = file_name(self);
            if (name.is_none() || !core::truthy(name)) return none();
            write_file(g, config, name);
            return none();
        });
}

}  // namespace tidyrig::bases::testbed

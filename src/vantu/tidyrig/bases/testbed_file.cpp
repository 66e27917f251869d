// The actual-testbed file: the merged testbed written as YAML after a
// successful launch, when a file name is given or the job runner launched
// the orchestrator.
//
// The file is written to a temporary file in the same folder and renamed
// over the target, so that an existing good file is never truncated and a
// reader never sees an empty or half-written one.
#include "testbed.hpp"
#include "tidyrig/rules/run_files/new_files.hpp"

namespace tidyrig::bases::testbed {
namespace {

const core::Name kExists{"exists"}, kStat{"stat"}, kStMode{"st_mode"}, kDunderAnd{"__and__"};
const core::Name kUnlink{"unlink"}, kFspath{"fspath"}, kIslink{"islink"}, kRealpath{"realpath"};
const core::Name kDirname{"dirname"}, kMkstemp{"mkstemp"}, kFdopen{"fdopen"}, kTime{"time"}, kSleep{"sleep"};
const core::Name kYaml{"yaml"}, kSafeDump{"safe_dump"}, kFlush{"flush"}, kFsync{"fsync"}, kFileno{"fileno"};
const core::Name kChmod{"chmod"}, kReplace{"replace"};
const core::Keywords kMkstempKeywords{"dir", "prefix", "suffix"};

// The name to write, or none.
py::object file_name(py::handle self) {
    py::object explicit_name = member(self, kTbYamlOutputFileName);
    if (core::truthy(explicit_name)) return explicit_name;
    if (!core::truthy(member(self, kJobkit))) return none();
    py::object taskid = member(self, kTaskid), runinfo_dir = member(self, kRuninfoDir);
    if (core::truthy(taskid)) return Log::form("{}/testbed_{}.actual.yaml", runinfo_dir, taskid);
    return Log::form("{}/testbed.actual.yaml", runinfo_dir);
}

// The permission bits the new file gets: those of the file it replaces, else
// those of the run's new files (never writable by every account).
py::object file_mode(const py::module_& os, const py::object& target) {
    if (core::truthy(core::call_method(core::getattr(os, kPath), kExists, target)))
        return core::call_method(core::getattr(core::call_method(os, kStat, target), kStMode), kDunderAnd,
                                 py::int_(0777));
    return py::int_(core::new_file_bits());
}

void write_file(const Scope& g, const py::object& config, py::object target) {
    py::module_ os = core::import("os");
    py::object path = core::getattr(os, kPath);
    target = core::call_method(os, kFspath, target);
    // Written through a link, as opening the link for writing would.
    if (core::truthy(core::call_method(path, kIslink, target))) target = core::call_method(path, kRealpath, target);
    py::object folder = core::call_method(path, kDirname, target);
    if (!core::truthy(folder)) folder = py::str(".");
    py::object base = core::call_method(path, kBasename, target);
    py::object prefix = py::str(".") + py::str(base) + py::str(".");
    py::tuple made =
        core::call_method(core::import("tempfile"), kMkstemp, kMkstempKeywords, folder, prefix, py::str(".tmp"));
    py::object fd = made[0], temporary = made[1];
    // Whatever fails, the temporary file goes and the error goes on.
    auto removing = core::on_scope_exit([&] { core::remove_quietly(os, kUnlink, temporary, core::Dropped::os_error); });
    {
        py::object stream = core::call_method(os, kFdopen, fd, py::str("w"));
        const auto closing = core::on_scope_exit([&] { core::call_method(stream, kClose); });
        core::call_method(g(kTime), kSleep, py::int_(1));
        core::call_method(g(kYaml), kSafeDump, config, stream);
        core::call_method(stream, kFlush);
        core::call_method(os, kFsync, core::call_method(stream, kFileno));
    }
    core::call_method(os, kChmod, temporary, file_mode(os, target));
    core::call_method(os, kReplace, temporary, target);
    removing.dismiss();
}

}  // namespace

void add_file_members(const Scope& g, py::dict& ns) {
    ns["_write_final_actual_tb_yaml_file"] = core::method(
        {g.name(), "BringUpWorkerBase._write_final_actual_tb_yaml_file", "self",
         "Writes the merged testbed as YAML when a file name is given or the job runner launched the orchestrator."},
        [g](py::handle self) {
            py::object config = member(self, kTestbedConfig);
            if (!core::truthy(config)) return;
            py::object name = file_name(self);
            if (name.is_none() || !core::truthy(name)) return;
            write_file(g, config, name);
        });
}

}  // namespace tidyrig::bases::testbed

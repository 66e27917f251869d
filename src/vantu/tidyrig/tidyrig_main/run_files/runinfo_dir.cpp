// The run-info directory: its name (the run-info root joined with the run's
// start time) and the directory itself, which each run makes as its own.
#include "run_files/run_files.hpp"
#include "run_files/stamped_names.hpp"
#include "tidyrig/rules/run_files/new_files.hpp"
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const core::Name kMkdir{"mkdir"};
// The name the constructor gave the run-info directory, with the root and
// the time it was made of, until the directory is made.
const core::Name kRuninfoNaming{"_runinfo_naming"};

// The run-info directory's name, as the constructor gave it and the
// directory was not made yet; none for a directory named otherwise.
py::object pending_naming(py::handle self) {
    py::object naming = core::getattr_or(self, kRuninfoNaming, py::none());
    if (naming.is_none()) return naming;
    py::object name = py::tuple(naming)[0];
    return name.equal(core::getattr(self, kRuninfoDir)) ? naming : none();
}

}  // namespace

void name_runinfo_dir(const Scope& g, py::handle self) {
    if (core::truthy(core::getattr(self, kLogdir))) {
        core::call_method(g(kLogger), kWarning,
                          py::str("DeprecationWarning: --logdir is deprecated. Use --runinfo-dir instead"));
        core::setattr(self, kRuninfoDir, core::getattr(self, kLogdir));
    }
    if (core::truthy(core::getattr(self, kRuninfoDir))) {
        py::object root = core::getattr(self, kRuninfoDir);
        py::object now = core::call(g(kGetTime));
        py::object name = stamped_name(g, root, now, "");
        core::setattr(self, kRuninfoDir, name);
        core::setattr(self, kRuninfoNaming, py::make_tuple(name, root, now));
    }
}

void make_runinfo_dir(const Scope& g, py::handle self) {
    py::object os = g(kOs);
    py::object naming = pending_naming(self);
    if (naming.is_none()) {
        // a directory named by the caller: it may exist already
        py::object runinfo = core::getattr(self, kRuninfoDir);
        make_run_folders(g, runinfo, kRuninfoDirectory, runinfo);
        return;
    }
    auto [name, root, time] = core::unpack<3>(naming);
    make_run_folders(g, root, kRuninfoDirectory, root);
    py::object mkdir = core::getattr(os, kMkdir);
    py::object path = take_stamped_name(g, root, time, "", "run-info directory", [&](py::handle candidate) {
        core::call(mkdir, candidate, py::int_(core::kNewFolderMode));
        refuse_foreign_folder(g, candidate, kRuninfoDirectory);
    });
    core::setattr(self, kRuninfoDir, path);
    core::setattr(self, kRuninfoNaming, Py_None);
}

}  // namespace tidyrig::tidyrig_main

// The folders the run writes into, fixed once at the start: made absolute
// before anything is made there, so that a plug-in that changes the working
// directory later (a cleaner's constructor runs in this process) cannot move
// the run's files; and, for a run as root, checked against another account
// (here, before anything is made, and again where each folder is made).
#include "run_files/run_files.hpp"
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const core::Name kAbspath{"abspath"};
const core::Name kSettingError{"SettingError"};

void make_absolute(const Scope& g, py::handle self, const core::Name& member, const char* what) {
    py::object path = core::getattr(self, member);
    if (!core::truthy(path)) return;
    try {
        core::setattr(self, member, core::call_method(core::getattr(g(kOs), kPath), kAbspath, path));
    } catch (py::error_already_set& e) {
        // a relative path where the folder the run started in was removed
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        core::raise(core::call(
            g(kSettingError),
            core::format("%s %R is relative, and the folder the run started in no longer exists", what, path.ptr())));
    }
}

}  // namespace

void fix_run_folders(const Scope& g, py::handle self) {
    make_absolute(g, self, kLogdir, "Log directory");
    make_absolute(g, self, kRuninfoDir, kRuninfoDirectory.label);
    make_absolute(g, self, kArchiveDir, kArchiveDirectory.label);
    if (core::truthy(core::getattr(self, kHelpRequested)) || core::truthy(core::getattr(self, kNoLogdir))) return;
    // the run-info directory is the deprecated option's when it is given
    py::object runinfo = core::getattr(self, kLogdir);
    if (!core::truthy(runinfo)) runinfo = core::getattr(self, kRuninfoDir);
    if (!core::truthy(runinfo)) return;
    refuse_foreign_folder(g, runinfo, kRuninfoDirectory);
    py::object archive = core::getattr(self, kArchiveDir);
    if (core::truthy(archive)) refuse_foreign_folder(g, archive, kArchiveDirectory);
}

}  // namespace tidyrig::tidyrig_main

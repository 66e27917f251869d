// For a run as root: a folder the run writes into must not lie under a
// folder that another account controls, as that account could swap the
// run's folder for a link of its choosing while the run goes on. A folder
// the run makes late (the archive's) is checked where it is made: another
// account may have made it, or put a link in its place, meanwhile.
#include "run_files/folder_owners.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tidyrig/rules/run_files/foreign_paths.hpp"
#include "tidyrig/rules/run_files/new_files.hpp"

namespace tidyrig::tidyrig_main {
namespace {

using namespace names;  // NOLINT: the module's own shared names

const core::Name kFsencode{"fsencode"};
const core::Name kAbspath{"abspath"};
const core::Name kTempfile{"tempfile"};
const core::Name kGettempdir{"gettempdir"};
const core::Name kSettingError{"SettingError"};
const core::Name kUnfitFileKind{"unfit_file_kind"};

std::string fs_bytes(const core::Scope& g, py::handle path) {
    return py::bytes(core::call_method(g(kOs), kFsencode, path));
}

// The refusal of `shown` (named as `what`) when a folder from the root down
// to `path` (absolute) is one another account controls.
void refuse_if_foreign(const core::Scope& g, const std::string& path, const RunFolder& what, const std::string& shown) {
    const std::string why = core::foreign_folder_above(path);
    if (why.empty()) return;
    const std::string text = std::string(what.label) + " " + shown + " refused: " + why + "; " + what.advice;
    core::raise(core::call(g(kSettingError), core::os_text(text)));
}

// The one line of a run folder that cannot be made: `why` of `folder`, and
// the option that names another place.
[[noreturn]] void cannot_make(const core::Scope& g, const RunFolder& what, const std::string& shown,
                              const std::string& folder, const std::string& why) {
    const std::string text = std::string(what.label) + " " + shown + " cannot be made: " + folder + " " + why +
                             "; give " + what.option + " a folder this account can write";
    core::raise(core::call(g(kSettingError), core::os_text(text)));
}

// The error of making or reaching `folder` (errno): a full disk is the run's
// out-of-room error, as any write's; any other is told in one line.
[[noreturn]] void folder_error(const core::Scope& g, const RunFolder& what, const std::string& shown,
                               const std::string& folder) {
    const int error = errno;
    if (error == ENOSPC || error == EDQUOT) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, core::os_text(folder).ptr());
        throw py::error_already_set();
    }
    cannot_make(g, what, shown, folder, std::string("(") + std::strerror(error) + ")");
}

// What `folder`, which is no folder, is: as the input files name it.
std::string no_folder(const core::Scope& g, const std::string& folder) {
    py::object kind = core::call(g(kUnfitFileKind), core::os_text(folder));
    return "is " + (kind.is_none() ? std::string("a file") : std::string(py::str(kind))) + ", not a folder";
}

}  // namespace

// The temporary folder and the log directory in it follow TMPDIR; the run's
// own folders follow their options.
const RunFolder kTemporaryFolder{"Temporary folder", "give TMPDIR a folder that only root can write", "TMPDIR"};
const RunFolder kLogDirectory{"Log directory", "give TMPDIR a folder that only root can write", "TMPDIR"};
const RunFolder kRuninfoDirectory{
    "Run-info directory", "give -runinfo_dir and -archive_dir a folder that only root can write", "-runinfo_dir"};
const RunFolder kArchiveDirectory{
    "Archive directory", "give -runinfo_dir and -archive_dir a folder that only root can write", "-archive_dir"};

void refuse_foreign_folder(const core::Scope& g, py::handle path, const RunFolder& what) {
    if (::geteuid() != 0) return;
    const std::string bytes = fs_bytes(g, path);
    if (bytes.empty() || bytes.front() != '/') return;
    refuse_if_foreign(g, bytes, what, bytes);
}

void refuse_foreign_tempdir(const core::Scope& g) {
    if (::geteuid() != 0) return;
    refuse_foreign_folder(g, core::call_method(core::import(kTempfile), kGettempdir), kTemporaryFolder);
}

void make_run_folders(const core::Scope& g, py::handle path, const RunFolder& what, py::handle shown) {
    const bool as_root = ::geteuid() == 0;
    const std::string bytes = fs_bytes(g, core::call_method(core::getattr(g(kOs), kPath), kAbspath, path));
    const std::string shown_bytes = fs_bytes(g, shown);
    for (const std::string& folder : core::prefixes(bytes)) {
        // mkdir makes no folder through a link in its place; as root, each
        // folder is checked before a folder is made in it
        struct stat st{};
        if (::lstat(folder.c_str(), &st) != 0) {
            if (errno != ENOENT) folder_error(g, what, shown_bytes, folder);
            if (!core::make_new_folder(folder) && errno != EEXIST) folder_error(g, what, shown_bytes, folder);
        }
        if (as_root) refuse_if_foreign(g, folder, what, shown_bytes);
        if (::stat(folder.c_str(), &st) != 0) folder_error(g, what, shown_bytes, folder);
        if (!S_ISDIR(st.st_mode)) cannot_make(g, what, shown_bytes, folder, no_folder(g, folder));
    }
}

}  // namespace tidyrig::tidyrig_main

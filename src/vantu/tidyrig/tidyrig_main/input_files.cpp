// The testbed and clean files are read, and copied into the run-info
// directory, only when each is a regular file (after links) or the null
// device (an empty file): a named pipe would hold the run without a word,
// and a device such as /dev/zero would fill the disk through the copy.
#include <sys/stat.h>

#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const char* const kErrorDoc =
    "A testbed or clean file that is no regular file: its text names the file\n"
    "and what it is.\n";
const char* const kOneLineDoc = "The line the run's failure report shows for this error: its text.";

const core::Name kInputFileError{"InputFileError"};
const core::Name kStat{"stat"};
const core::Name kFspath{"fspath"};
const core::Name kPathLike{"PathLike"};
const core::Name kDevnull{"devnull"};
const core::Name kStMode{"st_mode"};
const core::Name kStRdev{"st_rdev"};
const core::Name kNewline{"\n"};

// A file name as the loaders take one: a path-like object, or a text without
// a line break (a text with one is YAML itself).
bool names_a_file(const Scope& g, py::handle source) {
    if (PyUnicode_Check(source.ptr())) {
        const int holds = PySequence_Contains(source.ptr(), kNewline.ptr());
        if (holds < 0) throw py::error_already_set();
        return holds == 0;
    }
    const int path_like = PyObject_IsInstance(source.ptr(), core::getattr(g(kOs), kPathLike).ptr());
    if (path_like < 0) throw py::error_already_set();
    return path_like == 1;
}

// What the file is when it is no regular file and not the null device;
// none otherwise, also when it cannot be looked at (its reader then fails
// as it always did).
const char* unfit_kind(const Scope& g, py::handle path) {
    py::object os = g(kOs);
    py::object status;
    try {
        status = core::call_method(os, kStat, path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return nullptr;
    }
    const auto mode = static_cast<mode_t>(core::to_long(core::getattr(status, kStMode)));
    if (S_ISREG(mode)) return nullptr;
    if (S_ISCHR(mode)) {
        py::object null_status = core::call_method(os, kStat, core::getattr(os, kDevnull));
        if (core::getattr(status, kStRdev).equal(core::getattr(null_status, kStRdev))) return nullptr;
        return "a character device";
    }
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

void check_file(const Scope& g, py::handle source, const char* what) {
    if (source.is_none() || !names_a_file(g, source)) return;
    py::object path = core::call_method(g(kOs), kFspath, source);
    if (const char* kind = unfit_kind(g, path))
        core::raise(core::call(
            g(kInputFileError),
            core::format("%s file %R: cannot be read: it is %s, not a regular file", what, path.ptr(), kind)));
}

}  // namespace

py::object make_input_file_error(const Scope& g) {
    py::dict ns;
    ns["__doc__"] = py::str(kErrorDoc);
    ns["__tidyrig_one_line__"] = core::method({g.name(), "InputFileError.__tidyrig_one_line__", "self", kOneLineDoc},
                                              [](py::handle self) -> py::object { return py::str(self); });
    return core::make_class(g.name(), "InputFileError", py::make_tuple(py::handle(PyExc_OSError)), ns);
}

void check_input_files(const Scope& g, py::handle self) {
    check_file(g, core::getattr(self, kTestbedFile), "Testbed");
    py::object files = core::getattr(self, kCleanFiles);
    if (!PyList_Check(files.ptr()) && !PyTuple_Check(files.ptr())) return;
    for (py::handle file : files) check_file(g, file, "Clean");
}

}  // namespace tidyrig::tidyrig_main

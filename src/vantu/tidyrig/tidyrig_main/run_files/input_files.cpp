// The testbed and clean files are read, and copied into the run-info
// directory, only when each is a regular file (after links) or the null
// device (an empty file), by the rule of the settings file: a named pipe
// would hold the run without a word, and a device such as /dev/zero would
// fill the disk through the copy. A copy keeps its source's permission
// bits (as cp does): the run-info directory holds the inputs as given,
// credentials included.
#include "run_files/run_files.hpp"
#include "tidyrig/rules/run_files/new_files.hpp"
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const char* const kErrorDoc =
    "A testbed or clean file that is no regular file: its text names the file\n"
    "and what it is.\n";
const char* const kOneLineDoc = "The line the run's failure report shows for this error: its text.";

const core::Name kInputFileError{"InputFileError"};
const core::Name kUnfitFileKind{"unfit_file_kind"};
const core::Name kInputFileProblem{"input_file_problem"};
const core::Name kFspath{"fspath"};
const core::Name kPathLike{"PathLike"};
const core::Name kNewline{"\n"};
const core::Name kFstat{"fstat"};
const core::Name kFileno{"fileno"};
const core::Name kStMode{"st_mode"};
const core::Name kCopyfileobj{"copyfileobj"};
const core::Name kSuppressContext{"__suppress_context__"};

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

// What the file is when it is no regular file and not the null device, by
// the rule the settings file is read by (`unfit_file_kind`); none
// otherwise, also when it cannot be looked at (its reader then fails as it
// always did).
py::object unfit_kind(const Scope& g, py::handle path) {
    try {
        return core::call(g(kUnfitFileKind), path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return none();
    }
}

void check_file(const Scope& g, py::handle source, const char* what) {
    if (source.is_none() || !names_a_file(g, source)) return;
    py::object path = core::call_method(g(kOs), kFspath, source);
    py::object kind = unfit_kind(g, path);
    if (!kind.is_none())
        core::raise(core::call(
            g(kInputFileError),
            core::format("%s file %R: cannot be read: it is %S, not a regular file", what, path.ptr(), kind.ptr())));
}

void refuse_unreadable(const Scope& g, py::handle source, const char* what) {
    if (source.is_none() || !names_a_file(g, source)) return;
    py::object path = core::call_method(g(kOs), kFspath, source);
    py::object problem = core::call(g(kInputFileProblem), path);
    if (problem.is_none()) return;
    py::object error = core::call(g(kInputFileError), core::format("%s file %R: %S", what, path.ptr(), problem.ptr()));
    // The loader's error may quote the file's text, a password included:
    // it is not kept as this one's context.
    core::setattr(error, kSuppressContext, py::bool_(true));
    core::raise(error);
}

void close(py::handle file) { core::call_method(file, kClose); }

}  // namespace

// The copy is made with the source's bits from the start: a testbed that
// holds device passwords, readable by its owner alone, is never readable by
// another account in the run-info directory, not even for a moment.
void copy_input_file(const Scope& g, py::handle source, py::handle target) {
    py::object os = g(kOs);
    py::object reading = core::call(g(kOpen), source, py::str("rb"));
    auto closing_source = core::on_scope_exit([&] { close(reading); });
    py::object status = core::call_method(os, kFstat, core::call_method(reading, kFileno));
    const auto bits = static_cast<mode_t>(core::to_long(core::getattr(status, kStMode)) & 0777);
    py::object writing = core::open_new_stream(g(kOpen), target, "wb", bits);
    auto closing_target = core::on_scope_exit([&] { close(writing); });
    core::call_method(g(kShutil), kCopyfileobj, reading, writing);
}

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

void refuse_unreadable_inputs(const Scope& g, py::handle sources, const char* what) {
    if (!PyList_Check(sources.ptr()) && !PyTuple_Check(sources.ptr())) return refuse_unreadable(g, sources, what);
    for (py::handle source : sources) refuse_unreadable(g, source, what);
}

}  // namespace tidyrig::tidyrig_main

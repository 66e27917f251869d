// The core's rules for the run's own files and its user, offered to Python
// code outside the modules (the platform's reporter, task log and runtime
// record), so that one rule decides everywhere.
#include <string>

#include "home.hpp"
#include "tidyrig/core/errors.hpp"
#include "tidyrig/core/os_text.hpp"
#include "tidyrig/rules/run_files/foreign_paths.hpp"
#include "tidyrig/rules/run_files/login_name.hpp"
#include "tidyrig/rules/run_files/new_files.hpp"

namespace tidyrig::core {
namespace {

PyObject* login_name_entry(PyObject*, PyObject*) {
    return translate_errors([&]() -> PyObject* { return login_name().release().ptr(); });
}

// open_new_file(path, flags, /, *, mode=0o664): an opener for Python's `open`.
PyObject* open_new_file_entry(PyObject*, PyObject* args, PyObject* keywords) {
    return translate_errors([&]() -> PyObject* {
        // The empty names make path and flags positional-only, and "$" makes mode keyword-only.
        // This matches Python's opener call opener(path, flags).
        static const char* const kParameters[] = {"", "", "mode", nullptr};
        PyObject* path = nullptr;
        int flags = 0;
        // When no mode is given, this default of 0o664 applies.
        unsigned int mode = kNewFileMode;
        // PyUnicode_FSConverter accepts a str, bytes or path-like object and yields a new bytes
        // reference in path.
        if (!PyArg_ParseTupleAndKeywords(args, keywords, "O&i|$I:open_new_file", const_cast<char**>(kParameters),
                                         PyUnicode_FSConverter, &path, &flags, &mode))
            return nullptr;
        // Stealing the converted bytes makes sure they are released on return and also when
        // open_new_file throws.
        const auto owned = py::reinterpret_steal<py::bytes>(path);
        // The descriptor goes back to open as an int. A failure surfaces as the Python error that
        // open_new_file throws, which translate_errors passes on.
        return PyLong_FromLong(open_new_file(std::string(owned), flags, static_cast<mode_t>(mode)));
    });
}

// foreign_path(path): why another account controls `path` (absolute), or None.
PyObject* foreign_path_entry(PyObject*, PyObject* path) {
    return translate_errors([&]() -> PyObject* {
        PyObject* bytes = nullptr;
        // If the path cannot be converted, the converter has already set the error, so null is
        // returned at once.
        if (!PyUnicode_FSConverter(path, &bytes)) return nullptr;
        const std::string why = foreign_path(std::string(py::reinterpret_steal<py::bytes>(bytes)));
        // An empty reason means no other account controls the path or any folder above it.
        if (why.empty()) return py::none().release().ptr();
        return os_text(why).release().ptr();
    });
}

// Every entry here ignores its self argument, so the functions are made without one.
PyMethodDef kRules[] = {
    {"foreign_path", foreign_path_entry, METH_O,
     "foreign_path(path, /)\n--\n\nWhy another account than root (or the sudo account) controls the file or folder "
     "`path` (absolute) or a folder above it, or None."},
    {"login_name", login_name_entry, METH_NOARGS,
     "login_name()\n--\n\nThe invoking user's login name, or the user id as text when the user has none."},
    {"open_new_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(open_new_file_entry)),
     METH_VARARGS | METH_KEYWORDS,
     "open_new_file(path, flags, /, *, mode=0o664)\n--\n\n"
     "Opens `path` as a new file (an opener for `open`): created exclusively, never through a link, never "
     "writable by every account; returns the descriptor."},
};

}  // namespace

void add_run_rules(py::module_ m) {
    for (PyMethodDef& rule : kRules) {
        auto function = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&rule, nullptr, m.attr("__name__").ptr()));
        if (!function) throw py::error_already_set();
        m.attr(rule.ml_name) = function;
    }
    // The folder mode 0o775 is exposed so that Python code makes folders with the same mode as the
    // core.
    m.attr("NEW_FOLDER_MODE") = py::int_(kNewFolderMode);
}

}  // namespace tidyrig::core

// The call path of C++-bodied functions: binds a call's arguments to the
// parameter list (Python's rules and error texts) and runs the body. Calls
// count against Python's recursion limit. The function objects themselves
// are of the one type the core's home module holds for the process (see
// home_api.hpp); each object calls back into the module that made it.
#include <memory>

#include "home_api.hpp"
#include "tidyrig/core/errors.hpp"
#include "tidyrig/core/recursion_guard.hpp"
#include "tidyrig/core/text.hpp"

namespace tidyrig::core {
namespace {

const FunctionRecord& record_of(PyObject* self) { return *reinterpret_cast<FunctionHead*>(self)->rec; }

}  // namespace

// Python's own rule: the interned name first, by identity, then by text.
// A positional-only parameter is never named by a keyword.
std::size_t parameter_named(const FunctionRecord& rec, PyObject* key) {
    const auto& names = rec.names;
    const std::size_t first = rec.sig.positional_only_count();
    for (std::size_t i = first; i < names.size(); ++i)
        if (names[i].ptr() == key) return i;
    for (std::size_t i = first; i < names.size(); ++i)
        if (same_text(names[i].ptr(), key)) return i;
    return kNoParam;
}

namespace {

struct KeywordSource {
    const FunctionRecord* rec;
    PyObject* kwnames;
};

std::size_t match_keyword(const void* context, std::size_t k) {
    const auto* source = static_cast<const KeywordSource*>(context);
    return parameter_named(*source->rec, PyTuple_GET_ITEM(source->kwnames, static_cast<Py_ssize_t>(k)));
}

// The positional-only parameters the call's keywords name, as Python lists
// them ("a, b", in parameter order), or null when there are none.
py::object positional_only_keywords(const FunctionRecord& rec, PyObject* kwnames) {
    py::list found;
    for (std::size_t i = 0; i < rec.sig.positional_only_count(); ++i) {
        PyObject* name = rec.names[i].ptr();
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k)
            if (PyTuple_GET_ITEM(kwnames, k) == name || same_text(PyTuple_GET_ITEM(kwnames, k), name)) {
                found.append(name);
                break;
            }
    }
    if (found.empty()) return py::object();
    return join(py::str(", "), found);
}

void set_bind_error(const FunctionRecord& rec, const BindFailure& failure, PyObject* kwnames) {
    PyObject* key = failure.kind == BindFailure::Kind::Other
                        ? nullptr
                        : PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(failure.keyword));
    if (failure.kind == BindFailure::Kind::UnexpectedKeyword) {
        if (py::object names = positional_only_keywords(rec, kwnames)) {
            PyErr_Format(PyExc_TypeError, "%s got some positional-only arguments passed as keyword arguments: '%U'",
                         failure.text.c_str(), names.ptr());
            return;
        }
    }
    switch (failure.kind) {
        case BindFailure::Kind::UnexpectedKeyword:
#if PY_VERSION_HEX >= 0x030D0000
            if (PyObject* meant = keyword_suggestion(rec, key)) {
                PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'. Did you mean '%S'?",
                             failure.text.c_str(), key, meant);
                break;
            }
#else
            (void)rec;
#endif
            PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", failure.text.c_str(), key);
            break;
        case BindFailure::Kind::MultipleValues:
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%S'", failure.text.c_str(), key);
            break;
        default: PyErr_SetString(PyExc_TypeError, failure.text.c_str());
    }
}

constexpr std::size_t kInlineParams = 16;

PyObject* run(const FunctionRecord& rec, const Args& a) {
    py::object result = rec.body(a);
    return result ? result.release().ptr() : py::none().release().ptr();
}

// Python's TypeError for a call that does not bind.
PyObject* refuse(const FunctionRecord& rec, std::size_t nargs, PyObject* kwnames) {
    const std::size_t nnamed = rec.sig.named_count();
    std::unique_ptr<Slot[]> slots(new Slot[nnamed ? nnamed : 1]);
    const std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    const KeywordSource source{&rec, kwnames};
    BindFailure failure;
    if (rec.sig.bind(nargs, nkw, match_keyword, &source, slots.get(), failure)) {
        PyErr_SetString(PyExc_SystemError, "argument binding disagrees with itself");
        return nullptr;
    }
    set_bind_error(rec, failure, kwnames);
    return nullptr;
}

// Binds without allocating; anything short of a good call goes to `refuse`,
// which finds Python's error text.
PyObject* bind_and_run(const FunctionRecord& rec, PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
    const std::size_t nnamed = rec.sig.named_count();
    const std::size_t argcount = rec.sig.positional_count();
    // The common call: every parameter given by position, no keywords. The
    // values are the caller's own array.
    if (!kwnames && nargs == nnamed && nnamed == argcount) return run(rec, Args(rec, args, nargs, nullptr, args));
    if (nargs > argcount && !rec.sig.has_var_positional()) return refuse(rec, nargs, kwnames);

    PyObject* inline_values[kInlineParams];
    std::unique_ptr<PyObject*[]> heap_values;
    PyObject** values = inline_values;
    if (nnamed > kInlineParams) {
        heap_values.reset(new PyObject*[nnamed]);
        values = heap_values.get();
    }
    const std::size_t given = nargs < argcount ? nargs : argcount;
    for (std::size_t i = 0; i < given; ++i) values[i] = args[i];
    for (std::size_t i = given; i < nnamed; ++i) values[i] = nullptr;
    if (kwnames) {
        const auto nkw = static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
        for (std::size_t k = 0; k < nkw; ++k) {
            const std::size_t i = parameter_named(rec, PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(k)));
            if (i == kNoParam) {
                if (!rec.sig.has_var_keyword()) return refuse(rec, nargs, kwnames);
                continue;
            }
            if (values[i]) return refuse(rec, nargs, kwnames);
            values[i] = args[nargs + k];
        }
    }
    for (std::size_t i = given; i < nnamed; ++i) {
        if (values[i]) continue;
        values[i] = rec.defaults[i].ptr();
        if (!values[i]) return refuse(rec, nargs, kwnames);
    }
    return run(rec, Args(rec, args, nargs, kwnames, values));
}

PyObject* call(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    // A call counts against the recursion limit as a Python function's does,
    // and says so in the same words.
    if (!enter_recursive_call("")) return nullptr;
    // The binding allocates too (a long parameter list, the text of a
    // refused call): its C++ errors reach the caller as the body's do.
    PyObject* result = translate_errors([&] {
        return bind_and_run(record_of(self), args, static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)), kwnames);
    });
    leave_recursive_call();
    return result;
}

}  // namespace

py::object new_function_object(std::unique_ptr<FunctionRecord> rec) {
    const HomeApi& api = home_api();
    PyObject* f = api.new_function(rec.release(), call);
    if (!f) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(f);
}

}  // namespace tidyrig::core

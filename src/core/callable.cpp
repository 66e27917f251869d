// Creation of C++-bodied functions and the views of one call's arguments.
#include "tidyrig/core/callable.hpp"

#include <memory>
#include <stdexcept>
#include <vector>

#include "function_record.hpp"
#include "tidyrig/core/errors.hpp"
#include "tidyrig/core/values.hpp"

namespace tidyrig::core {

Args::Args(const FunctionRecord& rec, PyObject* const* args, std::size_t nargs, PyObject* kwnames,
           PyObject* const* values)
    : rec_(rec), args_(args), nargs_(nargs), kwnames_(kwnames), values_(values) {}

// Points just past the named positional parameters; only extra_positional_count() entries may be
// read from it.
PyObject* const* Args::extra_positional() const { return args_ + rec_.sig.positional_count(); }

std::size_t Args::extra_positional_count() const {
    const std::size_t first = rec_.sig.positional_count();
    // With positional_count 2, five positional arguments give 3 extra and one gives 0, not an
    // unsigned wrap.
    return nargs_ > first ? nargs_ - first : 0;
}

py::tuple Args::varargs() const {
    const std::size_t n = extra_positional_count();
    PyObject* const* first = extra_positional();
    py::tuple out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The caller's argument array is borrowed, and PyTuple_SET_ITEM steals a reference, so
        // each item gains one first.
        Py_INCREF(first[i]);
        PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), first[i]);
    }
    return out;
}

bool Args::is_extra_keyword(std::size_t k) const {
    // A keyword is extra when parameter_named finds no parameter for it, so it belongs to
    // **kwargs.
    return parameter_named(rec_, PyTuple_GET_ITEM(kwnames_, static_cast<Py_ssize_t>(k))) == kNoParam;
}

std::size_t Args::extra_keyword_count() const {
    std::size_t count = 0;
    for_each_extra_keyword([&](PyObject*, PyObject*) { ++count; });
    return count;
}

// Calls `fn` with `self` (when given), the extra positional values and the extra keywords, in
// their call order.
py::object Args::forward(py::handle fn, py::handle self) const {
    const std::size_t npos = extra_positional_count();
    const std::size_t nkw = extra_keyword_count();
    const std::size_t nself = self ? 1 : 0;
    // One free slot first (PY_VECTORCALL_ARGUMENTS_OFFSET), then the values.
    std::vector<PyObject*> argv(1 + nself + npos + nkw);
    // For example, self, two extra positionals and one extra keyword fill argv[1..4], and three of
    // them count as positional.
    std::size_t at = 1;
    if (self) argv[at++] = self.ptr();
    for (std::size_t i = 0; i < npos; ++i) argv[at++] = extra_positional()[i];
    py::object names;
    if (nkw) {
        // When every keyword is extra, the caller's kwnames tuple already lists them in value
        // order and is reused; otherwise a fresh tuple holds only the extra names.
        const bool all_extra = nkw == static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames_));
        if (all_extra)
            names = py::reinterpret_borrow<py::object>(kwnames_);
        else
            names = py::reinterpret_steal<py::object>(PyTuple_New(static_cast<Py_ssize_t>(nkw)));
        if (!names) throw py::error_already_set();
        Py_ssize_t k = 0;
        for_each_extra_keyword([&](PyObject* name, PyObject* value) {
            argv[at++] = value;
            if (!all_extra) {
                // PyTuple_SET_ITEM steals the reference, and the caller's kwnames tuple still owns
                // its own.
                Py_INCREF(name);
                PyTuple_SET_ITEM(names.ptr(), k, name);
            }
            ++k;
        });
    }
    return checked(PyObject_Vectorcall(fn.ptr(), argv.data() + 1, detail::vectorcall_args(nself + npos),
                                       names ? names.ptr() : nullptr));
}

py::dict Args::varkw() const {
    py::dict out;
    for_each_extra_keyword([&](PyObject* name, PyObject* value) {
        if (PyDict_SetItem(out.ptr(), name, value) < 0) throw py::error_already_set();
    });
    return out;
}

py::object make_function(const FunctionSpec& spec, Body body, std::size_t parameters_taken) {
    auto rec = std::make_unique<FunctionRecord>(
        FunctionRecord{Signature(spec.qualname, spec.params), {}, {}, std::move(body), spec.doc, spec.module});
    // kAnyCount skips the check; a mismatch is a programming error, reported when the function is
    // made rather than when it is called.
    if (parameters_taken != kAnyCount && parameters_taken != rec->sig.named_count())
        throw std::logic_error(spec.qualname + ": the body takes " + std::to_string(parameters_taken) +
                               " parameters, the list (" + spec.params + ") names " +
                               std::to_string(rec->sig.named_count()));
    py::object literal_eval;
    for (const auto& p : rec->sig.params()) {
        if (p.kind != Param::Kind::PositionalOrKeyword && p.kind != Param::Kind::KeywordOnly) continue;
        PyObject* name = PyUnicode_InternFromString(p.name.c_str());
        if (!name) throw py::error_already_set();
        rec->names.push_back(py::reinterpret_steal<py::object>(name));
        // A default given in the spec wins over the parameter list's default text, which
        // ast.literal_eval evaluates, imported only the first time a parameter needs it.
        const auto it = spec.defaults.find(p.name);
        if (it != spec.defaults.end()) {
            rec->defaults.push_back(it->second);
        } else if (p.default_text) {
            if (!literal_eval) literal_eval = py::module_::import("ast").attr("literal_eval");
            rec->defaults.push_back(literal_eval(*p.default_text));
        } else {
            // The empty entry keeps defaults aligned with names; binding refuses a call that
            // leaves such a parameter without a value.
            rec->defaults.emplace_back();
        }
    }
    return new_function_object(std::move(rec));
}

py::object property(py::object fget, py::object fset, const std::string& doc) {
    // With no doc, None is passed, so property takes the getter's docstring.
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type))(
        fget, fset, py::none(), doc.empty() ? py::object(py::none()) : py::str(doc));
}

py::object make_class(const std::string& module, const std::string& name, py::tuple bases, py::dict ns,
                      py::object metaclass) {
    // Set only when absent, so the caller's own entries win; `ns` itself is changed.
    if (!ns.contains("__module__")) ns["__module__"] = module;
    if (!ns.contains("__qualname__")) ns["__qualname__"] = name;
    // A None metaclass means the builtin type.
    if (metaclass.is_none()) metaclass = py::reinterpret_borrow<py::object>(type_type());
    return metaclass(name, bases, ns);
}

}  // namespace tidyrig::core

// Creation of C++-bodied functions and the views of one call's arguments.
#include "tidyrig/core/callable.hpp"

#include <memory>
#include <stdexcept>
#include <vector>

#include "function_record.hpp"
#include "tidyrig/core/errors.hpp"
#include "tidyrig/core/values.hpp"

namespace tidyrig::core {

Args::Args(const FunctionRecord& rec, PyObject* const* args, std::size_t nargs, PyObject* kwnames, const Slot* slots,
           PyObject* const* values)
    : rec_(rec), args_(args), nargs_(nargs), kwnames_(kwnames), slots_(slots), values_(values) {}

py::object Args::operator[](const char* name) const {
    const auto idx = rec_.sig.index_of(name);
    if (!idx) throw std::logic_error(rec_.sig.qualname() + ": no parameter " + name);
    return py::reinterpret_borrow<py::object>(values_[*idx]);
}

PyObject* const* Args::extra_positional() const { return args_ + rec_.sig.positional_count(); }

std::size_t Args::extra_positional_count() const {
    const std::size_t first = rec_.sig.positional_count();
    return nargs_ > first ? nargs_ - first : 0;
}

py::tuple Args::varargs() const {
    const std::size_t n = extra_positional_count();
    PyObject* const* first = extra_positional();
    py::tuple out(n);
    for (std::size_t i = 0; i < n; ++i) {
        Py_INCREF(first[i]);
        PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), first[i]);
    }
    return out;
}

bool Args::is_extra_keyword(std::size_t k) const {
    const std::size_t n = rec_.sig.named_count();
    for (std::size_t i = 0; i < n; ++i)
        if (slots_[i].source == Slot::Source::Keyword && slots_[i].index == k) return false;
    return true;
}

std::size_t Args::extra_keyword_count() const {
    std::size_t count = 0;
    for_each_extra_keyword([&](PyObject*, PyObject*) { ++count; });
    return count;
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
        const auto it = spec.defaults.find(p.name);
        if (it != spec.defaults.end()) {
            rec->defaults.push_back(it->second);
        } else if (p.default_text) {
            if (!literal_eval) literal_eval = py::module_::import("ast").attr("literal_eval");
            rec->defaults.push_back(literal_eval(*p.default_text));
        } else {
            rec->defaults.emplace_back();
        }
    }
    return new_function_object(std::move(rec));
}

py::object property(py::object fget, py::object fset, const std::string& doc) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type))(
        fget, fset, py::none(), doc.empty() ? py::object(py::none()) : py::str(doc));
}

py::object super(const ClassCell& cls, py::handle self) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PySuper_Type))(*cls, self);
}

py::object make_class(const std::string& module, const std::string& name, py::tuple bases, py::dict ns,
                      py::object metaclass) {
    if (!ns.contains("__module__")) ns["__module__"] = module;
    if (!ns.contains("__qualname__")) ns["__qualname__"] = name;
    if (metaclass.is_none()) metaclass = py::reinterpret_borrow<py::object>(type_type());
    return metaclass(name, bases, ns);
}

}  // namespace tidyrig::core

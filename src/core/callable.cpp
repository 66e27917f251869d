#include "tidyrig/core/callable.hpp"

#include <memory>
#include <vector>

#include "function_record.hpp"
#include "tidyrig/core/errors.hpp"
#include "tidyrig/core/values.hpp"

namespace tidyrig::core {

Args::Args(const FunctionRecord& rec, PyObject* const* args, std::size_t nargs, PyObject* kwnames,
           const Binding& binding)
    : rec_(rec), args_(args), nargs_(nargs), kwnames_(kwnames), binding_(binding) {}

std::size_t Args::index(const char* name) const {
    const auto idx = rec_.sig.index_of(name);
    if (!idx) throw std::logic_error(rec_.sig.qualname() + ": no parameter " + name);
    return *idx;
}

py::object Args::operator[](const char* name) const {
    const auto i = index(name);
    const Slot& s = binding_.slots[i];
    switch (s.source) {
        case Slot::Source::Positional: return py::reinterpret_borrow<py::object>(args_[s.index]);
        case Slot::Source::Keyword: return py::reinterpret_borrow<py::object>(args_[nargs_ + s.index]);
        case Slot::Source::Default: break;
    }
    return rec_.defaults[i];
}

py::tuple Args::varargs() const {
    const std::size_t first = binding_.first_extra_positional;
    py::tuple out(nargs_ > first ? nargs_ - first : 0);
    for (std::size_t i = first; i < nargs_; ++i) out[i - first] = py::reinterpret_borrow<py::object>(args_[i]);
    return out;
}

py::dict Args::varkw() const {
    py::dict out;
    for (auto k : binding_.extra_keywords)
        out[PyTuple_GET_ITEM(kwnames_, static_cast<Py_ssize_t>(k))] =
            py::reinterpret_borrow<py::object>(args_[nargs_ + k]);
    return out;
}

py::object function(const FunctionSpec& spec, Body body) {
    auto rec = std::make_unique<FunctionRecord>(
        FunctionRecord{Signature(spec.qualname, spec.params), {}, std::move(body), spec.doc});
    const auto literal_eval = py::module_::import("ast").attr("literal_eval");
    for (const auto& p : rec->sig.params()) {
        if (p.kind != Param::Kind::PositionalOrKeyword && p.kind != Param::Kind::KeywordOnly) continue;
        const auto it = spec.defaults.find(p.name);
        if (it != spec.defaults.end())
            rec->defaults.push_back(it->second);
        else if (p.default_text)
            rec->defaults.push_back(literal_eval(*p.default_text));
        else
            rec->defaults.emplace_back();
    }
    return new_function_object(std::move(rec), spec.module);
}

// Functions bind as methods by themselves; the separate name keeps call
// sites saying what they build.
py::object method(const FunctionSpec& spec, Body body) { return function(spec, std::move(body)); }

py::object property(py::object fget, py::object fset, const std::string& doc) {
    const auto builtins = py::module_::import("builtins");
    return builtins.attr("property")(fget, fset, py::none(), doc.empty() ? py::object(py::none()) : py::str(doc));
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

#include "tidyrig/core/callable.hpp"

#include <memory>
#include <vector>

#include "tidyrig/core/errors.hpp"
#include "tidyrig/core/values.hpp"

namespace tidyrig::core {

struct FunctionRecord {
    Signature sig;
    std::vector<py::object> defaults;  // per named parameter; null when it has none
    Body body;
    std::string name;
    std::string doc;  // text signature block followed by the documentation
    PyMethodDef def{};
};

namespace {

constexpr const char* kCapsule = "tidyrig.function";

std::vector<std::string> keyword_names(PyObject* kwnames) {
    std::vector<std::string> out;
    if (!kwnames) return out;
    const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.emplace_back(PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, i)));
    return out;
}

PyObject* trampoline(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto* rec = static_cast<FunctionRecord*>(PyCapsule_GetPointer(capsule, kCapsule));
    if (!rec) return nullptr;
    return translate_errors([&]() -> PyObject* {
        std::string error;
        const auto binding = rec->sig.bind(static_cast<std::size_t>(nargs), keyword_names(kwnames), error);
        if (!binding) throw py::type_error(error);
        const Args a(*rec, args, static_cast<std::size_t>(nargs), kwnames, *binding);
        py::object result = rec->body(a);
        return result ? result.release().ptr() : py::none().release().ptr();
    });
}

void free_record(PyObject* capsule) {
    delete static_cast<FunctionRecord*>(PyCapsule_GetPointer(capsule, kCapsule));
}

}  // namespace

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

bool Args::given(const char* name) const { return binding_.slots[index(name)].source != Slot::Source::Default; }

py::tuple Args::varargs() const {
    const std::size_t first = binding_.first_extra_positional;
    py::tuple out(nargs_ > first ? nargs_ - first : 0);
    for (std::size_t i = first; i < nargs_; ++i)
        out[i - first] = py::reinterpret_borrow<py::object>(args_[i]);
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
    auto rec = std::make_unique<FunctionRecord>(FunctionRecord{Signature(spec.qualname, spec.params), {}, std::move(body), {}, {}, {}});
    const auto literal_eval = py::module_::import("ast").attr("literal_eval");
    for (const auto& p : rec->sig.params()) {
        if (p.kind != Param::Kind::PositionalOrKeyword && p.kind != Param::Kind::KeywordOnly) continue;
        const auto it = spec.defaults.find(p.name);
        if (it != spec.defaults.end()) rec->defaults.push_back(it->second);
        else if (p.default_text) rec->defaults.push_back(literal_eval(*p.default_text));
        else rec->defaults.emplace_back();
    }
    rec->name = rec->sig.name();
    // "name(sig)\n--\n\n" is how the host stores a builtin's text signature.
    rec->doc = rec->name + rec->sig.text_signature() + "\n--\n\n" + spec.doc;
    rec->def.ml_name = rec->name.c_str();
    rec->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&trampoline));
    rec->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    rec->def.ml_doc = rec->doc.c_str();

    PyMethodDef* def = &rec->def;
    py::object capsule = py::reinterpret_steal<py::object>(PyCapsule_New(rec.get(), kCapsule, &free_record));
    if (!capsule) throw py::error_already_set();
    rec.release();  // owned by the capsule from here on
    py::str module(spec.module);
    PyObject* fn = PyCFunction_NewEx(def, capsule.ptr(), module.ptr());
    if (!fn) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(fn);
}

py::object method(const FunctionSpec& spec, Body body) {
    py::object fn = function(spec, std::move(body));
    PyObject* m = PyInstanceMethod_New(fn.ptr());
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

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

// The core's masking rules offered to Python code outside the modules (the
// platform's environment record and log viewer), so that one rule decides
// everywhere. Plain built-in functions: the home's own function type needs
// the home loaded first.
#include "home.hpp"

#include "tidyrig/core/errors.hpp"
#include "tidyrig/rules/secrets/private_keys.hpp"
#include "tidyrig/rules/secrets/secret_names.hpp"
#include "tidyrig/rules/secrets/url_passwords.hpp"

namespace tidyrig::core {
namespace {

PyObject* looks_secret_entry(PyObject*, PyObject* name) {
    return translate_errors([&]() -> PyObject* { return py::bool_(looks_secret(name)).release().ptr(); });
}

PyObject* holds_private_key_entry(PyObject*, PyObject* value) {
    return translate_errors([&]() -> PyObject* { return py::bool_(holds_private_key(value)).release().ptr(); });
}

PyObject* mask_url_passwords_entry(PyObject*, PyObject* text) {
    return translate_errors([&]() -> PyObject* {
        if (!PyUnicode_Check(text)) {
            PyErr_Format(PyExc_TypeError, "mask_url_passwords() argument must be str, not %.200s",
                         Py_TYPE(text)->tp_name);
            return nullptr;
        }
        return mask_url_passwords(text).release().ptr();
    });
}

PyMethodDef kRules[] = {
    {"looks_secret", looks_secret_entry, METH_O,
     "looks_secret(name, /)\n--\n\nWhether `name` (a text) looks like it holds a secret."},
    {"holds_private_key", holds_private_key_entry, METH_O,
     "holds_private_key(value, /)\n--\n\nWhether `value` (a text or bytes) holds a private key's PEM block."},
    {"mask_url_passwords", mask_url_passwords_entry, METH_O,
     "mask_url_passwords(text, /)\n--\n\n`text` with the secrets of every URL and connection string in it "
     "masked."},
};

}  // namespace

void add_masking_rules(py::module_ m) {
    for (PyMethodDef& rule : kRules) {
        auto function = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&rule, nullptr, m.attr("__name__").ptr()));
        if (!function) throw py::error_already_set();
        m.attr(rule.ml_name) = function;
    }
}

}  // namespace tidyrig::core

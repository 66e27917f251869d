// Masking of secret-looking values in copies of nested data made for display.
#include "tidyrig/rules/secrets/redact.hpp"

#include "tidyrig/core/ascii_text.hpp"
#include "tidyrig/core/attributes.hpp"
#include "tidyrig/core/calls.hpp"
#include "tidyrig/core/recursion_guard.hpp"
#include "tidyrig/core/scope.hpp"
#include "tidyrig/core/unpack.hpp"
#include "tidyrig/rules/secrets/mask.hpp"
#include "tidyrig/rules/secrets/private_keys.hpp"

#include <unordered_map>
#include <vector>

namespace tidyrig::core {
namespace {

const Name kItems{"items"}, kCollections{"collections"}, kDeque{"deque"}, kMaxlen{"maxlen"}, kAppend{"append"};
// Deep data ends in RecursionError; a cycle is met once, through the copies.
const char* const kWhere = " while masking secrets";

// Keys whose mappings are keyed by names the user gave, not by settings:
// a device named "ise-auth" or a cleaner "AuthServerRestore" is shown.
bool keys_are_names(py::handle key) {
    std::string_view text;
    return ascii_chars(key.ptr(), text) && (text == "devices" || text == "cleaners");
}

class Redactor {
public:
    explicit Redactor(const SecretValues* values = nullptr) : values_(values) {}

    // `names`: the mapping's keys are names; a mapping under one is shown
    // (its own secret settings masked), any other value still by the rule.
    py::object copy(py::handle value, bool names = false) {
        PyObject* v = value.ptr();
        // A key file's text says what it is whatever its key.
        if (holds_private_key(value)) return py::str(kMasked);
        if (masked_as_mapping(value)) {
            if (auto seen = copies_.find(v); seen != copies_.end())
                return py::reinterpret_borrow<py::object>(seen->second);
            const RecursionGuard level(kWhere);
            py::dict out;
            remember(value, out);
            for (py::handle item : call_method(value, kItems)) {
                auto [key, entry] = unpack<2>(item);
                if (names && masked_as_mapping(entry))
                    out[key] = copy(entry);
                else
                    out[key] = looks_secret(key) ? py::str(kMasked) : copy(entry, keys_are_names(key));
            }
            return std::move(out);
        }
        if (PyList_Check(v) || PyTuple_Check(v)) {
            if (auto seen = copies_.find(v); seen != copies_.end())
                return py::reinterpret_borrow<py::object>(seen->second);
            const RecursionGuard level(kWhere);
            py::list out;
            if (PyList_Check(v)) remember(value, out);
            for (py::handle item : value) out.append(copy(item));
            if (PyTuple_Check(v)) return py::tuple(out);
            return std::move(out);
        }
        if (is_deque(v)) {
            if (auto seen = copies_.find(v); seen != copies_.end())
                return py::reinterpret_borrow<py::object>(seen->second);
            const RecursionGuard level(kWhere);
            // Shown as the deque it copies, its length bound included.
            py::object out = call(deque_, py::tuple(), getattr(value, kMaxlen));
            remember(value, out);
            for (py::handle item : value) call_method(out, kAppend, copy(item));
            return out;
        }
        if (values_ && PyUnicode_Check(v)) return mask_values(value, *values_);
        return py::reinterpret_borrow<py::object>(value);
    }

private:
    const SecretValues* values_;
    // By its real type, as repr finds it (no `__class__` a value claims).
    bool is_deque(PyObject* v) {
        if (PyUnicode_Check(v) || PyLong_Check(v) || PyFloat_Check(v) || PyBytes_Check(v) || v == Py_None) return false;
        if (!deque_) deque_ = getattr(import(kCollections), kDeque);
        return PyType_Check(deque_.ptr()) && PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(deque_.ptr()));
    }

    // Both sides are held, so no address is reused while the walk runs
    // (a mapping may hand out values it makes on the fly).
    void remember(py::handle original, py::handle copy) {
        kept_.push_back(py::reinterpret_borrow<py::object>(original));
        kept_.push_back(py::reinterpret_borrow<py::object>(copy));
        copies_.emplace(original.ptr(), copy.ptr());
    }
    std::unordered_map<PyObject*, PyObject*> copies_;
    std::vector<py::object> kept_;
    py::object deque_;
};

}  // namespace

bool masked_as_mapping(py::handle value) {
    PyObject* v = value.ptr();
    if (PyDict_Check(v)) return true;
    // A plain list or tuple has no items(): spared the look.
    if (PyUnicode_Check(v) || PyList_CheckExact(v) || PyTuple_CheckExact(v) || !PyMapping_Check(v)) return false;
    return has_attr(value, kItems);
}

py::object redact_secrets(py::handle data) { return Redactor().copy(data); }

py::object redact_secrets(py::handle data, const SecretValues& values) {
    return values.empty() ? Redactor().copy(data) : Redactor(&values).copy(data);
}

}  // namespace tidyrig::core

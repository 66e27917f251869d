// Fixed names of attributes, methods, globals and keywords, as interned
// Python strings: made once, on first use, and kept for the life of the process.
// Python matches interned names by identity (its attribute cache and its
// keyword binding do), so a lookup with one skips decoding, hashing and
// comparing text.
#pragma once

#include <cstddef>

#include <pybind11/pybind11.h>

namespace tidyrig::core {
namespace py = pybind11;

class Name {
public:
    constexpr explicit Name(const char* text) : text_(text) {}
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;

    PyObject* ptr() const { return object_ ? object_ : make(); }
    operator py::handle() const { return ptr(); }  // NOLINT: names stand where Python strings do
    const char* text() const { return text_; }

private:
    PyObject* make() const;
    const char* text_;
    mutable PyObject* object_ = nullptr;
};

// The keyword names of a call, as the tuple vectorcall takes.
template <std::size_t N>
class Keywords {
public:
    template <typename... T>
    constexpr explicit Keywords(T... texts) : texts_{texts...} {}
    Keywords(const Keywords&) = delete;
    Keywords& operator=(const Keywords&) = delete;

    static constexpr std::size_t size() { return N; }
    PyObject* tuple() const {
        if (!tuple_) {
            PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(N));
            if (!t) throw py::error_already_set();
            for (std::size_t i = 0; i < N; ++i) {
                PyObject* name = PyUnicode_InternFromString(texts_[i]);
                if (!name) {
                    Py_DECREF(t);
                    throw py::error_already_set();
                }
                PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), name);
            }
            tuple_ = t;
        }
        return tuple_;
    }

private:
    const char* texts_[N];
    mutable PyObject* tuple_ = nullptr;
};
template <typename... T>
Keywords(T...) -> Keywords<sizeof...(T)>;

}  // namespace tidyrig::core

// Python callables whose bodies are C++. Each one behaves as a Python function:
// it has a text signature (so argument inspection works), checks its
// arguments with Python's own messages, and binds `self` when it is placed
// in a class namespace.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "tidyrig/core/calls.hpp"
#include "tidyrig/core/names.hpp"
#include "tidyrig/core/signature.hpp"
#include "tidyrig/core/super.hpp"

namespace tidyrig::core {
namespace py = pybind11;

struct FunctionRecord;

// The arguments of one call, bound to the parameter list. Valid only during
// the call; every value is borrowed from the caller.
class Args {
public:
    Args(const FunctionRecord& rec, PyObject* const* args, std::size_t nargs, PyObject* kwnames,
         PyObject* const* values);
    // Named parameter `i` (declaration order, *args and **kwargs left out):
    // the argument given, else its default.
    py::handle value(std::size_t i) const { return values_[i]; }

    // *args, as a new tuple.
    py::tuple varargs() const;
    // *args without a tuple: the first extra positional and their count.
    PyObject* const* extra_positional() const;
    std::size_t extra_positional_count() const;
    // **kwargs, as a new mapping owned by the callee.
    py::dict varkw() const;
    // **kwargs without a mapping: fn(name, value) for each keyword that names
    // no parameter, in the caller's order (both borrowed).
    template <typename F>
    void for_each_extra_keyword(F&& fn) const {
        if (!kwnames_) return;
        const auto n = static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames_));
        for (std::size_t k = 0; k < n; ++k)
            if (is_extra_keyword(k)) fn(PyTuple_GET_ITEM(kwnames_, static_cast<Py_ssize_t>(k)), args_[nargs_ + k]);
    }
    std::size_t extra_keyword_count() const;
    // fn(*args, **kwargs) with this call's *args and **kwargs, through
    // vectorcall (`self`, when given, goes first).
    py::object forward(py::handle fn, py::handle self = py::handle()) const;

private:
    bool is_extra_keyword(std::size_t k) const;
    const FunctionRecord& rec_;
    PyObject* const* args_;
    std::size_t nargs_;
    PyObject* kwnames_;
    PyObject* const* values_;
};

using Body = std::function<py::object(const Args&)>;

struct FunctionSpec {
    FunctionSpec(std::string module_, std::string qualname_, std::string params_, std::string doc_ = {},
                 std::map<std::string, py::object> defaults_ = {})
        : module(std::move(module_)),
          qualname(std::move(qualname_)),
          params(std::move(params_)),
          doc(std::move(doc_)),
          defaults(std::move(defaults_)) {}
    std::string module;    // __module__ of the function
    std::string qualname;  // "name" or "Class.name"; used in argument errors
    std::string params;    // Python parameter list, e.g. "self, device, *, limit=None"
    std::string doc;       // documentation text, may be empty
    // Defaults that are not literals (read at creation), by parameter name.
    std::map<std::string, py::object> defaults;
};

// Makes the function object. `parameters_taken` is how many named
// parameters the body takes as arguments (checked against the list), or
// kAnyCount for a body that takes only `const Args&`.
inline constexpr std::size_t kAnyCount = static_cast<std::size_t>(-1);
py::object make_function(const FunctionSpec& spec, Body body, std::size_t parameters_taken);

namespace detail {

template <typename T>
struct body_traits : body_traits<decltype(&T::operator())> {};
template <typename C, typename R, typename... A>
struct body_traits<R (C::*)(A...) const> {
    using result = R;
    using args = std::tuple<A...>;
};
template <typename C, typename R, typename... A>
struct body_traits<R (C::*)(A...)> : body_traits<R (C::*)(A...) const> {};
template <typename R, typename... A>
struct body_traits<R (*)(A...)> {
    using result = R;
    using args = std::tuple<A...>;
};

template <typename Tuple>
constexpr bool takes_args() {
    if constexpr (std::tuple_size_v<Tuple> == 0)
        return false;
    else
        return std::is_same_v<std::tuple_element_t<0, Tuple>, const Args&>;
}

template <typename T>
T parameter(py::handle value) {
    static_assert(std::is_same_v<T, py::handle> || std::is_same_v<T, py::object>,
                  "a body takes its parameters as py::handle (or py::object)");
    if constexpr (std::is_same_v<T, py::object>)
        return py::reinterpret_borrow<py::object>(value);
    else
        return value;
}

template <typename R>
py::object result_of(R&& r) {
    if constexpr (std::is_same_v<std::decay_t<R>, py::handle>)
        return py::reinterpret_borrow<py::object>(r);
    else
        return py::object(std::forward<R>(r));
}

template <typename F, typename Tuple, bool WithArgs, std::size_t... I>
py::object invoke(F& body, const Args& a, std::index_sequence<I...>) {
    using R = typename body_traits<F>::result;
    constexpr std::size_t first = WithArgs ? 1 : 0;
    if constexpr (std::is_void_v<R>) {
        if constexpr (WithArgs)
            body(a, parameter<std::decay_t<std::tuple_element_t<I + first, Tuple>>>(a.value(I))...);
        else
            body(parameter<std::decay_t<std::tuple_element_t<I + first, Tuple>>>(a.value(I))...);
        return py::none();
    } else if constexpr (WithArgs) {
        return result_of(body(a, parameter<std::decay_t<std::tuple_element_t<I + first, Tuple>>>(a.value(I))...));
    } else {
        return result_of(body(parameter<std::decay_t<std::tuple_element_t<I + first, Tuple>>>(a.value(I))...));
    }
}

}  // namespace detail

// A function with a C++ body. The body takes the named parameters, in the
// order of the parameter list, as `py::handle`s; optionally preceded by
// `const core::Args&` for *args / **kwargs. It returns a Python object, or
// nothing (None). Like Python's functions it binds as a method when it is
// an attribute of a class, and pickles by reference (module and qualname).
template <typename F>
py::object function(const FunctionSpec& spec, F body) {
    using Tuple = typename detail::body_traits<F>::args;
    constexpr bool with_args = detail::takes_args<Tuple>();
    constexpr std::size_t taken = std::tuple_size_v<Tuple> - (with_args ? 1 : 0);
    if constexpr (with_args && taken == 0 &&
                  std::is_convertible_v<typename detail::body_traits<F>::result, py::object>) {
        // Only `const Args&`: parameters are read from it.
        return make_function(spec, Body(std::move(body)), kAnyCount);
    } else {
        return make_function(
            spec,
            [body = std::move(body)](const Args& a) mutable {
                return detail::invoke<F, Tuple, with_args>(body, a, std::make_index_sequence<taken>());
            },
            taken);
    }
}
// The same, for a class namespace (`self` first in `params`).
template <typename F>
py::object method(const FunctionSpec& spec, F body) {
    return function(spec, std::move(body));
}

// Python's `property` over the given accessors (`fset` may be none).
py::object property(py::object fget, py::object fset = py::none(), const std::string& doc = "");

// `super().name(*args, **kwargs)` with the call's own *args and **kwargs
// (the other base-class calls are in core/super.hpp).
py::object call_super_forwarding(const ClassCell& cls, py::handle self, const Name& name, const Args& a);

// A class built the way a `class` statement builds it: metaclass(name, bases,
// namespace). `__module__` and `__qualname__` are filled in when missing.
py::object make_class(const std::string& module, const std::string& name, py::tuple bases, py::dict ns,
                      py::object metaclass = py::none());

}  // namespace tidyrig::core

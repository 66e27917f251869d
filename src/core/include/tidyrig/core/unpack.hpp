// `a, b = value`: the items of an iterable of exactly N, owned, with
// Python's errors for anything else (not iterable, too few, too many).
#pragma once

#include <array>
#include <cstddef>

#include <pybind11/pybind11.h>

namespace tidyrig::core {
namespace py = pybind11;

namespace detail {
void unpack_into(py::handle value, py::object* out, std::size_t n);
}

// `auto [key, value] = core::unpack<2>(item);`
template <std::size_t N>
std::array<py::object, N> unpack(py::handle value) {
    std::array<py::object, N> out;
    detail::unpack_into(value, out.data(), N);
    return out;
}

}  // namespace tidyrig::core

// Rows of a command-line parser, added through Python's argparse calls:
// groups, rows, the help of a hidden row, and the bring-up log-level row
// that both bring-up option sets have.
#pragma once

#include <cstddef>

#include <pybind11/pybind11.h>

#include "tidyrig/core/calls.hpp"
#include "tidyrig/core/names.hpp"
#include "tidyrig/core/scope.hpp"

namespace tidyrig::core {

namespace detail {
inline const Name kAddArgument{"add_argument"};
}  // namespace detail

// parser.add_argument_group(title)
py::object add_group(py::handle parser, const char* title);

// parser.add_argument(flag, k1=v1, ...): one value per keyword, in order.
template <std::size_t N, typename... A>
void add_option(py::handle parser, const Keywords<N>& keywords, const char* flag, const A&... values) {
    static_assert(sizeof...(A) == N, "one value per keyword");
    call_method(parser, detail::kAddArgument, keywords, py::str(flag), values...);
}

// argparse.SUPPRESS from the module's `argparse` global, read when called
// (so a replaced name takes effect): the help of a row the help leaves out.
py::object hidden_help(const Scope& g);

// -bringup_log_level: lower-cased by the module's `force_lower_str`, one of
// the log level names, with `help`.
void add_log_level_option(const Scope& g, py::handle parser, py::handle help);

}  // namespace tidyrig::core

// `f(**mapping)` for calls made from C++: the entries of a mapping as keyword
// arguments, with Python's rules and error texts.
#pragma once

#include <pybind11/pybind11.h>

namespace tidyrig::core {
namespace py = pybind11;

// Adds the entries of `mapping` to `keywords`, the keyword arguments of a
// call of `callee`, as Python's `callee(**keywords, **mapping)` does. Any
// object with `keys()` is a mapping, read through `keys()` (to its end) and
// then `[]` for each key (a plain dict directly); every key must be a `str`.
// The TypeErrors are Python's: "X() argument after ** must be a mapping, not
// T" (any AttributeError on the way, as Python words it), "T.keys() returned
// a non-iterable (type U)", "X() got multiple values for keyword argument
// 'k'" (also for the KeyErrors Python words so, wherever in the merge they
// come from: keys(), their iteration or a value's read) and "keywords must be
// strings", where X is the callee as Python names it ("module.Class"); a null
// `callee` leaves "X() " out. After an error `keywords` may hold part of the
// entries.
void unpack_keywords(py::dict& keywords, py::handle mapping, py::handle callee = {});

}  // namespace tidyrig::core

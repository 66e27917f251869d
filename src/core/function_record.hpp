// Internal to the core: what a C++-bodied function holds. Records are made by
// each module's copy of the core and owned by the function objects of the
// core's home module (see home_api.hpp).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tidyrig/core/callable.hpp"

namespace tidyrig::core {

struct FunctionRecord {
    Signature sig;
    std::vector<py::object> defaults;  // per named parameter; null when it has none
    std::vector<py::object> names;     // per named parameter: its name, interned
    Body body;
    std::string doc;
    std::string module;
};

// The named parameter (index as in `names`) that keyword `key` names, or
// kNoParam: the interned name first, by identity, then by text.
std::size_t parameter_named(const FunctionRecord& rec, PyObject* key);

// The parameter name Python would suggest for the unexpected keyword
// `key` (3.13 on), borrowed from the record, or null when none is close.
PyObject* keyword_suggestion(const FunctionRecord& rec, PyObject* key);

// A new function object owning `rec`, of the home's type (which binds it as
// a method when it is found on a class, as Python's functions are bound).
py::object new_function_object(std::unique_ptr<FunctionRecord> rec);

}  // namespace tidyrig::core

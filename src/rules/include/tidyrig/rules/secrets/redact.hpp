// Masking of secrets in text meant for logs, reports and records. The data
// itself is never changed: callers mask a copy made for the text.
#pragma once

#include <string_view>

#include <pybind11/pybind11.h>

#include "tidyrig/rules/secrets/secret_names.hpp"

namespace tidyrig::core {
namespace py = pybind11;

// What stands in place of a masked value.
inline constexpr const char* kMasked = "******";

// Whether `redact_secrets` copies `value` as a mapping: a dict, or any other
// object but a text that Python's C API takes for a mapping and that has
// `items()` (UserDict, ChainMap, mappingproxy, ...).
bool masked_as_mapping(py::handle value);

// A copy of `data` for display: mappings (of any kind) become plain dicts and
// lists and tuples plain lists and tuples, walked to any depth; the value
// under every key that looks secret (`looks_secret`), and every text or bytes
// that holds a private key (`holds_private_key`), is replaced by `kMasked`.
// The keys of a mapping under "devices" or "cleaners" are names (a device
// "ise-auth", a cleaner "AuthServerRestore"), not settings: the mappings
// under them are shown, their own secret settings masked.
// Other objects are kept as they are (not copied). A container met again
// inside itself is shown as the copy made for it, so cycles end.
py::object redact_secrets(py::handle data);

class SecretValues;
// The same, with `values` masked inside every text of the copy too (values
// known to be secrets whatever key holds them).
py::object redact_secrets(py::handle data, const SecretValues& values);

}  // namespace tidyrig::core

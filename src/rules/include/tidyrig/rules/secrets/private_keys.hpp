// Whether a value holds a private key, whatever name it stands under: a key
// file's text kept in a variable or a setting (ID_RSA, a service account's
// JSON) says nothing of it in its name.
#pragma once

#include <string_view>

#include <pybind11/pybind11.h>

namespace tidyrig::core {
namespace py = pybind11;

// Whether `text` holds the first line of a PEM private-key block: "-----BEGIN
// ", a label of capitals, digits and blanks that holds "PRIVATE KEY" (RSA,
// EC, OPENSSH, ENCRYPTED, PGP ... BLOCK, or none), and "-----". The line
// breaks of the block may be escaped ("\n" in JSON): the first line is
// found either way.
bool holds_private_key(std::string_view text);
// The same for a Python text (any character) or bytes; any other object
// holds none.
bool holds_private_key(py::handle value);

}  // namespace tidyrig::core

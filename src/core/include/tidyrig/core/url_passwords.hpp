// Masking of the password a URL carries in its user-info, wherever one stands
// in a text: "scheme://user:password@host/..." and the form without a scheme
// that proxies are given in ("user:password@proxy:3128").
#pragma once

#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

namespace tidyrig::core {
namespace py = pybind11;

// `text` with the password of every URL in it replaced by the mask; the user
// name and the rest of the URL stay. The password is what follows the first
// ":" of the user-info, up to the last "@" before the host's end; it may
// hold "/", "?" and "#" (generated passwords do), except where the ":" is
// followed by digits and then one of those: that is a port, and an "@"
// after it stands in a path. Without "://" the user-info must start a word
// (the text's start, or after a blank, a quote, "=", ",", ";" or a bracket)
// and the scheme-like names of addresses (mailto:, sip:, xmpp:, ...) are no
// user names. An empty password is left as it is.
std::string mask_url_passwords(std::string_view text);
// The same for a Python text (a `str`), any character included: `text`
// itself when it holds no "@" (a quick test: most texts hold none) or
// nothing is masked.
py::str mask_url_passwords(py::handle text);

}  // namespace tidyrig::core

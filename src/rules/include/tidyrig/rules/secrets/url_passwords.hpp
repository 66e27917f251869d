// Masking of the secrets URLs and connection strings carry, wherever they
// stand in a text: the password of a URL's user-info
// ("scheme://user:password@host/...", and the form without a scheme that
// proxies are given in, "user:password@proxy:3128"), the user of an http(s)
// URL that has no password (a token: "https://<token>@host/org/repo"), the
// values of query parameters and of a connection string's "Name=value;"
// pairs whose names look secret.
#pragma once

#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

namespace tidyrig::core {
namespace py = pybind11;

// `text` with those secrets replaced by the mask; the rest stays, in one
// pass over the text: its time grows with the length whatever the text
// holds.
// - The password is what follows the first ":" of the user-info, up to the
//   last "@" before the host's end; it may hold "/", "?", "#", "\", "'",
//   "`" and "<" (generated passwords do), and the quote the URL stands in
//   when escaped ("\"" in JSON, "''" in YAML), except where the ":" is
//   followed by digits and then one of "/", "?", "#": that is a port, and
//   an "@" after it stands in a path. A blank, ">" and the quote the URL
//   stands in end it. JSON's escaped slashes ("https:\/\/") are read as
//   slashes. Without "://" the user-info must start a word (the text's
//   start, or after a blank, a quote, "=", ",", ";" or a bracket) and the
//   scheme-like names of addresses (mailto:, sip:, xmpp:, ...) are no user
//   names. An empty password is left as it is.
//   An "@" followed by an image's digest ("name:tag@sha256:<hex>": an
//   algorithm's name, ":" and 32 hex digits or more) ends no password: the
//   image keeps its tag.
// - An http(s) URL's user-info without ":" is masked whole; other schemes
//   keep their user (ssh://git@host), as do "git@host:org/repo" and mailto:.
// - After "?" or "&", a parameter whose name looks secret (`looks_secret`:
//   access_token, token, password, sig) has its value masked, up to the
//   next "&", "#", ";", or the end of the URL's text.
// - A "Name=value" pair that starts a word, after a ";" or followed by one,
//   whose name looks secret (AccountKey, Password; PWD too, the password
//   of ODBC), has its value masked up to the next ";" or the line's end.
std::string mask_url_passwords(std::string_view text);
// The same for a Python text (a `str`), any character included: `text`
// itself when it holds no "@" and no "=" (a quick test: most texts hold
// neither) or nothing is masked.
py::str mask_url_passwords(py::handle text);

}  // namespace tidyrig::core

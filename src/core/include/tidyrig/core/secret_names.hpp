// The one rule that says whether a name (a key of data, an option, an
// environment variable) names a secret. Every place that masks by name asks it.
#pragma once

#include <string_view>

#include <pybind11/pybind11.h>

namespace tidyrig::core {
namespace py = pybind11;

// Whether `name` looks like it holds a secret. The name is read as words,
// split at every character that is no letter or digit ("_", "-", ".", ...),
// where a lower-case letter is followed by a capital ("apiKey"), before the
// last capital of a run followed by a lower-case letter ("HTTPAuth"), and
// between letters and digits; case is then ignored. One of its words must:
// - hold "passw", "secret", "token" or "credential" (PASSWORD, clientSecret),
// - be "pass", "pat", "private", "auth", "authorization", "authorisation",
//   "passphrase", "cred", "creds", "key" or "keys", or end in "key", "keys"
//   or "auth" (DB_PASS, GITHUB_PAT, apiKey, OAUTH),
// - be "pwd" beside other words (MYSQL_PWD; PWD alone is the working folder).
// So PATH, PATTERN_DIR, GIT_AUTHOR_NAME, COMPASS_DIR, BYPASS and
// KEYBOARD_LAYOUT are no secrets.
bool looks_secret(std::string_view name);
// The same for a Python object: only text keys can look secret.
bool looks_secret(py::handle key);

}  // namespace tidyrig::core

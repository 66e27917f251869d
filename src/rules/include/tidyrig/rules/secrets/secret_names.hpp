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
// - hold "pass", "secret", "token" or "credential" (PASSWORD, SSHPASS,
//   PASSCODE, clientSecret; BYPASS and COMPASS_DIR too: a plain value
//   masked costs nothing, a secret shown costs much),
// - be "pat", "private", "auth", "authorization", "authorisation", "cred",
//   "creds", "key", "keys", "pw", "psk", "jwt", "community", "sig" or
//   "signature", or end in "key", "keys" or "auth" (GITHUB_PAT, ADMIN_PW,
//   SNMP_COMMUNITY, IPSEC_PSK, apiKey, OAUTH),
// - be "pwd" beside other words (MYSQL_PWD; PWD alone is the working folder).
// So PATH, PATH_INFO, PWD, OLDPWD, PATTERN_DIR, GIT_AUTHOR_NAME and
// KEYBOARD_LAYOUT are no secrets.
bool looks_secret(std::string_view name);
// The same for a Python object: only text keys can look secret.
bool looks_secret(py::handle key);

}  // namespace tidyrig::core

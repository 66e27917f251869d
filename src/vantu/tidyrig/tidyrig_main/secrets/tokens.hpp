// The run's two access tokens: found once, on the command line and in the run
// driver. Every record the tool makes of the command line masks the option
// values themselves (`masked_words`); free texts (log lines, archived files,
// reports, mails) are searched only for tokens long enough to be secrets.
#pragma once

#include <string>
#include <vector>

#include "tidyrig/core.hpp"
#include "tidyrig/rules.hpp"

namespace tidyrig::tidyrig_main {
namespace py = pybind11;

// A token shorter than this many characters is not searched for in free
// text: it would also be found inside ordinary words and garble them.
constexpr std::size_t kMinFreeTextTokenChars = 8;

// `words` (an argument vector) with the values of the token options masked,
// and those of a typo of one (passed through, not parsed) and of any other
// option whose name looks secret; a word that holds a private key loses its
// value; and the URL rule's secrets (`mask_url_passwords`) of every word.
std::vector<std::string> masked_words(std::vector<std::string> words);
// The process argument vector with those values masked.
std::vector<std::string> masked_argv(const core::Scope& g);

// The texts to mask in free text: each token of the command line and of the
// driver `self`'s token members (null or none: the command line only, as
// before a driver exists) that is long enough, its words that are, and the
// escaped forms the tool's writers give them (repr, JSON, YAML); and so the
// password (or the token user of an http(s) URL) of each URL the run is
// given (the driver's results and viewer callback URLs, the log-archive
// setting), with its pieces between "\\", "/", "?" and "#", so that a text
// quoting it without the "@" the URL rule needs is masked too.
core::SecretValues run_tokens(const core::Scope& g, py::handle self);

// The token options (as named on the command line, or the legacy form for a
// member) whose token is too short to be masked in free text.
std::vector<std::string> short_token_options(const core::Scope& g, py::handle self);

}  // namespace tidyrig::tidyrig_main

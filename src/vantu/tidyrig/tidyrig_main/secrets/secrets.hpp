// What the secrets offer the driver: the run's secrets masked in its log
// lines and in its report files. The tokens themselves are in tokens.hpp.
#pragma once

#include "secrets/tokens.hpp"
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {

// Masks the run's secrets in every log line from now on: its long tokens and
// the URL rule's secrets (`masked_text`), by a filter on the log handlers
// that replaces an earlier driver's; with `warn_short`, logs one warning for
// each token too short to be masked there.
void mask_secrets_in_log(const Scope& g, py::handle self, bool warn_short);
// Makes the run reporter mask the same secrets in every report file it and
// its device reporters (those of the forked clean workers too) write.
void mask_secrets_in_reports(const Scope& g, py::handle self);

}  // namespace tidyrig::tidyrig_main

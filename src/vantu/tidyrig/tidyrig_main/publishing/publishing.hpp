// Publishing of a run: archive, uploads, report texts and mails, live viewer.
#pragma once

#include "tidyrig/core.hpp"

namespace tidyrig::tidyrig_main {
namespace py = pybind11;
using core::none;

// Adds the run driver's publishing methods to its class namespace.
void add_publishing_members(const core::Scope& g, py::dict& ns);

namespace publishing {
// Refuses, as a setting the run cannot use, a live viewer asked for with an
// empty host or with a port text that names no port.
void refuse_unusable_viewer_settings(const core::Scope& g, py::handle self);
// Makes the run archive once (its path is kept as `archive_name`); gives
// its path, or none.
py::object ensure_archive_name(py::handle self);
// Whether the run posts its results to the results service: only a token
// that is missing or None says no.
bool results_upload_asked(py::handle self);
}  // namespace publishing

// The module function `send_email_to_user(msg)`: the early-failure mail.
py::object make_send_email_to_user(const core::Scope& g);

}  // namespace tidyrig::tidyrig_main

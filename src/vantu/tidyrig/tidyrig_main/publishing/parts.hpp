// The pieces of publishing, each in a file of its own, and what they share.
#pragma once

#include <optional>

#include "names.hpp"
#include "publishing/publishing.hpp"
#include "secrets/tokens.hpp"

namespace tidyrig::tidyrig_main::publishing {
using core::Scope;
using namespace names;  // NOLINT: the module's own shared names

// Run archive file and in-memory zip; the archive-name rule
// (ensure_archive_name, publishing.hpp).
void add_archive_members(const Scope& g, py::dict& ns);

// Results-service and log-archive uploads.
void add_upload_members(const Scope& g, py::dict& ns);
// Whether the log archive accepted the upload, by its answer: a 2xx status
// and `ok` (the log line and the mail read it alike).
bool arkive_accepted(py::handle response);
// Raises a ValueError that names the options of the results upload that
// were not given ("-related_id was not given"), if any.
void require_upload_options(py::handle self);

// Report texts from the run reporter.
void add_report_members(const Scope& g, py::dict& ns);

// Report mails. The report mail opens with the crash preamble only when the
// driver's `crashed` (set by the run) is true.
void add_mail_members(const Scope& g, py::dict& ns);

// Live log viewer child process.
void add_viewer_members(const Scope& g, py::dict& ns);
// The port a port text that passed the settings' check names; none when it
// names none (empty, or 0: the viewer then chooses).
std::optional<unsigned> viewer_port(py::handle port);

}  // namespace tidyrig::tidyrig_main::publishing

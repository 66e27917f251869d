// Uploads of the run: the results service (the in-memory zip, with retries)
// and the log-archive service (the run archive, through the framework's
// optional uploader). Only a 2xx answer to the upload itself is a success;
// an attempt is bounded as a whole by the time-out, and its answer in size.
#include "publishing/answers.hpp"
#include "publishing/parts.hpp"

namespace tidyrig::tidyrig_main::publishing {
namespace {

// Stands for the token in the debug line of the request header.
const char* const kTokenMask = "<token hidden>";

const core::Name kTimegm{"timegm"};
const core::Name kGmtime{"gmtime"};
const core::Name kRelatedId{"related_id"};
const core::Name kTimeStamp{"time_stamp"};
const core::Name kRequests{"requests"};
const core::Name kPost{"post"};
const core::Name kResultPostbackUrl{"result_postback_url"};
const core::Name kResultPostbackToken{"result_postback_token"};
const core::Name kUploadTimeoutSec{"RESULTRA_UPLOAD_TIMEOUT_SEC"};
const core::Name kPostFailedWaitSec{"RESULTRA_UPLOAD_POST_FAILED_WAIT_SEC"};
const core::Name kMaxConsecutiveRetries{"RESULTRA_UPLOAD_MAX_CONSECUTIVE_RETRIES"};
const core::Name kStatusCode{"status_code"};
const core::Name kGetResultsZipfileContent{"get_results_zipfile_content"};
const core::Name kAuthorization{"Authorization"};
const core::Name kArchive{"archive"};
const core::Name kUploadViaRest{"upload_via_rest"};
const core::Name kUrl{"url"};
const core::Name kReason{"reason"};
// The request follows no redirect (a sign-in page behind one would answer
// 200 to a request that carries no archive) and streams its answer, which is
// read within bounds.
const core::Keywords kPostKeywords{"data", "files", "timeout", "headers", "allow_redirects", "stream"};

// The " Log viewer link : ..." tail of the success line; empty when the
// answer carries no link or is not JSON.
py::str resultra_link_text(const py::object& response) {
    try {
        py::object link = core::call_method(core::call_method(response, kJson), kGet, kLogViewerLink);
        if (core::truthy(link)) return core::format("  Log viewer link : %S", core::one_line(link).ptr());
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
    }
    return py::str("");
}

// One attempt; true when the service accepted the upload.
bool post_attempt(const Scope& g, py::handle self, long attempt, const py::dict& files, const py::dict& headers,
                  const py::dict& request_headers, const core::SecretValues& tokens) {
    require_upload_options(self);
    py::object logger = g(kLogger);
    py::object timegm = g(kTimegm);
    py::object time_stamp = py::str(core::call(timegm, core::call_method(g(kTime), kGmtime)));
    py::object result_id = core::getattr(self, kResultId);
    py::dict data;
    data[py::handle(kResultId)] = result_id;
    data[py::handle(kRelatedId)] = core::getattr(self, kRelatedId);
    data[py::handle(kTimeStamp)] = time_stamp;
    py::dict shown_headers;
    for (auto item : headers) shown_headers[item.first] = py::str(kTokenMask);
    core::call_method(logger, kDebug, core::format("Attempting upload for Resultra result %S ...", result_id.ptr()));
    core::call_method(logger, kDebug, core::format("data = %S", data.ptr()));
    core::call_method(logger, kDebug, core::format("auth_header = %S", shown_headers.ptr()));
    py::object requests = g(kRequests);
    py::object url = core::getattr(self, kResultPostbackUrl);
    py::object timeout = g(kUploadTimeoutSec);
    const Answer answer = core::with_deadline(
        g.name(), core::to_double(timeout), PyExc_RuntimeError,
        core::format("the results service gave no complete answer within %S seconds", timeout.ptr()), [&] {
            return read_answer(core::call_method(requests, kPost, kPostKeywords, url, data, files, timeout,
                                                 request_headers, py::bool_(false), py::bool_(true)));
        });
    if (answer.success()) {
        if (!answer.complete) {
            py::str error = core::format("the results service's answer is longer than %zd bytes", kMaxAnswerBytes);
            core::raise(core::call(PyExc_RuntimeError, error));
        }
        py::str link_text = resultra_link_text(answer.response);
        core::call_method(logger, kInfo,
                          core::format("Resultra upload succeeded for result %S.%S", result_id.ptr(), link_text.ptr()));
        return true;
    }
    core::call_method(logger, kWarning,
                      core::mask_values(core::format("Resultra upload attempt %ld : non-OK response %ld : %S", attempt,
                                                     answer.status, quoted_body(answer, tokens).ptr()),
                                        tokens));
    core::call_method(g(kTime), kSleep, g(kPostFailedWaitSec));
    return false;
}

py::object upload_to_resultra(const Scope& g, py::handle self) {
    ensure_archive_name(self);
    // The zip is held in memory whole, so it is built only to be posted.
    if (!results_upload_asked(self)) return none();
    py::object token = core::getattr(self, kResultPostbackToken);
    py::object content = core::call_method(self, kGetResultsZipfileContent);

    const core::SecretValues tokens = run_tokens(g, self);
    py::dict headers;
    headers[py::handle(kAuthorization)] = core::replace(py::str(token), py::str("\""), py::str(""));
    // An answer is read as it comes: no content coding is asked for, so
    // that its size bounds what it costs.
    py::dict request_headers(headers);
    request_headers[py::str("Accept-Encoding")] = py::str("identity");
    py::dict files;
    files[py::handle(kArchive)] = content;
    const long attempts = core::to_long(g(kMaxConsecutiveRetries));
    for (long attempt = 1; attempt <= attempts; ++attempt) {
        try {
            if (post_attempt(g, self, attempt, files, headers, request_headers, tokens)) return none();
        } catch (py::error_already_set& e) {
            if (!core::is_ordinary(e)) throw;
            const core::Handling handling(e);
            // An error text may quote the header (an invalid token does),
            // or what the service sent.
            py::str error = core::one_line(core::mask_values(py::str(e.value()), tokens));
            core::call_method(
                g(kLogger), kWarning,
                core::mask_values(core::format("Resultra upload attempt #%ld failed : %S.", attempt, error.ptr()),
                                  tokens));
            core::call_method(g(kTime), kSleep, g(kPostFailedWaitSec));
        }
    }
    core::raise(py::handle(PyExc_Exception)("Resultra results upload failed."));
}

// The link of an accepted log-archive answer; empty when it has none or its
// body is not JSON. Such an answer still counts as accepted.
py::object arkive_link(const py::object& response) {
    try {
        py::object link = core::call_method(response, kJson)[py::handle(kLogViewerLink)];
        if (!link.is_none()) return link;
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
    }
    return py::str("");
}

// Whether an answer's status is a 2xx code: an uploader that calls a
// redirect or an odd code below 400 ok has still not had its upload taken.
bool is_2xx(const py::object& status_code) {
    if (!PyLong_Check(status_code.ptr())) return false;
    const long status = PyLong_AsLong(status_code.ptr());
    if (status == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return status >= 200 && status < 300;
}

py::object upload_to_arkive(const Scope& g, py::handle self) {
    ensure_archive_name(self);
    py::object logger = g(kLogger);
    py::object response = none();
    try {
        py::object upload_via_rest = g(kUploadViaRest);
        response = core::call(upload_via_rest, core::getattr(self, kArchiveName));
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        const core::Handling handling(e);
        const core::SecretValues tokens = run_tokens(g, self);
        py::str error = core::one_line(core::mask_values(py::str(e.value()), tokens));
        core::call_method(
            logger, kWarning,
            core::mask_values(core::format("Arkive log archive upload attempt failed: %S", error.ptr()), tokens));
        return none();
    }
    const bool ok = core::truthy(core::getattr(response, kOk));
    py::object status_code = core::getattr(response, kStatusCode);
    if (ok && is_2xx(status_code)) {
        core::call_method(
            logger, kInfo,
            core::format("Log archive successfully uploaded to: %S", core::one_line(arkive_link(response)).ptr()));
    } else {
        core::call_method(logger, kError,
                          core::format("Could not upload to %S - got the following response:",
                                       core::one_line(core::getattr(response, kUrl)).ptr()));
        py::object reason = core::getattr(response, kReason);
        core::call_method(logger, kError,
                          core::format("%S - %S", quoted_text(status_code).ptr(), quoted_text(reason).ptr()));
    }
    return response;
}

}  // namespace

bool results_upload_asked(py::handle self) {
    return !core::getattr_or(self, kResultPostbackToken, py::none()).is_none();
}

void add_upload_members(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["upload_results_to_resultra_if_required"] =
        core::method({mod, "TidyrigMain.upload_results_to_resultra_if_required", "self",
                      "Makes the run archive, then posts the run's zip to the results service when a token is set."},
                     [g](py::handle self) { return upload_to_resultra(g, self); });
    ns["upload_results_to_arkive"] = core::method(
        {mod, "TidyrigMain.upload_results_to_arkive", "self",
         "Uploads the run archive to the log archive; returns the uploader's answer, or None when it failed."},
        [g](py::handle self) { return upload_to_arkive(g, self); });
}

}  // namespace tidyrig::tidyrig_main::publishing

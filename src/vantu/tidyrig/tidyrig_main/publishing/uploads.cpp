// Uploads of the run: the results service (the in-memory zip, with retries)
// and the log-archive service (the run archive, through the framework's
// optional uploader). Only a 2xx answer to the upload itself is a success,
// interim answers read past; an attempt is bounded as a whole by the
// time-out, its body's time on a slow link and the time-out again for the
// answer (core::upload_bound), and its answer in size.
#include <cstdio>
#include <string>

#include "publishing/answers.hpp"
#include "publishing/parts.hpp"

namespace tidyrig::tidyrig_main::publishing {
namespace {

// Stands for a secret in the debug line of the request headers.
const char* const kSecretMask = "<token hidden>";

const core::Name kTimegm{"timegm"};
const core::Name kGmtime{"gmtime"};
const core::Name kRelatedId{"related_id"};
const core::Name kTimeStamp{"time_stamp"};
const core::Name kRequests{"requests"};
const core::Name kRequest{"Request"};
const core::Name kPrepare{"prepare"};
const core::Name kBody{"body"};
const core::Name kPost{"post"};
const core::Name kIo{"io"};
const core::Name kBytesIO{"BytesIO"};
const core::Name kLoads{"loads"};
const core::Name kResultPostbackUrl{"result_postback_url"};
const core::Name kResultPostbackToken{"result_postback_token"};
const core::Name kUploadTimeoutSec{"RESULTRA_UPLOAD_TIMEOUT_SEC"};
const core::Name kPostFailedWaitSec{"RESULTRA_UPLOAD_POST_FAILED_WAIT_SEC"};
const core::Name kMaxConsecutiveRetries{"RESULTRA_UPLOAD_MAX_CONSECUTIVE_RETRIES"};
const core::Name kStatusCode{"status_code"};
const core::Name kGetResultsZipfileContent{"get_results_zipfile_content"};
const core::Name kAuthorization{"Authorization"};
const core::Name kContentType{"Content-Type"};
const core::Name kHeaders{"headers"};
const core::Name kArkiveTimeoutSec{"ARKIVE_UPLOAD_TIMEOUT_SEC"};
const core::Name kGetsize{"getsize"};
const core::Name kComplete{"complete"};
const core::Name kArchive{"archive"};
const core::Name kUploadViaRest{"upload_via_rest"};
const core::Name kUrl{"url"};
const core::Name kReason{"reason"};
const core::Keywords kFormKeywords{"data", "files"};
// The request follows no redirect (a sign-in page behind one would answer
// 200 to a request that carries no archive) and streams its answer, which is
// read within bounds.
const core::Keywords kPostKeywords{"data", "timeout", "headers", "allow_redirects", "stream"};

// Seconds as a line gives them: to a tenth, without a ".0".
py::str seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    std::string shown = text;
    if (shown.size() > 2 && shown.compare(shown.size() - 2, 2, ".0") == 0) shown.resize(shown.size() - 2);
    return py::str(shown);
}

// The " Log viewer link : ..." tail of the success line; empty when the
// answer carries no link or is not JSON.
py::str resultra_link_text(const Answer& answer) {
    try {
        py::object json = core::call_method(core::import(kJson), kLoads, answer.body);
        py::object link = core::call_method(json, kGet, kLogViewerLink);
        if (core::truthy(link)) return core::format("  Log viewer link : %S", core::one_line(link).ptr());
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
    }
    return py::str("");
}

// The request headers for a debug line: secrets masked.
py::dict shown_headers(const py::dict& headers) {
    py::dict shown;
    for (auto item : headers)
        shown[item.first] =
            core::looks_secret(item.first) ? py::str(kSecretMask) : py::reinterpret_borrow<py::object>(item.second);
    return shown;
}

// One attempt; true when the service accepted the upload.
bool post_attempt(const Scope& g, py::handle self, long attempt, const py::object& content,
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
    core::call_method(logger, kDebug, core::format("Attempting upload for Resultra result %S ...", result_id.ptr()));
    core::call_method(logger, kDebug, core::format("data = %S", data.ptr()));
    core::call_method(logger, kDebug, core::format("auth_header = %S", shown_headers(request_headers).ptr()));
    py::object requests = g(kRequests);
    py::object url = core::getattr(self, kResultPostbackUrl);
    py::dict files;
    files[py::handle(kArchive)] = content;
    py::object prepared = core::call_method(
        core::call(core::getattr(requests, kRequest), kFormKeywords, py::str("POST"), url, data, files), kPrepare);
    py::object form = core::getattr(prepared, kBody);
    py::dict headers(request_headers);
    headers[py::handle(kContentType)] = core::getattr(prepared, kHeaders)[py::handle(kContentType)];
    const double seconds = core::to_double(g(kUploadTimeoutSec));
    const double bound = core::upload_bound(seconds, static_cast<double>(py::len(form)));
    // The connection and each block of the body wait at most the time-out;
    // the answer is waited for within the attempt's bound, which counts the
    // time the service takes to read what the kernel still holds of the body.
    py::tuple timeout = py::make_tuple(seconds, bound);
    py::object session = core::final_answer_session(g.name());
    const auto closing = core::on_scope_exit([&] { core::call_method(session, kClose); });
    const Answer answer = core::with_deadline(
        g.name(), bound, PyExc_RuntimeError,
        core::format("the results service gave no complete answer within %S seconds", seconds_text(bound).ptr()),
        [&](core::Deadline& deadline) {
            // sent in blocks as the peer takes them
            py::object body = core::call(core::getattr(core::import(kIo), kBytesIO), form);
            return read_answer(core::call_method(session, kPost, kPostKeywords, url, body, timeout, headers,
                                                 py::bool_(false), py::bool_(true)),
                               deadline);
        });
    if (answer.success()) {
        py::str link_text("");
        if (answer.complete) {
            link_text = resultra_link_text(answer);
        } else {
            core::call_method(logger, kWarning,
                              core::format("The results service's answer is longer than %zd bytes: its log viewer "
                                           "link was not read.",
                                           kMaxAnswerBytes));
        }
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
    // An answer is read as it comes: no content coding is asked for, so
    // that its size bounds what it costs.
    py::dict request_headers;
    request_headers[py::handle(kAuthorization)] = core::replace(py::str(token), py::str("\""), py::str(""));
    request_headers[py::str("Accept-Encoding")] = py::str("identity");
    const long attempts = core::to_long(g(kMaxConsecutiveRetries));
    for (long attempt = 1; attempt <= attempts; ++attempt) {
        try {
            if (post_attempt(g, self, attempt, content, request_headers, tokens)) return none();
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

// The link of an accepted log-archive answer; none when it names none or
// its body is not JSON. Such an answer still counts as accepted.
py::object arkive_link(const py::object& response) {
    try {
        return core::call_method(response, kJson)[py::handle(kLogViewerLink)];
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
    }
    return py::none();
}

// Whether the uploader read the answer whole, as it says on the answer; an
// answer that does not say was read whole.
bool answer_complete(const py::object& response) {
    return core::truthy(core::getattr_or(response, kComplete, py::bool_(true)));
}

// A URL of the log archive's answer for a line: its password masked, one
// line (what the log filter would do, done here for every line alike).
py::str shown_url(const py::object& url) { return core::one_line(core::mask_url_passwords(py::str(url))); }

// The framework's uploader, bounded as a whole as an attempt is
// (core::upload_bound), by the archive's size.
py::object bounded_upload_via_rest(const Scope& g, py::handle self) {
    py::object archive = core::getattr(self, kArchiveName);
    double size = 0;
    try {
        size = core::to_double(core::call_method(core::getattr(g(kOs), kPath), kGetsize, archive));
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;  // no archive to size: the uploader says why
    }
    const double seconds = core::upload_bound(core::to_double(g(kArkiveTimeoutSec)), size);
    return core::with_deadline(g.name(), seconds, PyExc_RuntimeError,
                               core::format("no complete answer within %S seconds", seconds_text(seconds).ptr()),
                               [&](core::Deadline& deadline) {
                                   py::object response = core::call(g(kUploadViaRest), archive);
                                   deadline.stop();
                                   return response;
                               });
}

py::object upload_to_arkive(const Scope& g, py::handle self) {
    ensure_archive_name(self);
    py::object logger = g(kLogger);
    py::object response = none();
    try {
        response = bounded_upload_via_rest(g, self);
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
    py::object status_code = core::getattr(response, kStatusCode);
    if (arkive_accepted(response)) {
        // Without a link the line names where the archive went.
        py::object link = arkive_link(response);
        if (link.is_none()) {
            if (!answer_complete(response))
                core::call_method(logger, kWarning,
                                  core::format("The log archive's answer is longer than %zd bytes: its log viewer "
                                               "link was not read.",
                                               kMaxAnswerBytes));
            link = core::getattr(response, kUrl);
        }
        core::call_method(logger, kInfo,
                          core::format("Log archive successfully uploaded to: %S", shown_url(link).ptr()));
    } else {
        core::call_method(logger, kError,
                          core::format("Could not upload to %S - got the following response:",
                                       shown_url(core::getattr(response, kUrl)).ptr()));
        py::object reason = core::getattr(response, kReason);
        core::call_method(logger, kError,
                          core::format("%S - %S", quoted_text(status_code).ptr(), quoted_text(reason).ptr()));
    }
    return response;
}

}  // namespace

bool arkive_accepted(py::handle response) {
    return core::truthy(core::getattr(response, kOk)) &&
           core::is_success_status(core::getattr_or(response, kStatusCode, py::none()));
}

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

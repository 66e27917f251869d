// Uploads of the run: the results service (the in-memory zip, with retries)
// and the log-archive service (the run archive, through the framework's
// optional uploader).
#include "publishing_parts.hpp"

namespace tidyrig::tidyrig_main::publishing {
namespace {

// Stands for the token in the debug line of the request header.
const char* const kTokenMask = "<token hidden>";

// The " Log viewer link : ..." tail of the success line; empty when the
// answer carries no link or is not JSON.
py::str resultra_link_text(const py::object& response) {
    try {
        py::object link = response.attr("json")().attr("get")("log_viewer_link");
        if (core::truthy(link)) return format("  Log viewer link : {}", link);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
    }
    return py::str("");
}

// One attempt; true when the service accepted the upload.
bool post_attempt(const Scope& g, py::handle self, int attempt, const py::dict& files, const py::dict& headers,
                  const core::SecretValues& tokens) {
    py::object logger = g("logger");
    py::object time_stamp = py::str(g("timegm")(g("time").attr("gmtime")()));
    py::object result_id = self.attr("result_id");
    py::dict data;
    data["result_id"] = result_id;
    data["related_id"] = self.attr("related_id");
    data["time_stamp"] = time_stamp;
    py::dict shown_headers;
    for (auto item : headers) shown_headers[item.first] = py::str(kTokenMask);
    logger.attr("debug")(format("Attempting upload for Resultra result {} ...", result_id));
    logger.attr("debug")(format("data = {}", data));
    logger.attr("debug")(format("auth_header = {}", shown_headers));
    py::object response =
        g("requests")
            .attr("post")(self.attr("result_postback_url"), py::arg("data") = data, py::arg("files") = files,
                          py::arg("timeout") = g("RESULTRA_UPLOAD_TIMEOUT_SEC"), py::arg("headers") = headers);
    if (core::truthy(response.attr("ok"))) {
        logger.attr("info")(
            format("Resultra upload succeeded for result {}.{}", result_id, resultra_link_text(response)));
        return true;
    }
    logger.attr("warning")(core::mask_values(format("Resultra upload attempt {} : non-OK response {} : {}", attempt,
                                                    response.attr("status_code"), response.attr("text")),
                                             tokens));
    g("time").attr("sleep")(g("RESULTRA_UPLOAD_POST_FAILED_WAIT_SEC"));
    return false;
}

py::object upload_to_resultra(const Scope& g, py::handle self) {
    ensure_archive_name(self);
    py::object content = self.attr("get_results_zipfile_content")();
    // Only a token that is missing or None skips the upload; any other error
    // above is the step's own failure.
    py::object token = core::getattr_or(self, "result_postback_token", py::none());
    if (token.is_none()) return none();

    const core::SecretValues tokens = run_tokens(g, self);
    py::dict headers;
    headers["Authorization"] = py::str(token).attr("replace")("\"", "");
    py::dict files;
    files["archive"] = content;
    const int attempts = g("RESULTRA_UPLOAD_MAX_CONSECUTIVE_RETRIES").cast<int>();
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        try {
            if (post_attempt(g, self, attempt, files, headers, tokens)) return none();
        } catch (py::error_already_set& e) {
            if (!core::is_ordinary(e)) throw;
            const core::Handling handling(e);
            // An error text may quote the header (an invalid token does).
            g("logger").attr("warning")(
                core::mask_values(format("Resultra upload attempt #{} failed : {}.", attempt, e.value()), tokens));
            g("time").attr("sleep")(g("RESULTRA_UPLOAD_POST_FAILED_WAIT_SEC"));
        }
    }
    core::raise(py::handle(PyExc_Exception)("Resultra results upload failed."));
}

// The link of an accepted log-archive answer; empty when it has none or its
// body is not JSON. Such an answer still counts as accepted.
py::object arkive_link(const py::object& response) {
    try {
        py::object link = response.attr("json")()["log_viewer_link"];
        if (!link.is_none()) return link;
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
    }
    return py::str("");
}

py::object upload_to_arkive(const Scope& g, py::handle self) {
    ensure_archive_name(self);
    py::object logger = g("logger");
    py::object response = none();
    try {
        response = g("upload_via_rest")(self.attr("archive_name"));
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        const core::Handling handling(e);
        logger.attr("warning")(
            core::mask_values(format("Arkive log archive upload attempt failed: {}", e.value()), run_tokens(g, self)));
        return none();
    }
    if (core::truthy(response.attr("ok"))) {
        logger.attr("info")(format("Log archive successfully uploaded to: {}", arkive_link(response)));
    } else {
        logger.attr("error")(format("Could not upload to {} - got the following response:", response.attr("url")));
        logger.attr("error")(format("{} - {}", response.attr("status_code"), response.attr("reason")));
    }
    return response;
}

}  // namespace

void add_upload_members(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["upload_results_to_resultra_if_required"] =
        core::method({mod, "TidyrigMain.upload_results_to_resultra_if_required", "self",
                      "Makes the run archive, then posts the run's zip to the results service when a token is set."},
                     [g](const core::Args& a) { return upload_to_resultra(g, a["self"]); });
    ns["upload_results_to_arkive"] = core::method(
        {mod, "TidyrigMain.upload_results_to_arkive", "self",
         "Uploads the run archive to the log archive; returns the uploader's answer, or None when it failed."},
        [g](const core::Args& a) { return upload_to_arkive(g, a["self"]); });
}

}  // namespace tidyrig::tidyrig_main::publishing

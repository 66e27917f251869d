// The report mails to the invoking user: the early-failure mail and the
// final report mail of a run.
#include "publishing_parts.hpp"

namespace tidyrig::tidyrig_main::publishing {
namespace {

// The mail as one text: the From, To and Subject headers, a blank CRLF line that ends the headers,
// then the body; send fills it in.
const char* const kMailText = "From: {email_from}\r\nTo: {email_to}\r\nSubject: {subject}\r\n\r\n{msg}";
const char* const kNoLink = "Failed to upload Arkive log";
// What stands after a banner whose text is missing.
const char* const kNoTaskResults = "Not available: the clean did not run.";
const char* const kNoLinkInAnswer = "Not available: the log archive's answer holds no link.";

// Address used as both sender and recipient. It takes USER from the environment or, when that is
// missing or empty, the name from getpass, and joins it with the scope's DOMAIN.
py::str address(const Scope& g) {
    py::object user = g("os").attr("environ").attr("get")("USER");
    if (!core::truthy(user)) user = g("getpass").attr("getuser")();
    return py::str("{user}@{domain}").format(py::arg("user") = user, py::arg("domain") = g("DOMAIN"));
}

// Fills the pattern's {} with the base name of argv[0]; for example "bin/tidyrig" with "{} Report"
// gives "tidyrig Report".
py::str subject(const Scope& g, const char* pattern) {
    py::object command = g("sys").attr("argv")[py::int_(0)];
    return format(pattern, g("os").attr("path").attr("basename")(command));
}

// Sends the mail from the invoking user to the same user. The whole assembled text, headers
// included, goes through mask_values with the given tokens before EmailMsg gets it.
void send(const Scope& g, const py::str& subject_text, py::handle msg, const core::SecretValues& tokens) {
    py::str from = address(g);
    py::str text = core::mask_values(py::str(kMailText).format(py::arg("email_from") = from, py::arg("email_to") = from,
                                                               py::arg("subject") = subject_text, py::arg("msg") = msg),
                                     tokens);
    g("EmailMsg")(from, from, subject_text, text).attr("send")();
}

// Only None becomes the placeholder; any other value, an empty string included, passes through as
// it is.
py::object or_placeholder(py::handle text, const char* placeholder) {
    if (text.is_none()) return py::str(placeholder);
    return py::reinterpret_borrow<py::object>(text);
}

py::object send_report(const Scope& g, py::handle self, py::handle resp, py::handle msg) {
    py::object banner = g("banner");
    py::object link_banner = banner("Arkive URL");
    py::object failure_banner = banner("!!! Plugin Exceptions !!!");
    py::object details_banner = banner("Task Result Details");
    py::object summary_banner = banner("Task Result Summary");

    // A response counts only when it is neither None nor falsy.
    const bool have_resp = !resp.is_none() && core::truthy(resp);
    py::object link = py::none();
    if (have_resp) {
        try {
            // A JSON answer without the key leaves None, which later shows as kNoLinkInAnswer. An
            // ordinary error from json(), such as a body that is not JSON, gives kNoLink instead.
            link = resp.attr("json")().attr("get")("log_viewer_link");
        } catch (py::error_already_set& e) {
            // Errors that are not ordinary propagate out of the report.
            if (!core::is_ordinary(e)) throw;
            link = py::str(kNoLink);
        }
    }
    const bool have_msg = !msg.is_none() && core::truthy(msg);
    const bool no_upload = core::truthy(self.attr("no_upload"));
    py::object summary = or_placeholder(self.attr("task_summary"), kNoTaskResults);
    py::object details = or_placeholder(self.attr("task_details"), kNoTaskResults);

    py::list pieces;
    auto add = [&pieces](std::initializer_list<py::object> items) {
        for (const auto& item : items) pieces.append(item);
    };
    auto add_link = [&] { add({link_banner, or_placeholder(link, kNoLinkInAnswer)}); };
    auto add_failure = [&] { add({failure_banner, py::reinterpret_borrow<py::object>(msg)}); };
    auto add_tasks = [&] { add({summary_banner, summary, details_banner, details}); };
    auto add_preamble = [&] { add({g("ERROR_BODY")}); };

    // Which sections go in, checked in this order. With no_upload, the failure if any, then the
    // tasks. With a failure and a response, the link, the failure and the tasks. With a failure
    // only, ERROR_BODY and the failure, with no tasks. With a response only, the link and the
    // tasks. With neither, ERROR_BODY and the tasks.
    if (no_upload) {
        if (have_msg) add_failure();
        add_tasks();
    } else if (have_msg && have_resp) {
        add_link();
        add_failure();
        add_tasks();
    } else if (have_msg) {
        add_preamble();
        add_failure();
    } else if (have_resp) {
        add_link();
        add_tasks();
    } else {
        add_preamble();
        add_tasks();
    }
    // A blank line separates each banner from its text, for example "banner\n\ntext".
    py::str text = py::str("\n\n").attr("join")(pieces);
    // The subject is marked as an error whenever a failure text is present, whatever the upload
    // state.
    send(g, subject(g, have_msg ? "{} Report -- Error" : "{} Report"), text, run_tokens(g, self));
    return py::none();
}

}  // namespace

void add_mail_members(const Scope& g, py::dict& ns) {
    ns["send_detailed_clean_email_report_to_user"] =
        core::method({g.name(), "TidyrigMain.send_detailed_clean_email_report_to_user", "self, resp=None, msg=None",
                      "Mails the run's report to the invoking user: log-archive link, failure text and task results."},
                     [g](const core::Args& a) { return send_report(g, a["self"], a["resp"], a["msg"]); });
}

}  // namespace tidyrig::tidyrig_main::publishing

namespace tidyrig::tidyrig_main {

// Used where there is no TidyrigMain instance. The empty handle makes run_tokens skip the
// instance's members, so only tokens given on the command line are masked. The subject is always
// the error one.
py::object make_send_email_to_user(const core::Scope& g) {
    return core::function({g.name(), "send_email_to_user", "msg", "Mails a failure text to the invoking user."},
                          [g](const core::Args& a) {
                              publishing::send(g, publishing::subject(g, "{} Report -- Error"), a["msg"],
                                               run_tokens(g, py::handle()));
                              return py::none();
                          });
}

}  // namespace tidyrig::tidyrig_main

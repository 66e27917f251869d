// The report mails to the invoking user: the early-failure mail and the
// final report mail of a run.
#include "publishing/parts.hpp"
#include "tidyrig/rules/run_files/login_name.hpp"

namespace tidyrig::tidyrig_main::publishing {
namespace {

const char* const kMailText = "From: {email_from}\r\nTo: {email_to}\r\nSubject: {subject}\r\n\r\n{msg}";
// What the "Arkive URL" section says when the answer gave no link.
const char* const kUploadFailed = "Failed to upload Arkive log";
const char* const kNoLinkInAnswer = "Uploaded; no log viewer link was read from the log archive's answer.";
const char* const kNotConfigured = "Not uploaded: no log archive is configured.";
// What stands after a banner whose text is missing.
const char* const kNoTaskResults = "Not available: the clean did not run.";

const core::Name kDomain{"DOMAIN"};
const core::Name kEmailMsg{"EmailMsg"};
const core::Name kSend{"send"};
const core::Name kMailTimeoutSec{"MAIL_TIMEOUT_SEC"};
const core::Name kErrorBody{"ERROR_BODY"};
const core::Name kInternal{"INTERNAL"};
const core::Name kCrashed{"crashed"};
const core::Keywords kAddressKeywords{"user", "domain"};
const core::Keywords kMailKeywords{"email_from", "email_to", "subject", "msg"};

// A name bound for a header line (the program's, the login name, the mail
// domain) with its control characters, tab included, and line separators
// escaped (`\n`, `\x1b`, `\u2028`): it can neither end its line nor add one.
py::str header_text(py::handle text) { return core::one_line(text, core::Tab::escaped); }

// Letters, digits, '.', '_', '-' and '+': a name that holds anything else
// could add a header line or a recipient to the mail. Letters of any script
// stay allowed (the mail server carries them).
bool is_plain_local_part(const py::str& name) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name.ptr());
    if (length == 0) return false;
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(name.ptr(), i);
        if (!Py_UNICODE_ISALNUM(c) && c != '.' && c != '_' && c != '-' && c != '+') return false;
    }
    return true;
}

// The invoking user's address, or none (with a warning) when the login
// name cannot be a mail address's local part as it is.
py::object address(const Scope& g) {
    const py::str name(core::login_name());
    if (!is_plain_local_part(name)) {
        core::call_method(g(kLogger), kWarning,
                          core::format("No report mail sent: the login name %R is not a plain mail name "
                                       "(letters, digits, '.', '_', '-', '+')",
                                       name.ptr()));
        return py::none();
    }
    return header_text(core::call_method(py::str("{user}@{domain}"), kFormat, kAddressKeywords, name, g(kDomain)));
}

// `pattern` holds one %S: the name the program was started under (any name
// a file may have, line breaks included: escaped for the header).
py::str subject(const Scope& g, const char* pattern) {
    py::object command = core::getattr(g(kSys), kArgv)[py::int_(0)];
    py::object os = g(kOs);
    return core::format(pattern, header_text(core::call_method(core::getattr(os, kPath), kBasename, command)).ptr());
}

void send(const Scope& g, const py::str& subject_text, py::handle msg, const core::SecretValues& tokens) {
    py::object from = address(g);
    if (from.is_none()) return;
    py::str text = core::masked_line(
        core::call_method(py::str(kMailText), kFormat, kMailKeywords, from, from, subject_text, msg), tokens);
    py::object email_msg = g(kEmailMsg);
    py::object mail = core::call(email_msg, from, from, subject_text, text);
    // The mail as a whole is bounded here, whatever the mail class's waits
    // (not by a TimeoutError, which a wait of that class takes for its own).
    py::object timeout = g(kMailTimeoutSec);
    core::with_deadline(g.name(), core::to_double(timeout), PyExc_RuntimeError,
                        core::format("the mail server took longer than %S seconds", timeout.ptr()),
                        [&](core::Deadline& deadline) {
                            core::call_method(mail, kSend);
                            deadline.stop();
                        });
}

py::object or_placeholder(py::handle text, const char* placeholder) {
    if (text.is_none()) return py::str(placeholder);
    return py::reinterpret_borrow<py::object>(text);
}

// The "Arkive URL" section's text: what became of the log-archive upload.
py::object arkive_text(const Scope& g, py::handle resp) {
    if (!core::truthy(g(kInternal))) return py::str(kNotConfigured);
    if (resp.is_none() || !arkive_accepted(resp)) return py::str(kUploadFailed);
    try {
        py::object link = core::call_method(core::call_method(resp, kJson), kGet, kLogViewerLink);
        if (PyUnicode_Check(link.ptr()) && core::truthy(link)) return link;
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;  // no JSON mapping: no link
    }
    return py::str(kNoLinkInAnswer);
}

py::object send_report(const Scope& g, py::handle self, py::handle resp, py::handle msg) {
    py::object banner = g(kBanner);
    const bool have_msg = !msg.is_none() && core::truthy(msg);
    py::list pieces;
    auto add = [&pieces](py::handle item) { pieces.append(item); };
    // The preamble's words are true only of a run an unhandled error ended.
    if (core::truthy(core::getattr_or(self, kCrashed, py::bool_(false)))) add(g(kErrorBody));
    if (!core::truthy(core::getattr(self, kNoUpload))) {
        add(banner("Arkive URL"));
        add(arkive_text(g, resp));
    }
    if (have_msg) {
        add(banner("!!! Plugin Exceptions !!!"));
        add(msg);
    }
    add(banner("Task Result Summary"));
    add(or_placeholder(core::getattr(self, kTaskSummary), kNoTaskResults));
    add(banner("Task Result Details"));
    add(or_placeholder(core::getattr(self, kTaskDetails), kNoTaskResults));
    py::str text = core::join(py::str("\n\n"), pieces);
    send(g, subject(g, have_msg ? "%S Report -- Error" : "%S Report"), text, run_tokens(g, self));
    return py::none();
}

}  // namespace

void add_mail_members(const Scope& g, py::dict& ns) {
    ns["send_detailed_clean_email_report_to_user"] = core::method(
        {g.name(), "TidyrigMain.send_detailed_clean_email_report_to_user", "self, resp=None, msg=None",
         "Mails the run's report to the invoking user: what became of the log-archive upload, failure text and "
         "task results; it opens with the crash preamble when the run's `crashed` is true."},
        [g](py::handle self, py::handle resp, py::handle msg) { return send_report(g, self, resp, msg); });
}

}  // namespace tidyrig::tidyrig_main::publishing

namespace tidyrig::tidyrig_main {

py::object make_send_email_to_user(const core::Scope& g) {
    return core::function(
        {g.name(), "send_email_to_user", "msg", "Mails a failure text to the invoking user."}, [g](py::handle msg) {
            publishing::send(g, publishing::subject(g, "%S Report -- Error"), msg, run_tokens(g, py::handle()));
            return py::none();
        });
}

}  // namespace tidyrig::tidyrig_main

// Log lines of the run with its long access tokens and the secrets of URLs
// and connection strings masked: a filter on the root logger's handlers (the
// screen and the task log among them, inherited by forked children) rewrites
// a record's text before any handler formats it. Shorter tokens get one
// warning each instead.
#include "secrets/secrets.hpp"
#include "secrets/tokens.hpp"
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

// The filter's name; filters of an earlier driver are found by it.
const char* const kFilterName = "mask_secrets_in_log_record";

const core::Name kFilters{"filters"};
const core::Name kAddFilter{"addFilter"};
const core::Name kRemoveFilter{"removeFilter"};
const core::Name kGetMessage{"getMessage"};
const core::Name kMsg{"msg"};
const core::Name kArgs{"args"};
const core::Name kExcText{"exc_text"};
const core::Name kStackInfo{"stack_info"};
const core::Name kFormatter{"Formatter"};
const core::Name kFormatException{"formatException"};
const core::Name kDunderQualname{"__qualname__"};
const core::Name kDunderModule{"__module__"};

bool is_ours(const Scope& g, py::handle filter) {
    return core::getattr_or(filter, kDunderQualname, py::none()).equal(py::str(kFilterName)) &&
           core::getattr_or(filter, kDunderModule, py::none()).equal(py::str(g.name()));
}

// The handlers that write the run's log lines: the root logger's and the
// task log (which a help run does not attach).
std::vector<py::object> log_handlers(const Scope& g) {
    py::object root = core::call_method(g(kLogging), kGetLogger);
    std::vector<py::object> handlers;
    for (py::handle handler : py::list(core::getattr(root, kHandlers)))
        handlers.push_back(py::reinterpret_borrow<py::object>(handler));
    py::object tasklog = core::getattr(g(kManagedHandlers), kTasklog);
    bool listed = false;
    for (const py::object& handler : handlers) listed = listed || handler.is(tasklog);
    if (!listed) handlers.push_back(tasklog);
    return handlers;
}

// Texts that stand for what cannot be made into text, and so cannot be
// checked for tokens: it is not shown.
const char* const kUnprintable = "<unprintable object>";
const char* const kTracebackNotShown = "<traceback not shown: it could not be formatted>";
const char* const kRecordNotShown = "<log record not shown: its tokens could not be masked>";

// Sets `member` of the record to the masked text when masking changed it.
void mask_member(py::handle record, const core::Name& member, py::handle text, const core::SecretValues& tokens) {
    py::str masked = core::masked_line(text, tokens);
    if (!masked.is(text)) core::setattr(record, member, masked);
}

// `value` itself when neither its text nor its representation shows a
// token; its text with the tokens masked when one does; the fixed text when
// either cannot be made.
py::object masked_value(py::handle value, const core::SecretValues& tokens) {
    py::str text, shown;
    try {
        text = core::to_str(value);
        shown = core::checked(PyObject_Repr(value.ptr()));
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        return py::str(kUnprintable);
    }
    py::str masked = core::masked_line(text, tokens);
    if (masked.is(text) && core::masked_line(shown, tokens).is(shown)) return py::reinterpret_borrow<py::object>(value);
    return std::move(masked);
}

// The message and each argument on its own, for a record whose message
// cannot be formatted as it is: its handler reports it with its message and
// arguments, so those must not show a token either.
void mask_arguments(py::handle record, const core::SecretValues& tokens) {
    core::setattr(record, kMsg, masked_value(core::getattr(record, kMsg), tokens));
    py::object args = core::getattr_or(record, kArgs, py::none());
    if (PyTuple_Check(args.ptr())) {
        py::list items;
        for (py::handle item : args) items.append(masked_value(item, tokens));
        core::setattr(record, kArgs, py::tuple(items));
    } else if (PyDict_Check(args.ptr())) {
        // the pairs are held while their own code runs
        py::dict items;
        for (py::handle pair : py::list(core::call_method(args, kItems))) {
            const auto key_value = core::unpack<2>(pair);
            items[masked_value(key_value[0], tokens)] = masked_value(key_value[1], tokens);
        }
        core::setattr(record, kArgs, items);
    } else if (!args.is_none()) {
        core::setattr(record, kArgs, masked_value(args, tokens));
    }
}

// The text of the record's error, as the handlers would add it, masked.
void mask_exception_text(const Scope& g, py::handle record, const core::SecretValues& tokens) {
    py::object text = core::getattr_or(record, kExcText, py::none());
    if (!core::truthy(text)) {
        py::object exc_info = core::getattr_or(record, kExcInfo, py::none());
        if (!core::truthy(exc_info)) return;
        try {
            py::object formatter = core::call(core::getattr(g(kLogging), kFormatter));
            text = core::call_method(formatter, kFormatException, exc_info);
        } catch (py::error_already_set& e) {
            if (!core::is_ordinary(e)) throw;
            core::setattr(record, kExcText, py::str(kTracebackNotShown));
            return;
        }
    }
    if (PyUnicode_Check(text.ptr())) mask_member(record, kExcText, text, tokens);
}

void mask_record(const Scope& g, py::handle record, const core::SecretValues& tokens) {
    py::object message;
    try {
        message = core::call_method(record, kGetMessage);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        mask_arguments(record, tokens);
        // With what could not be shown replaced it may format now; if not,
        // its handler reports it, with the masked message and arguments.
        try {
            message = core::call_method(record, kGetMessage);
        } catch (py::error_already_set& again) {
            if (!core::is_ordinary(again)) throw;
        }
    }
    // Masked as a whole too: a token may be made of several arguments.
    if (message) {
        py::str masked = core::masked_line(message, tokens);
        if (!masked.is(message)) {
            core::setattr(record, kMsg, masked);
            core::setattr(record, kArgs, Py_None);
        }
    }
    mask_exception_text(g, record, tokens);
    py::object stack = core::getattr_or(record, kStackInfo, py::none());
    if (PyUnicode_Check(stack.ptr())) mask_member(record, kStackInfo, stack, tokens);
}

// Masking never fails open: a record that cannot be masked is replaced by a
// fixed text, or, when even that cannot be done, not written at all.
py::object make_filter(const Scope& g, const core::SecretValues& tokens) {
    return core::function({g.name(), kFilterName, "record", "Masks the run's secrets in a log record's text."},
                          [g, tokens](py::handle record) -> py::object {
                              try {
                                  mask_record(g, record, tokens);
                              } catch (py::error_already_set& e) {
                                  if (!core::is_ordinary(e)) throw;
                                  try {
                                      core::setattr(record, kMsg, py::str(kRecordNotShown));
                                      core::setattr(record, kArgs, Py_None);
                                      core::setattr(record, kExcInfo, Py_None);
                                      core::setattr(record, kExcText, Py_None);
                                      core::setattr(record, kStackInfo, Py_None);
                                  } catch (py::error_already_set& again) {
                                      if (!core::is_ordinary(again)) throw;
                                      return py::bool_(false);
                                  }
                              }
                              return py::bool_(true);
                          });
}

}  // namespace

void mask_secrets_in_log(const Scope& g, py::handle self, bool warn_short) {
    // A line may quote a URL with its password whether or not tokens are set.
    const core::SecretValues tokens = run_tokens(g, self);
    py::object filter = make_filter(g, tokens);
    // What the forked children print by other ways than logging is masked
    // the same, with these tokens.
    core::set_run_secrets(tokens);
    for (const py::object& handler : log_handlers(g)) {
        for (py::handle old : py::list(core::getattr_or(handler, kFilters, py::list())))
            if (is_ours(g, old)) core::call_method(handler, kRemoveFilter, old);
        core::call_method(handler, kAddFilter, filter);
    }
    if (!warn_short) return;
    for (const std::string& option : short_token_options(g, self))
        core::call_method(
            g(kLogger), kWarning,
            py::str("The token of " + option + " is shorter than " + std::to_string(kMinFreeTextTokenChars) +
                    " characters: it is masked in the records of the command line only, "
                    "not in log lines or archived files."));
}

}  // namespace tidyrig::tidyrig_main

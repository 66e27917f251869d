// Logging for the run: warnings into the log, screen formatters, the log
// directory with the task log "Tidyrig.log", the run reporter, the levels,
// and the masking of the run's tokens in log lines.
#include "run_files/run_files.hpp"
#include "secrets/secrets.hpp"
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

// Docstring of the configure_logging method built below. Its account of the run-info directory
// comes from make_runinfo_dir, which only the branch with a usable runinfo_dir calls.
const char* const kDoc =
    "Prepares logging for the run.\n"
    "\n"
    "Outside help mode it makes the log directory (the run-info directory, or a\n"
    "temporary one when there is none), opens the task log there and makes the\n"
    "run reporter. In every mode it sets the screen formatters and the levels.\n"
    "\n"
    "The run-info directory the constructor named is made as the run's own:\n"
    "when another run made one of that name, the next free name of the same\n"
    "format (the next microsecond's) is taken, and runinfo_dir names it.\n";

const core::Name kStream{"stream"};
const core::Name kSetLevel{"setLevel"};
const core::Name kWarningLevel{"WARNING"};
const core::Name kSetFormatter{"setFormatter"};
const core::Name kColouredScreenFormatter{"ColouredScreenFormatter"};
const core::Name kTemporaryDirectory{"TemporaryDirectory"};
const core::Name kChangeFile{"changeFile"};
const core::Name kTidyrigReporter{"TidyrigReporter"};
// TemporaryDirectory gets prefix="tidyrig", so the fallback log directory's name starts with
// "tidyrig".
const core::Keywords kPrefixKeyword{"prefix"};
// The reporter call passes logdir and logfile in this order, as directory=logdir and
// logfile=logfile.
const core::Keywords kReporterKeywords{"directory", "logfile"};

// Whether the handler writes to the screen: its stream's name mentions
// stdout or stderr. A name that is not text (a stream opened on a file
// descriptor is named by the number) is not a screen.
bool writes_to_screen(py::handle handler) {
    // A handler without a stream attribute, such as one that does not write to a stream, reads as
    // none and is treated as not a screen.
    py::object stream = core::getattr_or(handler, kStream, py::none());
    if (stream.is_none()) return false;
    py::object name = core::getattr_or(stream, kName, py::none());
    if (!py::isinstance<py::str>(name)) return false;
    const std::string text = core::os_bytes(name);
    // This is a substring test, so a stream named "<stdout>" or "<stderr>" counts as a screen.
    return text.find("stdout") != std::string::npos || text.find("stderr") != std::string::npos;
}

// Sets the root logger's level from self.loglevel. Text is upper-cased first, so "info" becomes
// "INFO", and any other value is passed through unchanged. The asyncio logger is pinned at
// WARNING, so its records below WARNING are dropped even in a DEBUG run.
void set_levels(const Scope& g, py::handle self) {
    py::object level = core::getattr(self, kLoglevel);
    if (py::isinstance<py::str>(level)) level = core::call_method(level, kUpper);
    py::object logging = g(kLogging);
    core::call_method(core::call_method(logging, kGetLogger), kSetLevel, level);
    py::object asyncio_logger = core::call_method(logging, kGetLogger, py::str("asyncio"));
    core::call_method(asyncio_logger, kSetLevel, core::getattr(logging, kWarningLevel));
}

}  // namespace

void add_logging_setup(const Scope& g, py::dict& ns) {
    ns["configure_logging"] =
        core::method({g.name(), "TidyrigMain.configure_logging", "self", kDoc}, [g](py::handle self) {
            py::object warnings = g(kWarnings);
            core::call_method(warnings, kEnableWarningsToLog);
            // The module regex matches module names that begin with "vantu." or "fabrik.".
            core::call_method(warnings, kEnableDeprecationWarnings, kModuleKeyword,
                              py::str("(vantu\\..*|fabrik\\..*)"));
            py::object root = core::call_method(g(kLogging), kGetLogger);
            // Iterates over a list copy of root.handlers. Each screen handler gets its own newly
            // made ColouredScreenFormatter.
            for (py::handle handler : py::list(core::getattr(root, kHandlers)))
                if (writes_to_screen(handler))
                    core::call_method(handler, kSetFormatter, core::call(g(kColouredScreenFormatter)));
            // Help mode makes no directory, task log or reporter. It still sets levels and
            // masking, with false passed where the normal path passes true.
            if (core::truthy(core::getattr(self, kHelpRequested))) {
                set_levels(g, self);
                mask_secrets_in_log(g, self, false);
                return none();
            }
            py::object os = g(kOs);
            // The temporary directory is used when no_logdir is set or when runinfo_dir is empty
            // or None.
            if (core::truthy(core::getattr(self, kNoLogdir)) || !core::truthy(core::getattr(self, kRuninfoDir))) {
                refuse_foreign_tempdir(g);
                // The TemporaryDirectory object, not its path, is kept on self. The directory
                // lasts as long as that object does; its name attribute holds the path.
                core::setattr(self, kTmplogdir, core::call(g(kTemporaryDirectory), kPrefixKeyword, py::str("tidyrig")));
                refuse_foreign_folder(g, core::getattr(core::getattr(self, kTmplogdir), kName), kLogDirectory);
                // Clearing runinfo_dir makes the logdir choice below fall through to
                // tmplogdir.name.
                core::setattr(self, kRuninfoDir, Py_None);
            } else {
                make_runinfo_dir(g, self);
            }
            py::object logdir = core::truthy(core::getattr(self, kRuninfoDir))
                                    ? core::getattr(self, kRuninfoDir)
                                    : core::getattr(core::getattr(self, kTmplogdir), kName);
            // Example: a logdir of "/tmp/tidyrigk3x" gives "/tmp/tidyrigk3x/Tidyrig.log".
            py::object logfile = core::call_method(core::getattr(os, kPath), kJoin, logdir, py::str("Tidyrig.log"));
            py::object tasklog = core::getattr(g(kManagedHandlers), kTasklog);
            // The shared task-log handler is pointed at the new file before it is attached to the
            // root logger, so the root logger never writes to its earlier file.
            core::call_method(tasklog, kChangeFile, logfile);
            core::call_method(root, kAddHandler, tasklog);
            py::object reporter_class = g(kTidyrigReporter);
            core::setattr(self, kReporter, core::call(reporter_class, kReporterKeywords, logdir, logfile));
            // Levels and masking are applied only after the handlers and the reporter exist, the
            // same order as in the help branch.
            set_levels(g, self);
            mask_secrets_in_log(g, self, true);
            return none();
        });
}

}  // namespace tidyrig::tidyrig_main

// The program entry: one run driver, one run, its exit status.
#include "shared/sigterm_policy.hpp"
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const char* const kDoc =
    "Runs the tool once and returns its exit status (0 or 1).\n"
    "\n"
    "The framework's command (`vantu clean`) hands in its option parser as\n"
    "`parser`; without it the deprecated console command is assumed.\n"
    "Keywords reach `TidyrigMain.run`.\n"
    "A failure while the run driver is built ends the process with status 1;\n"
    "it is mailed to the user unless the command line holds the no-mail option.\n"
    "SIGTERM is taken as Control-C meanwhile: it fails the run (status 1), or,\n"
    "before the run, ends the process by the signal once the driver's\n"
    "cleanups ran.\n";

const core::Name kTidyrigMain{"TidyrigMain"};
const core::Name kLevel{"level"};
const core::Name kScreen{"screen"};
const core::Name kRun{"run"};
const core::Keywords kFrameworkDriverKeywords{"commandline", "loglevel", "parser"};
const core::Keywords kCommandlineKeyword{"commandline"};

py::object build_driver(const Scope& g, const py::dict& kwargs) {
    if (kwargs.contains(py::handle(kParser))) {
        py::object root_level = core::getattr(core::call_method(g(kLogging), kGetLogger), kLevel);
        py::object driver_class = g(kTidyrigMain);
        return core::call(driver_class, kFrameworkDriverKeywords, Py_True, root_level, kwargs[py::handle(kParser)]);
    }
    py::object warnings = g(kWarnings);
    core::call_method(warnings, kEnableWarningsToLog);
    core::call_method(warnings, kEnableDeprecationWarnings, kModuleKeyword, py::str("__main__"));
    py::object root = core::call_method(g(kLogging), kGetLogger);
    core::call_method(root, kAddHandler, core::getattr(g(kManagedHandlers), kScreen));
    core::call_method(g(kLogger), kWarning,
                      py::str("DeprecationWarning: This command has been deprecated. Please use vantu clean instead."));
    core::call_method(g(kTime), kSleep, py::int_(10));
    return core::call(g(kTidyrigMain), kCommandlineKeyword, Py_True);
}

// The no-mail option on the command line, in either form: an early failure
// comes before the options are parsed, yet must not mail when told not to.
bool no_mail_asked(const Scope& g) {
    py::object argv = core::getattr_or(g(kSys), kArgv, py::none());
    if (!PyList_Check(argv.ptr())) return false;
    const py::str legacy("-no_mail"), current("--no-mail");
    const std::size_t count = py::len(argv);
    for (std::size_t i = 1; i < count; ++i) {
        py::object word = argv[py::int_(i)];
        if (legacy.equal(word) || current.equal(word)) return true;
    }
    return false;
}

}  // namespace

py::object make_main(const Scope& g) {
    return core::function({g.name(), "main", "*args, **kwargs", kDoc}, [g](const core::Args& a) {
        py::dict kwargs = a.varkw();
        // SIGTERM is taken as Control-C for the whole call, so that what the
        // tool makes is removed after it too.
        const bool taken = sigterm_policy::take_sigterm();
        // What plug-ins print goes out masked, however they write it: in
        // place before the first is imported, and inherited by every fork.
        const core::OutputStreams printed = core::mask_output_from_start(g.name());
        const auto unmasking = core::on_scope_exit([&] { core::restore_output(printed); });
        // A reader that goes away costs the run its screen, nothing else: in
        // front of the masked streams, so that their writes are the ones it
        // stops.
        core::import_from("vantu.tidyrig.screen", "keep_going_without_screen")();
        const auto giving_back = core::on_scope_exit([&] {
            if (taken) sigterm_policy::give_back_sigterm();
        });
        py::object driver;
        try {
            driver = build_driver(g, kwargs);
        } catch (py::error_already_set& e) {
            // Before the run, the tool then ends by the signal, as it would
            // have without taking it.
            if (taken && sigterm_policy::interrupted_by_sigterm(e)) end_by_sigterm(g);
            if (!core::is_ordinary(e)) throw;
            {
                const core::Handling handling(e);
                core::call(g(kProcessException), e.value(), py::bool_(!no_mail_asked(g)));
            }
            exit_process(g, 1);
        }
        try {
            // Only the keywords reach the run.
            return core::checked(PyObject_Call(core::getattr(driver, kRun).ptr(), py::tuple().ptr(), kwargs.ptr()));
        } catch (py::error_already_set& e) {
            // The run fails a SIGTERM itself; this one came while it did.
            if (!sigterm_policy::interrupted_by_sigterm(e)) throw;
            return py::object(py::int_(1));
        }
    });
}

}  // namespace tidyrig::tidyrig_main

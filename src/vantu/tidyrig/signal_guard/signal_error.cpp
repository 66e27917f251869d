// SignalError: carries a received signal out of its handler.
#include "signal_guard.hpp"

namespace tidyrig::signal_guard {
namespace {

// Becomes the class's `__doc__` through the namespace built below.
const char* const kDoc =
    "A signal was received.\n"
    "\n"
    "Carries the signal out of its handler as an ordinary error.\n"
    "\n"
    "Examples:\n"
    "    SignalError(100, None) has signame '100' and reads 'SIGNAL RECEIVED: 100'.\n"
    "    SignalError(11, None) has signame 'SIGSEGV' and reads 'SIGNAL RECEIVED: SIGSEGV'.\n";

const core::Name kFrame{"frame"};
const core::Name kGetSigname{"_get_signame"};
const core::Name kInit{"__init__"};
const core::Name kSigname{"signame"};
const core::Name kSignum{"signum"};

// Builds the one message that both `__init__` (as the exception's argument) and `__str__` use, so
// `str(e)` and `e.args[0]` agree.
py::str text_of(py::handle signame) { return py::str("SIGNAL RECEIVED: ") + py::str(signame); }

}  // namespace

py::object make_signal_error(const Scope& g) {
    const std::string mod = g.name();
    py::dict ns;
    ns["__doc__"] = kDoc;
    // The name comes from the signal enumeration: walking the signal module's
    // namespace would also meet handler and mask constants (SIG_SETMASK is 2).
    ns["_get_signame"] = core::method({mod, "SignalError._get_signame", "self"}, [g](py::handle self) {
        // Looks the number up as `signal.Signals(signum).name`; a number with no member raises
        // ValueError and a non-integer raises TypeError, and both fall back to the number as text,
        // so 100 gives '100'.
        py::object signum = core::getattr(self, kSignum);
        try {
            return core::getattr(core::call_method(g(kSignal), kSignals, signum), kName);
        } catch (py::error_already_set& e) {
            // Any other error, including an interrupt, goes on out of the method.
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        }
        return py::object(py::str(signum));
    });
    ns["__init__"] = core::method(
        {mod, "SignalError.__init__", "self, signum, frame"}, [](py::handle self, py::handle signum, py::handle frame) {
            // Order matters: `_get_signame` reads `signum`, and the message reads `signame`, so
            // each attribute is set before it is read.
            core::setattr(self, kSignum, signum);
            core::setattr(self, kFrame, frame);
            core::setattr(self, kSigname, core::call_method(self, kGetSigname));
            // Exception's own initialiser is called explicitly, so the instance's `args` holds the
            // message.
            core::call_method(PyExc_Exception, kInit, self, text_of(core::getattr(self, kSigname)));
            return core::none();
        });
    ns["__str__"] = core::method({mod, "SignalError.__str__", "self"},
                                 [](py::handle self) { return py::object(text_of(core::getattr(self, kSigname))); });
    return core::make_class(mod, "SignalError", py::make_tuple(py::handle(PyExc_Exception)), ns);
}

}  // namespace tidyrig::signal_guard

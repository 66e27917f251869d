// SignalError: carries a received signal out of its handler.
#include "signal_guard.hpp"

namespace tidyrig::signal_guard {
namespace {

const char* const kDoc =
    "A signal was received.\n"
    "\n"
    "Carries the signal out of its handler as an ordinary error.\n"
    "\n"
    "Examples:\n"
    "    SignalError(100, None) has signame '100' and reads 'SIGNAL RECEIVED: 100'.\n"
    "    SignalError(11, None) has signame 'SIGSEGV' and reads 'SIGNAL RECEIVED: SIGSEGV'.\n";

py::str text_of(py::handle signame) { return py::str("SIGNAL RECEIVED: ") + py::str(signame); }

}  // namespace

py::object make_signal_error(const Scope& g) {
    const std::string mod = g.name();
    py::dict ns;
    ns["__doc__"] = kDoc;
    // The name comes from the signal enumeration: walking the signal module's
    // namespace would also meet handler and mask constants (SIG_SETMASK is 2).
    ns["_get_signame"] = core::method({mod, "SignalError._get_signame", "self"}, [g](py::handle self) {
        py::object signum = self.attr("signum");
        try {
            return py::object(g("signal").attr("Signals")(signum).attr("name"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        }
        return py::object(py::str(signum));
    });
    ns["__init__"] = core::method({mod, "SignalError.__init__", "self, signum, frame"},
                                  [](py::handle self, py::handle signum, py::handle frame) {
                                      self.attr("signum") = signum;
                                      self.attr("frame") = frame;
                                      self.attr("signame") = self.attr("_get_signame")();
                                      py::handle(PyExc_Exception).attr("__init__")(self, text_of(self.attr("signame")));
                                      return py::object(py::none());
                                  });
    ns["__str__"] = core::method({mod, "SignalError.__str__", "self"},
                                 [](py::handle self) { return py::object(text_of(self.attr("signame"))); });
    return core::make_class(mod, "SignalError", py::make_tuple(py::handle(PyExc_Exception)), ns);
}

}  // namespace tidyrig::signal_guard

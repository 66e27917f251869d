// The SIGUSR1 console over the interrupted frame.
#include "signal_guard.hpp"

namespace tidyrig::signal_guard {
namespace {

const core::Name kCode{"code"};
const core::Name kFGlobals{"f_globals"};
const core::Name kFLocals{"f_locals"};
const core::Name kFormatStack{"format_stack"};
const core::Name kInteract{"interact"};
const core::Name kInteractiveConsole{"InteractiveConsole"};
const core::Name kTraceback{"traceback"};
const core::Name kUpdate{"update"};

}  // namespace

// SIGUSR1: an interactive console over the interrupted frame's names; the
// interrupted work resumes when the console ends.
py::object make_break_into_debug(const Scope& g) {
    return core::function({g.name(), "_break_into_debug", "unused_sig, frame"}, [g](py::handle, py::handle frame) {
        py::dict ns;
        ns["_frame"] = frame;
        core::call_method(ns, kUpdate, core::getattr(frame, kFGlobals));
        core::call_method(ns, kUpdate, core::getattr(frame, kFLocals));
        py::object console = core::call_method(g(kCode), kInteractiveConsole, ns);
        // The two "\n" of the banner are a backslash and a letter, not line breaks.
        py::str banner = core::concat(py::str("Signal recieved : entering python shell.\\nTraceback:\\n"),
                                      core::join(py::str(""), core::call_method(g(kTraceback), kFormatStack, frame)));
        core::call_method(console, kInteract, banner);
        return core::none();
    });
}

}  // namespace tidyrig::signal_guard

// The SIGUSR1 console over the interrupted frame.
#include "signal_guard.hpp"

namespace tidyrig::signal_guard {

// SIGUSR1: an interactive console over the interrupted frame's names; the
// interrupted work resumes when the console ends.
py::object make_break_into_debug(const Scope& g) {
    return core::function({g.name(), "_break_into_debug", "unused_sig, frame"}, [g](py::handle, py::object frame) {
        py::dict ns;
        ns["_frame"] = frame;
        ns.attr("update")(frame.attr("f_globals"));
        ns.attr("update")(frame.attr("f_locals"));
        py::object console = g("code").attr("InteractiveConsole")(ns);
        // The two "\n" of the banner are a backslash and a letter, not line breaks.
        py::str banner = py::str("Signal recieved : entering python shell.\\nTraceback:\\n") +
                         py::str("").attr("join")(g("traceback").attr("format_stack")(frame));
        console.attr("interact")(banner);
        return py::object(py::none());
    });
}

}  // namespace tidyrig::signal_guard

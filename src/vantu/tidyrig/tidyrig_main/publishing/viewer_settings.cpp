// The live viewer's settings the run cannot use, refused before anything
// runs, and the port a usable port text names.
#include <optional>
#include <string_view>

#include "publishing/parts.hpp"

namespace tidyrig::tidyrig_main::publishing {
namespace {

const core::Name kSettingError{"SettingError"};

// The highest TCP port.
constexpr unsigned long kHighestPort = 65535;

bool is_set(py::handle value) { return !value.is_none() && !value.equal(py::str("")); }

// The number a port text of ASCII digits names; none for any other text or
// one past the highest port (a sign, blanks or other digits are no port a
// user meant).
std::optional<unsigned> parse_port(py::handle port) {
    if (!PyUnicode_Check(port.ptr())) return std::nullopt;
    py::object exact = core::checked(PyUnicode_FromObject(port.ptr()));
    std::string_view text;
    if (!core::ascii_chars(exact.ptr(), text)) return std::nullopt;
    unsigned long number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<unsigned long>(c - '0');
        if (number > kHighestPort) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    return static_cast<unsigned>(number);
}

void refuse(const Scope& g, const char* option, py::handle value, const char* rule) {
    core::raise(
        core::call(g(kSettingError), core::format("Option %s is %R: it must be %s", option, value.ptr(), rule)));
}

}  // namespace

// An empty host makes the viewer listen on every interface, which nobody
// asks for on purpose (an unset variable of a wrapper gives it); a port the
// system has not would only fail in the viewer, after the run began.
void refuse_unusable_viewer_settings(const Scope& g, py::handle self) {
    if (!core::truthy(core::getattr(self, kWatchpane))) return;
    py::object host = core::getattr(self, kWatchpaneHost);
    if (host.equal(py::str(""))) refuse(g, "-watchpane_host", host, "a host name or IP address");
    py::object port = core::getattr(self, kWatchpanePort);
    if (is_set(port) && !parse_port(port)) refuse(g, "-watchpane_port", port, "a port number from 0 to 65535");
}

std::optional<unsigned> viewer_port(py::handle port) {
    if (!is_set(port)) return std::nullopt;
    const std::optional<unsigned> number = parse_port(port);
    if (number && *number == 0) return std::nullopt;
    return number;
}

}  // namespace tidyrig::tidyrig_main::publishing

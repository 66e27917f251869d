// The worker server's handler of one HTTP request: the run's secret is
// checked first (403 without it), and the request must arrive whole before
// its connection's deadline; the answer and the work it asks for have none.
#include <algorithm>

#include "topology_broker.hpp"

namespace tidyrig::topology_broker {
namespace {

constexpr Py_ssize_t kMaxRefusedBody = 1 << 20;
// The shortest wait of a read: data that has arrived is still taken.
constexpr double kLeastWaitSec = 0.001;

const Name kBufferedReader{"BufferedReader"};
const Name kCloseConnection{"close_connection"};
const Name kCompareDigest{"compare_digest"};
const Name kConnection{"connection"};
const Name kContentLength{"content-length"};
const Name kDeadline{"_deadline"};
const Name kDoPost{"do_POST"};
const Name kEncode{"encode"};
const Name kEndHeaders{"end_headers"};
const Name kHeaders{"headers"};
const Name kHmac{"hmac"};
const Name kIo{"io"};
const Name kMod{"__mod__"};
const Name kRawIOBase{"RawIOBase"};
const Name kRead{"read"};
const Name kRecvInto{"recv_into"};
const Name kRfile{"rfile"};
const Name kSendHeader{"send_header"};
const Name kSendResponse{"send_response"};
const Name kServer{"server"};
const Name kSetup{"setup"};
const Name kSettimeout{"settimeout"};
const Name kSimpleXMLRPCRequestHandler{"SimpleXMLRPCRequestHandler"};
const Name kSock{"_sock"};

// Reads a connection until its deadline: each read waits at most what is
// left of it (a socket timeout then ends the request), and the connection is blocking again between reads, so that
// writing the answer has no time limit.
py::object make_deadline_reader(const Scope& g) {
    const std::string mod = g.name();
    py::dict ns;
    ns["readable"] =
        core::method({mod, "DeadlineReader.readable", "self"}, [](py::handle) { return py::object(py::bool_(true)); });
    ns["readinto"] =
        core::method({mod, "DeadlineReader.readinto", "self, buffer"}, [g](py::handle self, py::handle buffer) {
            py::object sock = core::getattr(self, kSock);
            // Past the deadline only what has arrived already is read.
            const double left =
                core::to_double(core::getattr(self, kDeadline) - core::call_method(g(kTime), kMonotonic));
            core::call_method(sock, kSettimeout, py::float_(std::max(left, kLeastWaitSec)));
            const auto blocking_again = core::on_scope_exit([&] { core::call_method(sock, kSettimeout, py::none()); });
            return core::call_method(sock, kRecvInto, buffer);
        });
    py::object base = core::getattr(g(kIo), kRawIOBase);
    return core::make_class(mod, "DeadlineReader", py::make_tuple(base), ns, py::type::of(base));
}

// The length of a refused request's body, or 0 when it is not a number that
// fits (it is then not read).
Py_ssize_t refused_body_length(py::handle self) {
    try {
        py::object length = core::call_method(core::getattr(self, kHeaders), kGet, kContentLength, py::str("0"));
        py::int_ number(length);
        const Py_ssize_t n = PyLong_AsSsize_t(number.ptr());
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        return n;
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
        return 0;
    }
}

py::object refuse(py::handle self) {
    // The connection is closed after this answer on every way out.
    const auto close_after = core::on_scope_exit([&] { core::setattr(self, kCloseConnection, py::bool_(true)); });
    // Drain a small body so that the client reads the answer, not a reset.
    const Py_ssize_t n = refused_body_length(self);
    if (n > 0 && n <= kMaxRefusedBody) core::call_method(core::getattr(self, kRfile), kRead, py::int_(n));
    core::call_method(self, kSendResponse, py::int_(403));
    core::call_method(self, kSendHeader, py::str("Content-length"), py::str("0"));
    core::call_method(self, kEndHeaders);
    return core::none();
}

}  // namespace

py::object make_request_handler(const Scope& g) {
    const std::string mod = g.name();
    py::object base = g(kSimpleXMLRPCRequestHandler);
    py::object reader = make_deadline_reader(g);
    const auto cls = core::class_cell();
    py::dict ns;
    ns["rpc_paths"] = py::make_tuple("/RPC2");
    ns["setup"] = core::method({mod, "RequestHandler.setup", "self"}, [g, cls, reader](py::handle self) {
        core::call_super(cls, self, kSetup);
        py::object deadline = core::getattr_or(core::getattr(self, kServer), kRequestDeadline, py::none());
        if (deadline.is_none()) deadline = core::call_method(g(kTime), kMonotonic) + g(kRequestDeliveryTimeout);
        py::object raw = core::call(reader);
        core::setattr(raw, kSock, core::getattr(self, kConnection));
        core::setattr(raw, kDeadline, deadline);
        core::call_method(core::getattr(self, kRfile), kClose);
        core::setattr(self, kRfile, core::call_method(g(kIo), kBufferedReader, raw));
        return core::none();
    });
    ns["do_POST"] = core::method({mod, "RequestHandler.do_POST", "self"}, [g, cls](py::handle self) {
        py::object expected = core::getattr(core::getattr(self, kServer), kServerLinkSecret);
        py::object given = core::call_method(core::getattr(self, kHeaders), kGet, kSecretHeader, py::str(""));
        py::object given_bytes = core::call_method(py::str(given), kEncode);
        if (core::truthy(
                core::call_method(g(kHmac), kCompareDigest, given_bytes, core::call_method(expected, kEncode))))
            return core::call_super(cls, self, kDoPost);
        return refuse(self);
    });
    // The server's notes on its connections (a request that timed out, a
    // malformed one) are not the user's concern: debug lines, not screen text.
    ns["log_message"] =
        core::method({mod, "RequestHandler.log_message", "self, format, *args"},
                     [g](const core::Args& a, py::handle, py::handle format) {
                         py::object text = core::call_method(format, kMod, a.varargs());
                         core::call_method(g(kLogger), kDebug, core::format("Bringup worker server: %S", text.ptr()));
                     });
    *cls = core::make_class(mod, "RequestHandler", py::make_tuple(base), ns, py::type::of(base));
    return *cls;
}

}  // namespace tidyrig::topology_broker

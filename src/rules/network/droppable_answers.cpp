// Answers of http.client that an interrupt may leave half made: the
// tool's HTTP sessions and its XML-RPC link use these.
#include "tidyrig/rules/network/droppable_answers.hpp"

#include "tidyrig/core/callable.hpp"
#include "tidyrig/core/calls.hpp"
#include "tidyrig/core/names.hpp"
#include "tidyrig/core/scope.hpp"
#include "tidyrig/core/values.hpp"

namespace tidyrig::core {
namespace {

const Name kXmlrpcClient{"xmlrpc.client"};
const Name kTransport{"Transport"};
const Name kMakeConnection{"make_connection"};
const Name kResponseClass{"response_class"};
const Name kHttpClientModule{"http.client"};
const Name kHTTPResponseClass{"HTTPResponse"};
const Keywords kHeadersKeyword{"headers"};

}  // namespace

void make_droppable(py::dict& answer_ns) {
    // Read by close() in place of the one the constructor did not set.
    answer_ns["fp"] = none();
}

py::object droppable_xmlrpc_transport(const std::string& module, py::handle headers) {
    py::dict answer_ns;
    make_droppable(answer_ns);
    py::object answer = make_class(module, "LinkAnswer",
                                   py::make_tuple(getattr(import(kHttpClientModule), kHTTPResponseClass)), answer_ns);
    py::object transport = getattr(import(kXmlrpcClient), kTransport);
    py::dict transport_ns;
    transport_ns["make_connection"] =
        method({module, "LinkTransport.make_connection", "self, host", "The connection to `host`, with our answers."},
               [transport, answer](py::handle self, py::handle host) {
                   py::object connection = call(getattr(transport, kMakeConnection), self, host);
                   setattr(connection, kResponseClass, answer);
                   return connection;
               });
    return call(make_class(module, "LinkTransport", py::make_tuple(transport), transport_ns), kHeadersKeyword, headers);
}

}  // namespace tidyrig::core

// Sessions of `requests` whose connections read past interim answers: the
// connection classes of `urllib3` take a response class of their own, which
// its pools are given, in the session's adapters' pool manager and in every
// proxy manager they make (a plain proxy and a CONNECT tunnel alike).
#include "tidyrig/rules/network/final_answers.hpp"

#include "tidyrig/core/callable.hpp"
#include "tidyrig/core/calls.hpp"
#include "tidyrig/core/errors.hpp"
#include "tidyrig/core/names.hpp"
#include "tidyrig/core/numbers.hpp"
#include "tidyrig/core/scope.hpp"
#include "tidyrig/core/values.hpp"
#include "tidyrig/rules/network/droppable_answers.hpp"

namespace tidyrig::core {
namespace {

const Name kHttpClient{"http.client"};
const Name kConnection{"urllib3.connection"};
const Name kConnectionPool{"urllib3.connectionpool"};
const Name kRequests{"requests"};
const Name kHTTPResponse{"HTTPResponse"};
const Name kHTTPConnection{"HTTPConnection"};
const Name kHTTPSConnection{"HTTPSConnection"};
const Name kHTTPConnectionPool{"HTTPConnectionPool"};
const Name kHTTPSConnectionPool{"HTTPSConnectionPool"};
const Name kSession{"Session"};
const Name kPoolmanager{"poolmanager"};
const Name kPoolClassesByScheme{"pool_classes_by_scheme"};
const Name kBegin{"begin"};
const Name kStatus{"status"};
const Name kHeaders{"headers"};
const Name kRequestsAdapters{"requests.adapters"};
const Name kHTTPAdapter{"HTTPAdapter"};
const Name kProxyManagerFor{"proxy_manager_for"};
const Name kMount{"mount"};
const Name kLower{"lower"};
const Name kStartswith{"startswith"};

constexpr long kSwitchingProtocols = 101;

py::object subclass(const std::string& module, const std::string& name, py::handle base, const char* member,
                    py::handle value) {
    py::dict ns;
    ns[member] = value;
    return make_class(module, name, py::make_tuple(base), ns);
}

}  // namespace

py::object final_answer_session(const std::string& module) {
    py::object http_response = getattr(import(kHttpClient), kHTTPResponse);
    py::dict answer_ns;
    make_droppable(answer_ns);
    answer_ns["begin"] =
        method({module, "FinalAnswer.begin", "self", "Reads the status and headers of the final answer."},
               [http_response](py::handle self) {
                   py::object begin = getattr(http_response, kBegin);
                   call(begin, self);
                   // begin() starts over only when it has read no headers yet
                   for (long status = to_long(getattr(self, kStatus)); status > kSwitchingProtocols && status < 200;
                        status = to_long(getattr(self, kStatus))) {
                       setattr(self, kHeaders, none());
                       call(begin, self);
                   }
               });
    py::object answer = make_class(module, "FinalAnswer", py::make_tuple(http_response), answer_ns);
    py::module_ connection = import(kConnection);
    py::module_ pools = import(kConnectionPool);
    py::dict by_scheme;
    by_scheme["http"] = subclass(
        module, "FinalAnswerPool", getattr(pools, kHTTPConnectionPool), "ConnectionCls",
        subclass(module, "FinalAnswerConnection", getattr(connection, kHTTPConnection), "response_class", answer));
    by_scheme["https"] = subclass(
        module, "FinalAnswerTLSPool", getattr(pools, kHTTPSConnectionPool), "ConnectionCls",
        subclass(module, "FinalAnswerTLSConnection", getattr(connection, kHTTPSConnection), "response_class", answer));
    // The adapter's proxy managers are made on first use, each with the
    // stock pools: they get ours as they are made. A SOCKS proxy's manager
    // has pools of its own kind and is left as it is.
    py::object http_adapter = getattr(import(kRequestsAdapters), kHTTPAdapter);
    py::dict adapter_ns;
    adapter_ns["proxy_manager_for"] =
        method({module, "FinalAnswerAdapter.proxy_manager_for", "self, proxy, **proxy_kwargs",
                "The proxy manager for `proxy`, whose pools read past interim answers."},
               [http_adapter, by_scheme](const Args& a, py::handle self, py::handle proxy) {
                   py::object manager = checked(PyObject_Call(getattr(http_adapter, kProxyManagerFor).ptr(),
                                                              py::make_tuple(self, proxy).ptr(), a.varkw().ptr()));
                   if (!truthy(call_method(call_method(proxy, kLower), kStartswith, py::str("socks"))))
                       setattr(manager, kPoolClassesByScheme, by_scheme);
                   return manager;
               });
    py::object adapter_class = make_class(module, "FinalAnswerAdapter", py::make_tuple(http_adapter), adapter_ns);
    py::object session = call_method(import(kRequests), kSession);
    for (const char* prefix : {"https://", "http://"}) {
        py::object adapter = call(adapter_class);
        setattr(getattr(adapter, kPoolmanager), kPoolClassesByScheme, by_scheme);
        call_method(session, kMount, py::str(prefix), adapter);
    }
    return session;
}

}  // namespace tidyrig::core

// format_exception: a traceback text with the frames a predicate keeps.
#include "tidyrig_traceback.hpp"

namespace tidyrig::tidyrig_traceback {
namespace {

const core::Name kFormat{"format"};
const core::Name kFromList{"from_list"};
const core::Name kStack{"stack"};
const core::Name kStackSummary{"StackSummary"};
const core::Name kTracebackException{"TracebackException"};
const core::Keywords kChainKeyword{"chain"};
const core::Keywords kLimitKeyword{"limit"};

}  // namespace

py::object make_format_exception(const Scope& g, const std::string& doc) {
    return core::function(
        {g.name(), "format_exception", "etype, value, tb, limit=None, chain=True, skip_pred=None", doc},
        [g](py::handle, py::handle value, py::handle tb, py::handle limit, py::handle chain,
            py::handle skip_pred) -> py::object {
            // `etype` is accepted for Python's call form only: the record
            // always takes the type of the value.
            py::object te = core::call(g(kTracebackException), kLimitKeyword, py::type::of(value), value, tb, limit);
            // Only the error's own frames are filtered; its chained records
            // keep theirs.
            if (core::truthy(skip_pred)) {
                py::list kept;
                for (py::handle frame : core::getattr(te, kStack))
                    if (core::truthy(core::call(skip_pred, frame))) kept.append(frame);
                core::setattr(te, kStack, core::call_method(g(kStackSummary), kFromList, kept));
            }
            return py::list(core::call_method(te, kFormat, kChainKeyword, chain));
        });
}

}  // namespace tidyrig::tidyrig_traceback

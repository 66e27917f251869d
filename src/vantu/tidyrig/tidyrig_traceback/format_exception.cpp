// format_exception: a traceback text with the frames a predicate keeps.
#include "tidyrig_traceback.hpp"

namespace tidyrig::tidyrig_traceback {

py::object make_format_exception(const Scope& g, const std::string& doc) {
    return core::function(
        {g.name(), "format_exception", "etype, value, tb, limit=None, chain=True, skip_pred=None", doc},
        [g](py::handle, py::object value, py::handle tb, py::handle limit, py::handle chain,
            py::object skip_pred) -> py::object {
            // `etype` is accepted for the host's call form only: the record
            // always takes the type of the value.
            py::object te = g("TracebackException")(py::type::of(value), value, tb, py::arg("limit") = limit);
            // Only the error's own frames are filtered; its chained records
            // keep theirs.
            if (core::truthy(skip_pred)) {
                py::list kept;
                for (py::handle frame : te.attr("stack"))
                    if (core::truthy(skip_pred(frame))) kept.append(frame);
                te.attr("stack") = g("StackSummary").attr("from_list")(kept);
            }
            return py::list(te.attr("format")(py::arg("chain") = chain));
        });
}

}  // namespace tidyrig::tidyrig_traceback

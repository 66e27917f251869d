#include "markup.hpp"

namespace tidyrig::markup {
namespace {

const char* const kReferenceDoc = " Support for %{testbed.a.b.c} and %{testbed.self.d.e.f} ";

using core::ClassCell;

// text[start:end] for the (start, end) offsets of a match span.
py::object cut(py::handle text, py::handle span) {
    py::tuple bounds = py::reinterpret_borrow<py::object>(span);
    py::object range = py::reinterpret_steal<py::object>(PySlice_New(bounds[0].ptr(), bounds[1].ptr(), nullptr));
    if (!range) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(text)[range];
}

bool starts_with(py::handle text, const char* prefix) { return core::truthy(text.attr("startswith")(prefix)); }

// A testbed without `raw_config` counts as one without content; any other
// failure to read it, or to truth-test it, is the caller's to see.
bool has_content(py::handle testbed) { return core::truthy(core::getattr_or(testbed, "raw_config", py::none())); }

py::str joined(py::handle index) { return py::str(".").attr("join")(index); }

py::object first_of(py::handle index) { return py::reinterpret_borrow<py::object>(index)[py::int_(0)]; }

// index[:2]
py::object first_two_of(py::handle index) {
    py::object range = py::reinterpret_steal<py::object>(PySlice_New(nullptr, py::int_(2).ptr(), nullptr));
    if (!range) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(index)[range];
}

py::object make_init(const Scope& g, const ClassCell& cls) {
    return core::method({g.name(), "TidyrigMarkupProcessor.__init__", "self, *args, testbed=None, **argv"},
                        [g, cls](const core::Args& a) {
                            py::object self = a["self"];
                            core::super(cls, self).attr("__init__")(*a.varargs(), **a.varkw());
                            self.attr("testbed") = a["testbed"];
                            return py::object(py::none());
                        });
}

py::object make_reference_markup(const Scope& g, const ClassCell& cls) {
    return core::method(
        {g.name(), "TidyrigMarkupProcessor.p_reference_markup", "self, match, data, index, locations=None",
         kReferenceDoc},
        [g, cls](const core::Args& a) -> py::object {
            py::object self = a["self"], match = a["match"], data = a["data"], index = a["index"],
                       locations = a["locations"];
            if (!core::truthy(match)) return py::none();

            py::object path = match.attr("group")(2);
            const bool ours = starts_with(path, "testbed.") && core::truthy(self.attr("testbed")) &&
                              has_content(self.attr("testbed"));
            if (!ours)
                return core::super(cls, self).attr("p_reference_markup")(
                    py::arg("match") = match, py::arg("data") = data, py::arg("index") = index,
                    py::arg("locations") = locations);

            py::object lookup;
            if (starts_with(path, "testbed.self.")) {
                if (first_of(index).not_equal(py::str("devices")))
                    core::raise(g("MarkupError")(py::str("Keyword 'self' can only be used within 'devices' section:") +
                                                 py::str("\nIndex: ") + joined(index) + py::str("\nMarkup: ") +
                                                 py::str(match.attr("group")(0))));
                lookup = path.attr("replace")("testbed.self", joined(first_two_of(index)), 1);
            } else {
                lookup = path.attr("replace")("testbed.", "", 1);
            }

            py::object value;
            try {
                value = g("utils").attr("chainget")(self.attr("testbed").attr("raw_config"), lookup);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_KeyError)) throw;
                core::Handling handling(e);
                core::raise_from(g("MarkupError")(py::str("Caught error while processing testbed markups: ") +
                                                  py::str("\nIndex: ") + joined(index) + py::str("\nMarkup: ") +
                                                  py::str(match.attr("group")(0)) + py::str("\n")),
                                 e.value());
            }
            if (!PyUnicode_Check(value.ptr())) value = py::str(value);

            // A value that refers to the testbed's own keys must read as a
            // testbed reference once it sits in the clean file.
            py::object inner = core::super(cls, self).attr("match_reference_markup")(value);
            if (core::truthy(inner))
                value = value.attr("replace")(cut(value, inner.attr("span")(2)),
                                              py::str("testbed.{}").format(inner.attr("group")(2)));

            return data.attr("replace")(cut(data, match.attr("span")(0)), value);
        });
}

}  // namespace

py::object make_processor(const Scope& g) {
    const auto cls = core::class_cell();
    py::dict ns;
    ns["__init__"] = make_init(g, cls);
    ns["p_reference_markup"] = make_reference_markup(g, cls);
    *cls = core::make_class(g.name(), "TidyrigMarkupProcessor", py::make_tuple(g("TestbedMarkupProcessor")), ns);
    return *cls;
}

}  // namespace tidyrig::markup

// TidyrigMarkupProcessor: testbed references resolved against the testbed's
// raw configuration; every other markup goes to the framework's processor.
#include "markup.hpp"

namespace tidyrig::markup {
namespace {

const char* const kReferenceDoc = " Support for %{testbed.a.b.c} and %{testbed.self.d.e.f} ";

using core::ClassCell;
using core::Keywords;
using core::Name;

const Name kChainget{"chainget"};
const Name kDevices{"devices"};
const Name kDot{"."};
const Name kGroup{"group"};
const Name kInit{"__init__"};
const Name kMarkupError{"MarkupError"};
const Name kMatchReferenceMarkup{"match_reference_markup"};
const Name kPReferenceMarkup{"p_reference_markup"};
const Name kRawConfig{"raw_config"};
const Name kSpan{"span"};
const Name kTestbed{"testbed"};
const Name kTestbedDot{"testbed."};
const Name kTestbedSelf{"testbed.self"};
const Name kTestbedSelfDot{"testbed.self."};
const Name kUtils{"utils"};
const Name kEmpty{""};
const Name kFormat{"format"};
const Name kTestbedFormat{"testbed.{}"};
const Keywords kHandlerKeywords{"match", "data", "index", "locations"};

// text[start:end] for the (start, end) a match's span gives.
py::object text_in_span(py::handle text, py::handle span) {
    PyObject* t = span.ptr();
    if (PyUnicode_CheckExact(text.ptr()) && PyTuple_CheckExact(t) && PyTuple_GET_SIZE(t) == 2 &&
        PyLong_CheckExact(PyTuple_GET_ITEM(t, 0)) && PyLong_CheckExact(PyTuple_GET_ITEM(t, 1))) {
        const Py_ssize_t start = PyLong_AsSsize_t(PyTuple_GET_ITEM(t, 0));
        const Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(t, 1));
        if ((start == -1 || end == -1) && PyErr_Occurred()) throw py::error_already_set();
        return core::slice(text, start, end);
    }
    py::object start = py::reinterpret_steal<py::object>(PyObject_GetItem(t, py::int_(0).ptr()));
    if (!start) throw py::error_already_set();
    py::object end = py::reinterpret_steal<py::object>(PyObject_GetItem(t, py::int_(1).ptr()));
    if (!end) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(text)[core::make_slice(start, end)];
}

// A testbed without `raw_config` counts as one without content; any other
// failure to read it, or to truth-test it, is the caller's to see.
bool has_content(py::handle testbed) { return core::truthy(core::getattr_or(testbed, kRawConfig, py::none())); }

py::str dotted(py::handle index) { return core::join(kDot, index); }

// index[:2]
py::object first_two_of(py::handle index) {
    if (PyList_CheckExact(index.ptr())) return py::reinterpret_steal<py::object>(PyList_GetSlice(index.ptr(), 0, 2));
    return py::reinterpret_borrow<py::object>(index)[core::make_slice(py::handle(), py::int_(2))];
}

// index[0] != "devices"
bool outside_devices(py::handle index) {
    py::object first = py::reinterpret_steal<py::object>(PyObject_GetItem(index.ptr(), py::int_(0).ptr()));
    if (!first) throw py::error_already_set();
    PyObject* differs = PyObject_RichCompare(first.ptr(), kDevices.ptr(), Py_NE);
    if (!differs) throw py::error_already_set();
    return core::truthy(py::reinterpret_steal<py::object>(differs));
}

py::object make_init(const Scope& g, const ClassCell& cls) {
    return core::method({g.name(), "TidyrigMarkupProcessor.__init__", "self, *args, testbed=None, **argv"},
                        [cls](const core::Args& a, py::handle self, py::handle testbed) {
                            py::object init = core::getattr(core::super(cls, self), kInit);
                            py::object done = py::reinterpret_steal<py::object>(
                                PyObject_Call(init.ptr(), a.varargs().ptr(), a.varkw().ptr()));
                            if (!done) throw py::error_already_set();
                            core::setattr(self, kTestbed, testbed);
                        });
}

py::object make_reference_markup(const Scope& g, const ClassCell& cls) {
    return core::method(
        {g.name(), "TidyrigMarkupProcessor.p_reference_markup", "self, match, data, index, locations=None",
         kReferenceDoc},
        [g, cls](py::handle self, py::handle match, py::handle data, py::handle index,
                 py::handle locations) -> py::object {
            if (!core::truthy(match)) return py::none();

            const py::object path = core::call_method(match, kGroup, py::int_(2));
            const bool ours = core::starts_with(path, kTestbedDot) && core::truthy(core::getattr(self, kTestbed)) &&
                              has_content(core::getattr(self, kTestbed));
            if (!ours)
                return core::call_super(cls, self, kPReferenceMarkup, kHandlerKeywords, match, data, index, locations);

            py::object lookup;
            if (core::starts_with(path, kTestbedSelfDot)) {
                if (outside_devices(index))
                    core::raise(core::call(
                        g(kMarkupError),
                        core::format("Keyword 'self' can only be used within 'devices' "
                                     "section:\nIndex: %U\nMarkup: %S",
                                     dotted(index).ptr(), core::call_method(match, kGroup, py::int_(0)).ptr())));
                lookup = core::replace(path, kTestbedSelf, dotted(first_two_of(index)), 1);
            } else {
                lookup = core::replace(path, kTestbedDot, kEmpty, 1);
            }

            py::object value;
            try {
                value = core::call_method(g(kUtils), kChainget,
                                          core::getattr(core::getattr(self, kTestbed), kRawConfig), lookup);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_KeyError)) throw;
                core::Handling handling(e);
                core::raise_from(
                    core::call(g(kMarkupError),
                               core::format("Caught error while processing testbed markups: "
                                            "\nIndex: %U\nMarkup: %S\n",
                                            dotted(index).ptr(), core::call_method(match, kGroup, py::int_(0)).ptr())),
                    e.value());
            }
            if (!PyUnicode_Check(value.ptr())) value = core::to_str(value);

            // A value that refers to the testbed's own keys must read as a
            // testbed reference once it sits in the clean file.
            py::object inner = core::call_super(cls, self, kMatchReferenceMarkup, value);
            if (core::truthy(inner)) {
                py::object group = core::call_method(inner, kGroup, py::int_(2));
                py::object reference = PyUnicode_CheckExact(group.ptr())
                                           ? core::concat(kTestbedDot, group)
                                           : core::call_method(kTestbedFormat, kFormat, group);
                value =
                    core::replace(value, text_in_span(value, core::call_method(inner, kSpan, py::int_(2))), reference);
            }

            return core::replace(data, text_in_span(data, core::call_method(match, kSpan, py::int_(0))), value);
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

// TidyrigMarkupProcessor: testbed references resolved against the testbed's
// raw configuration; every other markup goes to the framework's processor.
#include <cstring>

#include "shared/makers.hpp"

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
const Name kSplit{"split"};
const Name kTestbed{"testbed"};
const Name kTestbedDot{"testbed."};
const Name kTestbedSelfDot{"testbed.self."};
const Name kUtils{"utils"};
const Name kEmpty{""};
const Name kFormat{"format"};
const Name kTestbedFormat{"testbed.{}"};
const Name kResolvedSecrets{"resolved_secrets"};
const Name kAdd{"add"};
const Keywords kHandlerKeywords{"match", "data", "index", "locations"};

// The type of Python's regular expression matches, whose items are its
// groups, and its `span` method. The type cannot be changed, so the first one
// seen is held (a reference kept, so that its address stays its own) with
// its method, and later matches are known by identity.
struct ReMatch {
    PyTypeObject* type = nullptr;
    PyObject* span = nullptr;
};
ReMatch re_match;

// Its members cannot be replaced: flagged so from 3.10 on; before, every
// static type is.
bool is_immutable(PyTypeObject* type) {
#ifdef Py_TPFLAGS_IMMUTABLETYPE
    return PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE);
#else
    return !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE);
#endif
}

bool is_re_match(PyObject* match) {
    PyTypeObject* type = Py_TYPE(match);
    if (type == re_match.type) return true;
    if (re_match.type || !is_immutable(type) || std::strcmp(type->tp_name, "re.Match") != 0) return false;
    PyObject* span = PyObject_GetAttr(reinterpret_cast<PyObject*>(type), kSpan.ptr());
    if (!span) throw py::error_already_set();
    Py_INCREF(type);
    re_match = {type, span};
    return true;
}

py::object small_int(long n) {
    PyObject* number = PyLong_FromLong(n);
    if (!number) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(number);
}

// match.group(n)
py::object group(py::handle match, long n) {
    const py::object number = small_int(n);
    if (is_re_match(match.ptr())) {
        PyObject* found = PyObject_GetItem(match.ptr(), number.ptr());
        if (!found) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(found);
    }
    return core::call_method(match, kGroup, number);
}

// match.span(n)
py::object span(py::handle match, long n) {
    const py::object number = small_int(n);
    if (is_re_match(match.ptr())) return core::call(re_match.span, match, number);
    return core::call_method(match, kSpan, number);
}

// (start, end) of a match's span when it is a pair of exact ints.
bool span_bounds(py::handle span, Py_ssize_t& start, Py_ssize_t& end) {
    PyObject* t = span.ptr();
    if (!PyTuple_CheckExact(t) || PyTuple_GET_SIZE(t) != 2 || !PyLong_CheckExact(PyTuple_GET_ITEM(t, 0)) ||
        !PyLong_CheckExact(PyTuple_GET_ITEM(t, 1)))
        return false;
    start = PyLong_AsSsize_t(PyTuple_GET_ITEM(t, 0));
    end = PyLong_AsSsize_t(PyTuple_GET_ITEM(t, 1));
    if ((start == -1 || end == -1) && PyErr_Occurred()) throw py::error_already_set();
    return true;
}

// text[start:end] for the (start, end) a match's span gives.
py::object text_in_span(py::handle text, py::handle span) {
    Py_ssize_t start = 0, end = 0;
    if (PyUnicode_CheckExact(text.ptr()) && span_bounds(span, start, end)) return core::slice(text, start, end);
    py::object start_item = py::reinterpret_steal<py::object>(PyObject_GetItem(span.ptr(), py::int_(0).ptr()));
    if (!start_item) throw py::error_already_set();
    py::object end_item = py::reinterpret_steal<py::object>(PyObject_GetItem(span.ptr(), py::int_(1).ptr()));
    if (!end_item) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(text)[core::make_slice(start_item, end_item)];
}

// text.replace(text[slice(*span)], value)
py::object replace_span(py::handle text, py::handle span, py::handle value) {
    Py_ssize_t start = 0, end = 0;
    py::object out;
    if (span_bounds(span, start, end) && core::replace_span_ascii(text, start, end, value, out)) return out;
    return core::replace(text, text_in_span(text, span), value);
}

// A testbed without `raw_config` counts as one without content; any other
// failure to read it, or to truth-test it, is the caller's to see.
bool has_content(py::handle testbed) { return core::truthy(core::getattr_or(testbed, kRawConfig, py::none())); }

py::str dotted(py::handle index) { return core::join(kDot, index); }

// index[:2]
py::object first_two_of(py::handle index) {
    if (PyList_CheckExact(index.ptr())) return core::checked(PyList_GetSlice(index.ptr(), 0, 2));
    return py::reinterpret_borrow<py::object>(index)[core::make_slice(py::handle(), py::int_(2))];
}

// index[0] != "devices"
bool outside_devices(py::handle index) {
    std::string_view first;
    if (PyList_CheckExact(index.ptr()) && PyList_GET_SIZE(index.ptr()) > 0 &&
        core::ascii_chars(PyList_GET_ITEM(index.ptr(), 0), first))
        return first != "devices";
    py::object item = py::reinterpret_steal<py::object>(PyObject_GetItem(index.ptr(), py::int_(0).ptr()));
    if (!item) throw py::error_already_set();
    PyObject* differs = PyObject_RichCompare(item.ptr(), kDevices.ptr(), Py_NE);
    if (!differs) throw py::error_already_set();
    return core::truthy(py::reinterpret_steal<py::object>(differs));
}

// What `chainget` is given for a self reference: the dotted text of the
// first two items of the index (the section and the device's name) and the
// path after "testbed.self.", as the framework's own chainget takes it. A
// device name that holds dots (a host name) would be split there, so only
// then are the keys handed over as a list, the name whole. Index items that
// are not text fail as the join of the index does.
py::object self_lookup(py::handle path, py::handle index) {
    py::object keys = core::checked(PySequence_List(first_two_of(index).ptr()));
    bool dotted_name = false;
    for (py::handle item : keys) {
        if (!PyUnicode_Check(item.ptr())) dotted(keys);
        const int holds = PySequence_Contains(item.ptr(), kDot.ptr());
        if (holds < 0) throw py::error_already_set();
        dotted_name = dotted_name || holds == 1;
    }
    py::object rest =
        PyUnicode_CheckExact(path.ptr())
            ? core::slice(path, static_cast<Py_ssize_t>(std::strlen("testbed.self.")), PyUnicode_GET_LENGTH(path.ptr()))
            : py::reinterpret_borrow<py::object>(
                  path)[core::make_slice(py::int_(std::strlen("testbed.self.")), py::handle())];
    if (!dotted_name) {
        core::check(PyList_Append(keys.ptr(), rest.ptr()));
        return dotted(keys);
    }
    py::object tail = PyUnicode_CheckExact(rest.ptr()) ? core::checked(PyUnicode_Split(rest.ptr(), kDot.ptr(), -1))
                                                       : core::call_method(rest, kSplit, kDot);
    core::check(PyList_SetSlice(keys.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, tail.ptr()));
    return keys;
}

// Whether a reference's path ends in a name that holds secrets
// ("testbed.self.credentials.enable.password"): its value is then shown
// masked wherever the clean setup is shown.
bool secret_path(py::handle path) {
    if (!PyUnicode_Check(path.ptr())) return false;
    const Py_ssize_t dot = PyUnicode_FindChar(path.ptr(), '.', 0, PyUnicode_GET_LENGTH(path.ptr()), -1);
    if (dot == -2) throw py::error_already_set();
    return core::looks_secret(core::slice(path, dot + 1, PyUnicode_GET_LENGTH(path.ptr())));
}

// path.replace("testbed.", "", 1), for a path that starts with "testbed.".
py::object plain_lookup(py::handle path) {
    PyObject* p = path.ptr();
    if (PyUnicode_CheckExact(p)) {
        PyObject* rest = PyUnicode_Substring(p, std::strlen("testbed."), PyUnicode_GET_LENGTH(p));
        if (!rest) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(rest);
    }
    return core::replace(path, kTestbedDot, kEmpty, 1);
}

py::object make_init(const Scope& g, const ClassCell& cls) {
    return core::method({g.name(), "TidyrigMarkupProcessor.__init__", "self, *args, testbed=None, **argv"},
                        [cls](const core::Args& a, py::handle self, py::handle testbed) {
                            core::call_super_forwarding(cls, self, kInit, a);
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

            const py::object path = group(match, 2);
            // The member is set once, by the constructor: one read serves
            // every test and the lookup.
            py::object testbed;
            const bool ours = core::starts_with(path, kTestbedDot) &&
                              core::truthy(testbed = core::getattr(self, kTestbed)) && has_content(testbed);
            if (!ours)
                return core::call_super(cls, self, kPReferenceMarkup, kHandlerKeywords, match, data, index, locations);

            py::object lookup;
            if (core::starts_with(path, kTestbedSelfDot)) {
                if (outside_devices(index))
                    core::raise(
                        core::call(g(kMarkupError), core::format("Keyword 'self' can only be used within 'devices' "
                                                                 "section:\nIndex: %U\nMarkup: %S",
                                                                 dotted(index).ptr(), group(match, 0).ptr())));
                lookup = self_lookup(path, index);
            } else {
                lookup = plain_lookup(path);
            }

            py::object value;
            try {
                value = core::call_method(g(kUtils), kChainget, core::getattr(testbed, kRawConfig), lookup);
            } catch (py::error_already_set& e) {
                // A key the path lacks, or a step into a value that holds
                // no keys (null, text, number): either way the reference
                // names nothing, and the user is told which one.
                if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_TypeError)) throw;
                core::Handling handling(e);
                core::raise_from(
                    core::call(g(kMarkupError), core::format("Caught error while processing testbed markups: "
                                                             "\nIndex: %U\nMarkup: %S\n",
                                                             dotted(index).ptr(), group(match, 0).ptr())),
                    e.value());
            }
            if (!PyUnicode_Check(value.ptr())) value = core::to_str(value);

            // A value that refers to the testbed's own keys must read as a
            // testbed reference once it sits in the clean file.
            py::object inner = core::call_super(cls, self, kMatchReferenceMarkup, value);
            if (core::truthy(inner)) {
                py::object inner_path = group(inner, 2);
                py::object reference = PyUnicode_CheckExact(inner_path.ptr())
                                           ? core::concat(kTestbedDot, inner_path)
                                           : core::call_method(kTestbedFormat, kFormat, inner_path);
                value = replace_span(value, span(inner, 2), reference);
            }

            if (secret_path(path)) core::call_method(g(kResolvedSecrets), kAdd, value);
            return replace_span(data, span(match, 0), value);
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

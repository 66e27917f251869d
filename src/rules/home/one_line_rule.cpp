// The core's one-line rule offered to Python code outside the modules (the
// platform's log viewer), so that a peer's text in a line is escaped alike
// everywhere. A plain built-in function, as the masking rules are.
#include "home.hpp"

#include "tidyrig/core/errors.hpp"
#include "tidyrig/rules/lines/one_line.hpp"

namespace tidyrig::core {
namespace {

PyObject* one_line_entry(PyObject*, PyObject* text) {
    return translate_errors([&]() -> PyObject* { return one_line(text).release().ptr(); });
}

PyMethodDef kOneLine = {"one_line", one_line_entry, METH_O,
                        "one_line(text, /)\n--\n\n`str(text)` with its control characters but the tab, and the line "
                        "and paragraph separators, escaped as in a Python literal, so that it stays one line."};

}  // namespace

void add_one_line_rule(py::module_ m) {
    auto function = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&kOneLine, nullptr, m.attr("__name__").ptr()));
    if (!function) throw py::error_already_set();
    m.attr(kOneLine.ml_name) = function;
}

}  // namespace tidyrig::core

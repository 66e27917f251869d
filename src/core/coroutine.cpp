// Coroutine functions with C++ bodies and the steps of the coroutine objects
// they return. The coroutine objects are of the one type the core's home
// module holds for the process (see home_api.hpp).
#include "tidyrig/core/coroutine.hpp"

#include <utility>

#include "home_api.hpp"
#include "tidyrig/core/errors.hpp"

namespace tidyrig::core {
namespace {

// The step as the home runs it: its result, or null with the Python error set.
// A StopIteration may not leak out of the body, as in Python's coroutines,
// where it would read as the coroutine's end.
PyObject* run_step(void* step) {
    return translate_errors([&]() -> PyObject* {
        try {
            return (*static_cast<Step*>(step))().release().ptr();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_StopIteration)) throw;
            const Handling handling(e);
            raise_from(py::handle(PyExc_RuntimeError)("coroutine raised StopIteration"), e.value());
        }
    });
}

void drop_step(void* step) { delete static_cast<Step*>(step); }

}  // namespace

py::object make_coroutine(const std::string& qualname, Step step) {
    const HomeApi& api = home_api();
    PyObject* c = api.new_coroutine(qualname.c_str(), new Step(std::move(step)), run_step, drop_step);
    if (!c) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(c);
}

bool is_compiled_coroutine(py::handle obj) { return Py_TYPE(obj.ptr()) == home_api().coroutine_type; }

py::object coroutine_method(const FunctionSpec& spec, Start start) {
    const std::string qualname = spec.qualname;
    py::object fn = method(
        spec, [qualname, start = std::move(start)](const Args& a) { return make_coroutine(qualname, start(a)); });
    // The function's own code object, flagged as a coroutine's, so that
    // `inspect.iscoroutinefunction` and asyncio see one.
    py::object code = fn.attr("__code__");
    fn.attr("__code__") = code.attr("replace")(py::arg("co_flags") = code.attr("co_flags").cast<int>() | CO_COROUTINE);
    return fn;
}

}  // namespace tidyrig::core

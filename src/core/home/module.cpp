// vantu.tidyrig._core: binds the two types and publishes the table through
// which every module's core makes its functions and coroutines; and offers
// the core's rules for secret names, URL passwords, HTTP answers, one-line
// texts, the run's user and its own files to Python code.
#include "tidyrig/core/module.hpp"
#include "home.hpp"

namespace {

namespace py = pybind11;
using namespace tidyrig::core;

void load(py::module_ m) {
    m.doc() =
        "Python types of the compiled functions and coroutines of the vantu.tidyrig modules, and the rules "
        "for secret names, URL passwords, HTTP answers, one-line texts, the login name and the run's new files.";
    PyTypeObject* function = function_type();
    PyTypeObject* coroutine = coroutine_type();
    m.attr("compiled_function") = py::handle(reinterpret_cast<PyObject*>(function));
    m.attr("compiled_coroutine") = py::handle(reinterpret_cast<PyObject*>(coroutine));
    static const std::string abi = home_abi_tag();
    static const HomeApi api{
        abi.c_str(), function, coroutine, new_function, new_coroutine, run_secrets, set_run_secrets,
    };
    PyObject* capsule = PyCapsule_New(const_cast<HomeApi*>(&api), kHomeCapsule, nullptr);
    if (!capsule) throw py::error_already_set();
    m.attr("_api") = py::reinterpret_steal<py::object>(capsule);
    add_masking_rules(m);
    add_run_rules(m);
    add_one_line_rule(m);
    add_http_rules(m);
}

}  // namespace

TIDYRIG_MODULE(_core, load)

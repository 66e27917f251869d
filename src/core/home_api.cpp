// How a module finds the core's home: the capsule of vantu.tidyrig._core.
#include "home_api.hpp"

#include <cstring>

namespace tidyrig::core {

const HomeApi& home_api() {
    // One capsule per process, found once by each module's copy of the core.
    static const HomeApi* api = nullptr;
    if (api) return *api;
    // The home is imported by its full name first: the capsule lookup alone
    // would import only the top package and replace that import's error.
    const py::object home = py::reinterpret_steal<py::object>(PyImport_ImportModule(kHomeModule));
    if (!home) throw py::error_already_set();
    const auto* found = static_cast<const HomeApi*>(PyCapsule_Import(kHomeCapsule, 0));
    if (!found) throw py::error_already_set();
    const std::string tag = home_abi_tag();
    if (!found->abi || std::strcmp(found->abi, tag.c_str()) != 0) {
        PyErr_Format(PyExc_ImportError,
                     "%s was built apart from this module (it has %s, this module needs %s): reinstall the package",
                     kHomeModule, found->abi ? found->abi : "no ABI tag", tag.c_str());
        throw py::error_already_set();
    }
    api = found;
    return *api;
}

}  // namespace tidyrig::core

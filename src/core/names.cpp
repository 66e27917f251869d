// Interned names, made on first use.
#include "tidyrig/core/names.hpp"

namespace tidyrig::core {

PyObject* Name::make() const {
    // Kept for good: a name outlives every module that uses it.
    object_ = PyUnicode_InternFromString(text_);
    if (!object_) throw py::error_already_set();
    return object_;
}

}  // namespace tidyrig::core

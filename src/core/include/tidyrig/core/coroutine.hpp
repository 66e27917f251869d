// Coroutine functions whose bodies are C++. Calling one gives a coroutine
// object that an event loop runs as it runs Python's own: a task steps it,
// `await` waits for it, a cancellation thrown in before it starts ends it.
// Tools that ask whether a function is a coroutine function (`inspect`,
// `asyncio`) answer yes, so plug-ins may override it with `async def`.
#pragma once

#include <functional>
#include <string>

#include "tidyrig/core/callable.hpp"

namespace tidyrig::core {

// The body of the coroutine: runs when the coroutine is first resumed; its
// result is the coroutine's result, its error the coroutine's error.
using Step = std::function<py::object()>;
// What the call itself does: takes from the arguments what the step needs
// (the arguments are valid only during the call).
using Start = std::function<Step(const Args&)>;

// A coroutine function for a class namespace. Its parameters are plain
// positional-or-keyword ones without defaults ("self" and the like).
py::object coroutine_method(const FunctionSpec& spec, Start start);

// A coroutine object named `qualname` that runs `step` when first resumed.
py::object make_coroutine(const std::string& qualname, Step step);

// Whether `obj` is such a coroutine object (of any module's making): a
// coroutine that Python's own checks, which know only their own type, miss.
bool is_compiled_coroutine(py::handle obj);

}  // namespace tidyrig::core

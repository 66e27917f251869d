// Internal to the core: what the core's home module (vantu.tidyrig._core)
// offers every module. The home holds the one Python type of C++-bodied
// functions and the one of their coroutines for the whole process; each
// module's copy of the core makes its objects through the table below, found
// in the home's `_api` capsule.
#pragma once

#include <memory>
#include <string>

#include "function_record.hpp"

namespace tidyrig::core {

// The run's secret values (tidyrig/rules/secrets/mask.hpp): the table only
// passes them on.
class SecretValues;

inline constexpr const char* kHomeModule = "vantu.tidyrig._core";
inline constexpr const char* kHomeCapsule = "vantu.tidyrig._core._api";

// Bump on any change of HomeApi, FunctionHead or what FunctionRecord holds.
inline constexpr int kHomeAbiVersion = 2;

// What a module and the home must agree on to share records: the version
// above, the compiler (same sources and compiler, same layouts) and the size
// of a record as the build sees it.
inline std::string home_abi_tag() {
    return "core ABI " + std::to_string(kHomeAbiVersion) + ", compiler " + __VERSION__ + ", record of " +
           std::to_string(sizeof(FunctionRecord)) + " bytes";
}

// The start of every function object: what a module's call path reads. The
// rest of the object belongs to the home.
struct FunctionHead {
    PyObject_HEAD vectorcallfunc vectorcall;  // the creating module's call path
    FunctionRecord* rec;
};

// The step of a coroutine, opaque to the home: `run(step)` gives the
// coroutine's result (a new reference, or null with the error set); `drop`
// frees the step.
using RunStep = PyObject* (*)(void* step);
using DropStep = void (*)(void* step);

struct HomeApi {
    const char* abi;  // home_abi_tag() of the home's build; stays first
    PyTypeObject* function_type;
    PyTypeObject* coroutine_type;
    // A function object owning `rec` (freed with the object, or at once on
    // failure), called through `call`. Null with the error set on failure.
    PyObject* (*new_function)(FunctionRecord* rec, vectorcallfunc call);
    // A coroutine object named `qualname` owning `step` (dropped when the
    // coroutine ends or goes, or at once on failure).
    PyObject* (*new_coroutine)(const char* qualname, void* step, RunStep run, DropStep drop);
    // The run's secret values: one set for the process, kept by the home so
    // that every module sees it, and a forked child inherits it. Never null.
    std::shared_ptr<const SecretValues> (*run_secrets)();
    void (*set_run_secrets)(std::shared_ptr<const SecretValues> values);
};

// The home's table: imports the home on first use (an error of that import
// reaches the caller unchanged) and checks that it was built with this
// module; ImportError if not.
const HomeApi& home_api();

}  // namespace tidyrig::core

// The runs of a scope guard's cleanup: at the end of its scope, while an error
// passes through that end, and in the handler of an error that left run().
#include "tidyrig/core/scope_guard.hpp"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "deferred_interrupt.hpp"
#include "tidyrig/core/errors.hpp"
#include "tidyrig/core/exit_guard.hpp"

namespace tidyrig::core::detail {
namespace {

const char* const kWhen = "a cleanup while an error was passing";

// In a handler: the interrupt kept for the error being handled replaces it.
[[noreturn]] void raise_kept_in_place_of_current() {
    set_error_from_current_exception();
    raise_kept_interrupt();
    throw py::error_already_set();
}

// A C++ error of a cleanup that cannot leave.
void report_unraisable() {
    set_error_from_current_exception();
    PyErr_WriteUnraisable(nullptr);
}

}  // namespace

void run_cleanup(Cleanup cleanup, void* data) {
    const InterruptBlock block;
    try {
        cleanup(data);
    } catch (...) {
        if (block.keeps()) raise_kept_in_place_of_current();
        throw;
    }
    if (!block.keeps()) return;
    block.raise_kept();
    throw py::error_already_set();
}

namespace {

// While an error passes, unseen: the cleanup runs with the error handled
// around it (if any) as the one being handled; its ordinary error is
// reported, its interrupt kept.
void run_cleanup_reporting(Cleanup cleanup, void* data) {
    try {
        run_cleanup(cleanup, data);
    } catch (py::error_already_set& own) {
        if (own.matches(PyExc_Exception))
            own.discard_as_unraisable(kWhen);
        else
            keep_interrupt(own);
    } catch (...) {
        report_unraisable();
    }
}

}  // namespace

void run_cleanup_while_unwinding(Cleanup cleanup, void* data) noexcept {
#if defined(__GLIBCXX__)
    try {
        run_cleanup_reporting(cleanup, data);
    } catch (abi::__forced_unwind&) {
        // Python ends this thread at its exit (in the cleanup, or in the hook
        // that reports its error). The unwinding can neither go on from a
        // destructor that runs while another error unwinds (the C++ runtime
        // would abort the process) nor be dropped: the thread stops here for
        // good, as the exit guard stops such threads.
        park_thread();
    }
#else
    run_cleanup_reporting(cleanup, data);
#endif
}

void run_cleanup_after(py::error_already_set& error, Cleanup cleanup, void* data) {
    // An interrupt a cleanup inside the work kept for this error replaces it
    // now, as it would have at that cleanup's `finally` block.
    auto passing = [&] {
        if (!interrupt_kept()) return error;
        error.restore();
        raise_kept_interrupt();
        return py::error_already_set();
    }();
    {
        const Handling handling(passing);
        try {
            run_cleanup(cleanup, data);
        } catch (py::error_already_set& own) {
            // An interrupt replaces the passing error, its context.
            if (!own.matches(PyExc_Exception)) throw;
            own.discard_as_unraisable(kWhen);
#if defined(__GLIBCXX__)
        } catch (abi::__forced_unwind&) {
            throw;
#endif
        } catch (...) {
            report_unraisable();
        }
    }
    throw passing;
}

}  // namespace tidyrig::core::detail

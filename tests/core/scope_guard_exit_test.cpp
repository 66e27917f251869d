// A daemon thread that Python ends at its exit while the thread runs a scope
// guard's cleanup, with another error passing through the end of the guard's
// scope: the thread stops for good where the cleanup was, and the process
// exits as it was asked to, not aborted by the C++ runtime.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "embedded_python.hpp"
#include "tidyrig/core/callable.hpp"
#include "tidyrig/core/calls.hpp"
#include "tidyrig/core/names.hpp"
#include "tidyrig/core/scope_guard.hpp"

namespace py = pybind11;
namespace core = tidyrig::core;

namespace {

// Exit statuses of the child process that runs the scenario.
constexpr int kParkedAsExpected = 0;
constexpr int kCleanupNeverRan = 2;
constexpr int kNeverUnwound = 3;
constexpr int kNeverParked = 4;

// The id of the thread whose cleanup frame was left, set as it is left (by
// the unwinding at Python's exit: the cleanup has no other way out).
std::atomic<long> unwound_thread{0};

struct NoteLeaving {
    NoteLeaving() = default;
    NoteLeaving(const NoteLeaving&) = delete;
    NoteLeaving& operator=(const NoteLeaving&) = delete;
    ~NoteLeaving() { unwound_thread = syscall(SYS_gettid); }
};

// Whether the thread is blocked in pause(), where the core parks threads.
bool parked(long tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    file >> number;
#ifdef SYS_pause
    return number == SYS_pause;
#else
    return number == SYS_ppoll;
#endif
}

// Polls `ready` for up to a minute.
template <typename Ready>
bool wait_for(Ready ready) {
    for (int i = 0; i < 6000; ++i) {
        if (ready()) return true;
        usleep(10000);
    }
    return false;
}

const core::Name kAcquire{"acquire"}, kSet{"set"}, kStart{"start"}, kWait{"wait"};
const core::Keywords kThreadKeywords{"target", "daemon"};

// The releaser's __del__ runs while the interpreter clears its modules, so
// after Python has marked itself finalizing: the thread it frees is ended
// when it asks for the GIL again.
const char* const kReleaser = R"(
class Releaser:
    def __init__(self, gate):
        self.gate = gate
    def __del__(self):
        self.gate.release()
)";

[[noreturn]] void end_python_while_a_cleanup_waits() {
    tidyrig::tests::start_python();
    {
        py::module_ threading = py::module_::import("threading");
        py::object gate = threading.attr("Lock")();
        core::call_method(gate, kAcquire);
        py::object waiting = threading.attr("Event")();
        py::object body = core::function({"tests", "body", ""}, [gate, waiting]() {
            const auto guard = core::on_scope_exit([&] {
                const NoteLeaving note;
                core::call_method(waiting, kSet);
                core::call_method(gate, kAcquire);  // waits without the GIL
            });
            throw std::runtime_error("passing through the end of the guard's scope");
        });
        core::call_method(core::call(threading.attr("Thread"), kThreadKeywords, body, py::bool_(true)), kStart);
        if (!py::bool_(core::call_method(waiting, kWait, py::int_(60)))) std::_Exit(kCleanupNeverRan);
        py::dict main = py::module_::import("__main__").attr("__dict__");
        py::exec(kReleaser, main);
        main["releaser"] = main["Releaser"](gate);
    }
    Py_FinalizeEx();
    if (!wait_for([] { return unwound_thread != 0; })) std::_Exit(kNeverUnwound);
    if (!wait_for([] { return parked(unwound_thread); })) std::_Exit(kNeverParked);
    std::_Exit(kParkedAsExpected);
}

TEST(ScopeGuardAtExit, AThreadEndedInACleanupWhileAnErrorPassesIsParked) {
#if defined(__SANITIZE_ADDRESS__)
    // Python ends the thread with pthread_exit while its C++ error is still
    // being unwound, and AddressSanitizer's runtime fails a check of its own
    // on that exit (its report names no access of ours).
    GTEST_SKIP() << "AddressSanitizer's runtime cannot follow a thread ended while it unwinds an error";
#endif
    // A process of its own, started afresh: the interpreter ends in it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(end_python_while_a_cleanup_waits(), ::testing::ExitedWithCode(kParkedAsExpected), "");
}

}  // namespace

// Interrupts and errors are never lost in C++: an interrupt raised by a
// cleanup while another error passes replaces that error where the body
// returns to the interpreter; a C++ exception of the call path (a failed
// allocation while the arguments are bound) reaches the caller as a Python
// error, never the interpreter's frames; the core's lookups let an error of a
// user's code (an interrupt in `__eq__`, in a `name` property) pass.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "embedded_python.hpp"
#include "tidyrig/core/callable.hpp"
#include "tidyrig/core/errors.hpp"
#include "tidyrig/core/scope.hpp"
#include "tidyrig/core/scope_guard.hpp"

namespace py = pybind11;
namespace core = tidyrig::core;

namespace {

// Armed, the next C++ allocation of this thread fails.
thread_local bool fail_next_allocation = false;

// The flag clears itself before throwing, so only the armed allocation fails and the allocations
// made while the error unwinds and is reported succeed.
void* allocate(std::size_t size) {
    if (fail_next_allocation) {
        fail_next_allocation = false;
        throw std::bad_alloc();
    }
    // For a zero size, malloc(1) is called, so a request of zero bytes still yields a distinct
    // non-null pointer.
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}

}  // namespace

// The program's own allocation functions (the standard lets a program
// replace them), so that a failed allocation can be made to happen.
__attribute__((visibility("default"))) void* operator new(std::size_t size) { return allocate(size); }
// The array and sized forms are replaced as well, so that every allocation through new is matched
// by std::free on memory that came from std::malloc.
__attribute__((visibility("default"))) void* operator new[](std::size_t size) { return allocate(size); }
__attribute__((visibility("default"))) void operator delete(void* memory) noexcept { std::free(memory); }
__attribute__((visibility("default"))) void operator delete[](void* memory) noexcept { std::free(memory); }
// The size given to sized delete is ignored, because free needs only the pointer.
__attribute__((visibility("default"))) void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
__attribute__((visibility("default"))) void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

class Interrupts : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // C++-bodied functions are made by the package's home module.
        tidyrig::tests::start_python();
    }

    // "Kind: text" of the Python error a call raised, or "no error".
    static std::string raised_by(py::handle fn) {
        try {
            fn();
        } catch (py::error_already_set& e) {
            return py::str(py::type::handle_of(e.value()).attr("__name__")).cast<std::string>() + ": " +
                   py::str(e.value()).cast<std::string>();
        }
        return "no error";
    }

    // The Python error is set first, so that the error_already_set built next holds it, and the
    // C++ throw carries that Python error.
    [[noreturn]] static void raise(PyObject* kind, const char* text) {
        PyErr_SetString(kind, text);
        throw py::error_already_set();
    }
};

TEST_F(Interrupts, AnInterruptOfACleanupReplacesThePassingError) {
    // The same check runs for both interrupt kinds, since each of them must outlive the ordinary
    // error it meets.
    for (PyObject* interrupt : {PyExc_KeyboardInterrupt, PyExc_SystemExit}) {
        py::object fn = core::function({"tests", "guarded", ""}, [interrupt]() {
            // This cleanup raises while the ValueError thrown below is unwinding the body.
            const auto guard = core::on_scope_exit([interrupt] { raise(interrupt, "in the cleanup"); });
            raise(PyExc_ValueError, "first");
        });
        try {
            fn();
            ADD_FAILURE() << "no error";
        } catch (py::error_already_set& e) {
            EXPECT_TRUE(e.matches(interrupt));
            // The text shows that the cleanup's interrupt, not the original ValueError, is what
            // reaches the caller.
            EXPECT_EQ(py::str(e.value()).cast<std::string>(), "in the cleanup");
            // the passing error is its context, as after a `finally` block
            py::object context = e.value().attr("__context__");
            EXPECT_TRUE(py::isinstance(context, py::handle(PyExc_ValueError)));
        }
    }
}

// This catch clause receives the error that was passing, yet the expectation requires the call to
// end in the cleanup's KeyboardInterrupt, not in the value "handled".
TEST_F(Interrupts, NoExceptClauseStandInHandlesAnErrorThatAnInterruptReplaces) {
    py::object fn = core::function({"tests", "handling", ""}, []() -> py::object {
        try {
            const auto guard = core::on_scope_exit([] { raise(PyExc_KeyboardInterrupt, "in the cleanup"); });
            raise(PyExc_ValueError, "first");
        } catch (py::error_already_set& e) {
            if (!core::is_ordinary(e)) throw;
            return py::str("handled");
        }
    });
    EXPECT_EQ(raised_by(fn), "KeyboardInterrupt: in the cleanup");
    // Nothing is left behind for the next call.
    py::object plain = core::function({"tests", "plain", ""}, []() { raise(PyExc_ValueError, "plain"); });
    EXPECT_EQ(raised_by(plain), "ValueError: plain");
}

TEST_F(Interrupts, TwoInterruptedCleanupsGiveTheLaterWithTheEarlierAsContext) {
    // Guards are destroyed in reverse order of declaration: the inner cleanup runs first and the
    // outer one last. This gives SystemExit, with KeyboardInterrupt as its context, and ValueError
    // as the context of that.
    py::object fn = core::function({"tests", "twice", ""}, []() {
        const auto outer = core::on_scope_exit([] { raise(PyExc_SystemExit, "outer"); });
        const auto inner = core::on_scope_exit([] { raise(PyExc_KeyboardInterrupt, "inner"); });
        raise(PyExc_ValueError, "first");
    });
    try {
        fn();
        ADD_FAILURE() << "no error";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_SystemExit));
        py::object context = e.value().attr("__context__");
        EXPECT_TRUE(py::isinstance(context, py::handle(PyExc_KeyboardInterrupt)));
        EXPECT_TRUE(py::isinstance(context.attr("__context__"), py::handle(PyExc_ValueError)));
    }
}

// Cleanups as Python's `finally` blocks: each probe is the same code in
// Python (kFinallyBlocks) and with scope guards, and both must end alike.
const char* const kFinallyBlocks = R"py(
import sys

finished = []

def ours():
    return None  # stands for one of our functions, which returns normally

def interrupt_while_handling():
    try:
        raise OSError("own")
    except OSError:
        raise KeyboardInterrupt("inner")

def handled(fn):
    try:
        raise LookupError("handled")
    except LookupError:
        fn()

def later_cleanup_handles_its_own_error():
    try:
        try:
            raise ValueError("first")
        finally:
            raise KeyboardInterrupt("inner")
    finally:
        try:
            raise OSError("own")
        except OSError:
            pass
        finished.append("outer")

def later_cleanup_calls_ours():
    try:
        try:
            raise ValueError("first")
        finally:
            raise KeyboardInterrupt("inner")
    finally:
        ours()
        finished.append("outer")

def two_interrupted_cleanups():
    try:
        try:
            raise ValueError("first")
        finally:
            raise KeyboardInterrupt("inner")
    finally:
        raise SystemExit("outer")

def cleanup_sees_the_interrupt_that_replaced_the_error():
    try:
        try:
            raise ValueError("first")
        finally:
            raise KeyboardInterrupt("inner")
    finally:
        finished.append(repr(sys.exc_info()[1]))

def interrupt_of_a_cleanup_that_handled_an_error():
    try:
        raise ValueError("first")
    finally:
        interrupt_while_handling()
)py";

class FinallyBlocks : public Interrupts {
protected:
    // The Python reference functions are executed once for the whole suite into the shared
    // namespace.
    static void SetUpTestSuite() {
        Interrupts::SetUpTestSuite();
        py::exec(kFinallyBlocks, ns());
    }

    static py::dict& ns() {
        // The dict is allocated and never freed, so its destructor, which would release a Python
        // object, never runs when the program exits.
        static py::dict* ns = new py::dict();
        return *ns;
    }

    // What a call ended with: its error's chain through `__context__`, newest
    // first; the steps that ran to their end; the errors reported as
    // unraisable.
    static std::string outcome_of(py::handle fn) {
        // The unraisable hook is swapped for a collector for the length of one call and restored
        // afterwards. Errors that a cleanup could not raise are therefore recorded and compared
        // instead of printed.
        py::module_ sys = py::module_::import("sys");
        py::object hook = sys.attr("unraisablehook");
        py::list reported;
        sys.attr("unraisablehook") =
            py::cpp_function([reported](py::object report) mutable { reported.append(report.attr("exc_value")); });
        // `finished` is reset before each call, so the C++ and Python runs are compared from the
        // same empty list.
        ns()["finished"] = py::list();
        std::string chain = "no error";
        try {
            fn();
        } catch (py::error_already_set& e) {
            chain = chain_of(e.value());
        }
        sys.attr("unraisablehook") = hook;
        return chain + "; finished " + py::str(ns()["finished"]).cast<std::string>() + "; unraisable " +
               chain_of_each(reported);
    }

    static std::string chain_of(py::handle error) {
        std::string out;
        // The walk stops at the first None context, or after eight links. For example,
        // two_interrupted_cleanups gives "SystemExit: outer <- KeyboardInterrupt: inner <-
        // ValueError: first".
        for (int i = 0; i < 8 && !error.is_none(); ++i, error = error.attr("__context__"))
            out += (i ? " <- " : "") + py::str(py::type::handle_of(error).attr("__name__")).cast<std::string>() + ": " +
                   py::str(error).cast<std::string>();
        return out;
    }

    static std::string chain_of_each(const py::list& errors) {
        std::string out = "[";
        for (py::handle error : errors) out += chain_of(error) + ";";
        return out + "]";
    }

    // Steps are appended to the same Python list that the reference functions use, so both runs
    // print their steps alike.
    static void finished(const char* step) { ns()["finished"].attr("append")(step); }
};

TEST_F(FinallyBlocks, ALaterCleanupHandlesItsOwnErrorWhileAnInterruptPasses) {
    py::object fn = core::function({"tests", "later_cleanup_handles_its_own_error", ""}, [] {
        // The outer guard handles its own OSError as an ordinary error and must still reach
        // `finished`, while the inner cleanup's KeyboardInterrupt goes on passing.
        const auto outer = core::on_scope_exit([] {
            try {
                raise(PyExc_OSError, "own");
            } catch (py::error_already_set& e) {
                if (!core::is_ordinary(e)) throw;
            }
            finished("outer");
        });
        // Declared later, this guard runs first, so its interrupt is already passing when the
        // outer cleanup starts.
        const auto inner = core::on_scope_exit([] { raise(PyExc_KeyboardInterrupt, "inner"); });
        raise(PyExc_ValueError, "first");
    });
    EXPECT_EQ(outcome_of(fn), outcome_of(ns()["later_cleanup_handles_its_own_error"]));
}

TEST_F(FinallyBlocks, ALaterCleanupCallsOneOfOurFunctionsWhileAnInterruptPasses) {
    py::object ours = core::function({"tests", "ours", ""}, [] { return py::none(); });
    py::object fn = core::function({"tests", "later_cleanup_calls_ours", ""}, [ours] {
        const auto outer = core::on_scope_exit([&] {
            // A C++-bodied function that returns normally must neither clear nor replace the
            // interrupt that is passing through the outer cleanup.
            ours();
            finished("outer");
        });
        const auto inner = core::on_scope_exit([] { raise(PyExc_KeyboardInterrupt, "inner"); });
        raise(PyExc_ValueError, "first");
    });
    EXPECT_EQ(outcome_of(fn), outcome_of(ns()["later_cleanup_calls_ours"]));
}

TEST_F(FinallyBlocks, TwoInterruptedCleanupsChainAsTwoFinallyBlocks) {
    // Through run(), whose cleanup sees the passing error, and through the
    // guards' ends alone.
    py::object through_run = core::function({"tests", "two_interrupted_cleanups", ""}, [] {
        auto outer = core::on_scope_exit([] { raise(PyExc_SystemExit, "outer"); });
        // run() hands the passing error to its cleanup, and that cleanup then does not run again
        // when the guard ends. Both routes must produce the same chain as the nested finally
        // blocks.
        outer.run([] {
            auto inner = core::on_scope_exit([] { raise(PyExc_KeyboardInterrupt, "inner"); });
            inner.run([] { raise(PyExc_ValueError, "first"); });
        });
    });
    py::object through_ends = core::function({"tests", "two_interrupted_cleanups", ""}, [] {
        const auto outer = core::on_scope_exit([] { raise(PyExc_SystemExit, "outer"); });
        const auto inner = core::on_scope_exit([] { raise(PyExc_KeyboardInterrupt, "inner"); });
        raise(PyExc_ValueError, "first");
    });
    const std::string python = outcome_of(ns()["two_interrupted_cleanups"]);
    EXPECT_EQ(outcome_of(through_run), python);
    EXPECT_EQ(outcome_of(through_ends), python);
}

TEST_F(FinallyBlocks, ACleanupThroughRunSeesTheInterruptThatReplacedTheError) {
    py::object fn = core::function({"tests", "cleanup_sees_the_interrupt_that_replaced_the_error", ""}, [] {
        auto outer = core::on_scope_exit([] {
            // Index 1 of sys.exc_info() is the error being handled. In the Python version this is
            // the KeyboardInterrupt that replaced the ValueError, and the guard's record must
            // match it.
            finished(py::repr(py::module_::import("sys").attr("exc_info")()[py::int_(1)]).cast<std::string>().c_str());
        });
        outer.run([] {
            const auto inner = core::on_scope_exit([] { raise(PyExc_KeyboardInterrupt, "inner"); });
            raise(PyExc_ValueError, "first");
        });
    });
    EXPECT_EQ(outcome_of(fn), outcome_of(ns()["cleanup_sees_the_interrupt_that_replaced_the_error"]));
}

TEST_F(FinallyBlocks, AnInterruptOfACleanupThatHandledAnErrorKeepsThatErrorInItsChain) {
    // Also inside an `except` block of the caller, whose error is the
    // context of the first error, not of the cleanup's.
    py::object fn = core::function({"tests", "interrupt_of_a_cleanup_that_handled_an_error", ""}, [] {
        // The cleanup calls Python code that raises KeyboardInterrupt while it handles its own
        // OSError, so the OSError, and then the first ValueError, must stay in the chain.
        const auto guard = core::on_scope_exit([] { ns()["interrupt_while_handling"](); });
        raise(PyExc_ValueError, "first");
    });
    py::object python = ns()["interrupt_of_a_cleanup_that_handled_an_error"];
    EXPECT_EQ(outcome_of(fn), outcome_of(python));
    py::object handled = ns()["handled"];
    // Wrapped in handled(), both versions run inside an `except LookupError`, which must become
    // the context of the first ValueError and not of the cleanup's error.
    EXPECT_EQ(outcome_of(py::cpp_function([&] { handled(fn); })),
              outcome_of(py::cpp_function([&] { handled(python); })));
}

TEST_F(Interrupts, AFailedAllocationWhileBindingReachesTheCallerAsMemoryError) {
    // More parameters than fit the call path's inline array: binding by
    // keyword allocates; so does the text of a refused keyword.
    std::string params;
    // This builds the signature "p0=None, p1=None, ..., p19=None".
    for (int i = 0; i < 20; ++i) params += (i ? ", p" : "p") + std::to_string(i) + "=None";
    struct Case {
        py::object fn;
        const char* keyword;
    };
    // "many" binds p19 by keyword. "one" refuses "nope", whose error text is what allocates.
    const Case cases[] = {
        {core::function({"tests", "many", params}, [](const core::Args&) { return py::none(); }), "p19"},
        {core::function({"tests", "one", "p0=None"}, [](const core::Args&) { return py::none(); }), "nope"},
    };
    // The slot before the arguments is left for the callee, as PY_VECTORCALL_ARGUMENTS_OFFSET
    // allows. With zero positional arguments, Py_None is the single value named by the keyword
    // tuple.
    PyObject* args[] = {nullptr, Py_None};
    for (const Case& c : cases) {
        const py::tuple names = py::make_tuple(py::str(c.keyword));
        PyObject* result = nullptr;
        // The flag is armed right before the call and disarmed right after, so a call that never
        // allocates cannot leave it armed for the rest of the test.
        fail_next_allocation = true;
        // No C++ exception may escape into the interpreter's C frames. The failure must come back
        // as a NULL result with MemoryError set.
        EXPECT_NO_THROW(result = PyObject_Vectorcall(c.fn.ptr(), args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()))
            << c.keyword;
        fail_next_allocation = false;
        EXPECT_EQ(result, nullptr) << c.keyword;
        EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_MemoryError)) << c.keyword;
        // The error is cleared so that it does not leak into the unarmed call that follows.
        PyErr_Clear();
        Py_XDECREF(result);
        // Without the failure the same call answers as usual.
        result = PyObject_Vectorcall(c.fn.ptr(), args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr());
        // Unarmed, "nope" is still refused, but this time as the usual TypeError for an unexpected
        // keyword.
        if (std::string(c.keyword) == "nope") {
            EXPECT_EQ(result, nullptr);
            EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
            PyErr_Clear();
        } else {
            EXPECT_EQ(result, Py_None);
        }
        Py_XDECREF(result);
    }
}

TEST_F(Interrupts, AGlobalLookedUpByTextLetsAnErrorOfAKeysComparisonPass) {
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins");
    // The key has the same hash as "wanted", so looking up that name compares the two and runs
    // Clash.__eq__.
    py::exec(R"(
import types
module = types.ModuleType("scoped")
class Clash:
    # the same hash as the name looked up; comparing them is Control-C
    def __hash__(self):
        return hash("wanted")
    def __eq__(self, other):
        raise KeyboardInterrupt("in __eq__")
module.__dict__[Clash()] = 1
)",
             ns);
    const py::object module = ns["module"];
    const core::Scope g(module);
    try {
        // The interrupt raised during the key comparison must propagate from the lookup rather
        // than be taken for a missing name.
        g("wanted");
        ADD_FAILURE() << "no error";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_KeyboardInterrupt)) << py::str(e.value()).cast<std::string>();
    }
}

TEST_F(Interrupts, ImportingASubmoduleLetsAnErrorOfTheFailuresNamePass) {
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins");
    // A finder placed first on sys.meta_path raises, for the submodule, an error whose `name`
    // property raises KeyboardInterrupt.
    py::exec(R"(
import sys, types
package = types.ModuleType("interrupted_package")
package.__path__ = []
sys.modules["interrupted_package"] = package
class Unnamed(ModuleNotFoundError):
    # reading its name is Control-C
    @property
    def name(self):
        raise KeyboardInterrupt("in name")
class Finder:
    @staticmethod
    def find_spec(fullname, path=None, target=None):
        if fullname == "interrupted_package.sub":
            raise Unnamed("no sub")
        return None
sys.meta_path.insert(0, Finder)
)",
             ns);
    std::string outcome = "no error";
    try {
        // import_from must not treat this failure as "no such submodule", since reading the
        // failure's name raises KeyboardInterrupt.
        core::import_from("interrupted_package", "sub");
    } catch (py::error_already_set& e) {
        outcome = py::str(py::type::handle_of(e.value()).attr("__name__")).cast<std::string>();
    }
    // The finder and the fake package are removed whether or not the import raised, so later tests
    // import normally.
    py::exec("sys.meta_path.remove(Finder); del sys.modules['interrupted_package']", ns);
    EXPECT_EQ(outcome, "KeyboardInterrupt");
}

}  // namespace

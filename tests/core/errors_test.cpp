// C++ exceptions that leave a C++ body reach Python as the errors pybind11
// maps them to, and a scope guard runs its cleanup on every way out, keeping
// the error that passes.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "embedded_python.hpp"
#include "tidyrig/core/callable.hpp"
#include "tidyrig/core/errors.hpp"
#include "tidyrig/core/scope_guard.hpp"

namespace py = pybind11;
namespace core = tidyrig::core;

namespace {

class CppErrors : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // C++-bodied functions are made by the package's home module.
        tidyrig::tests::start_python();
    }

    // The Python error kind and text of calling a C++-bodied function that throws.
    static std::string raised_by(const std::function<void()>& thrower) {
        py::object fn = core::function({"tests", "thrower", ""}, [thrower]() { thrower(); });
        try {
            fn();
        } catch (py::error_already_set& e) {
            return py::str(py::type::handle_of(e.value()).attr("__name__")).cast<std::string>() + ": " +
                   py::str(e.value()).cast<std::string>();
        }
        return "no error";
    }
};

TEST_F(CppErrors, MapToThePythonErrorsAsPybind11MapsThem) {
    EXPECT_EQ(raised_by([] { throw std::bad_alloc(); }), "MemoryError: std::bad_alloc");
    EXPECT_EQ(raised_by([] { throw std::overflow_error("too big"); }), "OverflowError: too big");
    EXPECT_EQ(raised_by([] { throw std::range_error("out of range"); }), "ValueError: out of range");
    EXPECT_EQ(raised_by([] { throw std::invalid_argument("bad"); }), "ValueError: bad");
    EXPECT_EQ(raised_by([] { throw std::domain_error("domain"); }), "ValueError: domain");
    EXPECT_EQ(raised_by([] { throw std::length_error("long"); }), "ValueError: long");
    EXPECT_EQ(raised_by([] { throw std::out_of_range("index"); }), "IndexError: index");
    EXPECT_EQ(raised_by([] { throw std::runtime_error("other"); }), "RuntimeError: other");
    EXPECT_EQ(raised_by([] { throw 42; }), "RuntimeError: Caught an unknown exception!");
    EXPECT_EQ(raised_by([] { throw py::value_error("Python kind"); }), "ValueError: Python kind");
}

TEST_F(CppErrors, ScopeGuardRunsOnEveryWayOut) {
    int runs = 0;
    const auto guarded = [&](const std::function<void()>& body) {
        const auto guard = core::on_scope_exit([&] { ++runs; });
        body();
    };
    guarded([] {});
    EXPECT_EQ(runs, 1);
    EXPECT_THROW(guarded([] { throw std::overflow_error("c++"); }), std::overflow_error);
    EXPECT_EQ(runs, 2);
    EXPECT_THROW(guarded([] {
                     PyErr_SetString(PyExc_KeyError, "python");
                     throw py::error_already_set();
                 }),
                 py::error_already_set);
    EXPECT_EQ(runs, 3);
    {
        auto guard = core::on_scope_exit([&] { ++runs; });
        guard.dismiss();
    }
    EXPECT_EQ(runs, 3);
}

TEST_F(CppErrors, ScopeGuardKeepsThePassingErrorWhenItsCleanupFails) {
    py::object hook = py::module_::import("sys").attr("unraisablehook");
    py::list seen;
    py::module_::import("sys").attr("unraisablehook") =
        py::cpp_function([seen](py::object info) mutable { seen.append(py::type::handle_of(info.attr("exc_value"))); });
    try {
        const auto guard = core::on_scope_exit([] { throw std::runtime_error("cleanup broke"); });
        throw std::overflow_error("first");
    } catch (const std::overflow_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
    py::module_::import("sys").attr("unraisablehook") = hook;
    ASSERT_EQ(py::len(seen), 1u);
    EXPECT_EQ(py::handle(seen[0]).ptr(), PyExc_RuntimeError);
    // Without an error passing, the cleanup's error leaves the scope.
    EXPECT_THROW(([] { const auto guard = core::on_scope_exit([] { throw std::runtime_error("finally"); }); })(),
                 std::runtime_error);
}

TEST_F(CppErrors, ScopeGuardRunHandsThePassingErrorToItsCleanup) {
    py::dict ns;
    py::exec(R"(
import sys
seen = []
reported = []
def fail(text):
    raise KeyError(text)
def cleanup():
    seen.append(sys.exc_info()[1])
    raise ValueError("cleanup broke")
def hook(report):
    reported.append(report.exc_value)
)",
             ns);
    py::object hook = py::module_::import("sys").attr("unraisablehook");
    py::module_::import("sys").attr("unraisablehook") = ns["hook"];
    int runs = 0;
    try {
        auto guard = core::on_scope_exit([&] {
            ++runs;
            ns["cleanup"]();
        });
        guard.run([&] { ns["fail"]("first"); });
        ADD_FAILURE() << "the work's error did not leave run()";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_KeyError));
        // the cleanup saw it as the error being handled, and its own error
        // was reported with it as context
        auto seen = ns["seen"].cast<py::list>();
        auto reported = ns["reported"].cast<py::list>();
        ASSERT_EQ(py::len(seen), 1u);
        EXPECT_EQ(py::object(seen[0]).ptr(), e.value().ptr());
        ASSERT_EQ(py::len(reported), 1u);
        EXPECT_TRUE(py::isinstance(reported[0], py::handle(PyExc_ValueError)));
        EXPECT_EQ(py::object(reported[0].attr("__context__")).ptr(), e.value().ptr());
    }
    py::module_::import("sys").attr("unraisablehook") = hook;
    EXPECT_EQ(runs, 1);  // once, not again when the scope ended
    // Nothing passing: the work's result comes back, the cleanup runs at the
    // end of the scope, outside any error, and its error leaves.
    {
        auto guard = core::on_scope_exit([&] { ++runs; });
        EXPECT_EQ(guard.run([] { return 7; }), 7);
        EXPECT_EQ(runs, 1);
    }
    EXPECT_EQ(runs, 2);
    EXPECT_THROW(([&] {
                     auto guard = core::on_scope_exit([&] { ns["cleanup"](); });
                     guard.run([] {});
                 })(),
                 py::error_already_set);
    EXPECT_TRUE(ns["seen"].cast<py::list>()[1].is_none());
}

}  // namespace

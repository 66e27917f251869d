// Recursive C++ code under the depth guard ends in Python's RecursionError,
// worded as CPython words it, at a recursion limit far past what the stack
// holds: the stack floor ends it first. The count is left as it was found.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cstddef>
#include <limits>
#include <string>

#include "embedded_python.hpp"
#include "tidyrig/core/recursion_guard.hpp"

namespace py = pybind11;
namespace core = tidyrig::core;

namespace {

// `levels` deep, unless the guard ends it first.
std::size_t descend(std::size_t levels) {
    const core::RecursionGuard level(" while descending");
    return levels == 0 ? 0 : descend(levels - 1) + 1;
}

// How many more levels Python's recursive C code may enter from here at the
// limit in force: the count the guard enters and leaves, read exactly.
std::size_t headroom() {
    std::size_t levels = 0;
    while (Py_EnterRecursiveCall("") == 0) ++levels;
    PyErr_Clear();
    for (std::size_t i = 0; i < levels; ++i) Py_LeaveRecursiveCall();
    return levels;
}

// The text of the RecursionError `work` ends in, or what else happened.
template <typename F>
std::string outcome(F&& work) {
    try {
        work();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RecursionError)) return "another error";
        return py::str(e.value()).cast<std::string>();
    }
    return "no error";
}

class RecursionGuard : public ::testing::Test {
protected:
    void SetUp() override {
        tidyrig::tests::start_python();
        sys_ = py::module_::import("sys");
        limit_ = sys_.attr("getrecursionlimit")();
        sys_.attr("setrecursionlimit")(100'000'000);
    }
    void TearDown() override { sys_.attr("setrecursionlimit")(limit_); }

    py::module_ sys_;
    py::object limit_;
};

TEST_F(RecursionGuard, EndsAtTheStackFloorWithPythonsError) {
    sys_.attr("setrecursionlimit")(limit_);
    const std::size_t before = headroom();
    sys_.attr("setrecursionlimit")(100'000'000);
    for (int round = 0; round < 2; ++round)
        EXPECT_EQ(outcome([] { descend(std::numeric_limits<std::size_t>::max()); }),
                  "maximum recursion depth exceeded while descending")
            << round;
    // every level entered is left, the one refused at the floor too
    sys_.attr("setrecursionlimit")(limit_);
    EXPECT_EQ(headroom(), before);
}

TEST_F(RecursionGuard, ReservesStackForDataHandedOn) {
    const std::size_t most = std::numeric_limits<std::size_t>::max();
    EXPECT_EQ(outcome([&] { core::reserve_stack(most, 1, " while getting the repr of an object"); }),
              "maximum recursion depth exceeded while getting the repr of an object");
    EXPECT_EQ(outcome([] { core::reserve_stack(1000, 64, " while getting the repr of an object"); }), "no error");
    EXPECT_EQ(outcome([&] { core::reserve_stack(most, 0, ""); }), "no error");
}

}  // namespace

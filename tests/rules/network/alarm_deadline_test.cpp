// The deadline shares the process's one interval timer with a timer armed
// before it: its own moment still ends the work, the caller's moment still
// reaches the caller's handler, both come back as found; and a moment that
// comes as the work ends raises nothing.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <chrono>
#include <thread>

#include "embedded_python.hpp"
#include "tidyrig/rules/network/alarm_deadline.hpp"

namespace py = pybind11;
namespace core = tidyrig::core;

namespace {

const char* const kCaller = R"py(
import signal

heard = []

def handler(signum, frame):
    heard.append(signum)

previous = signal.signal(signal.SIGALRM, handler)
)py";

// Waits in C++, as a blocking call does: the signal is only noted, and its
// handler runs where Python next checks (here, or as the work ends).
void wait_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class AlarmDeadline : public ::testing::Test {
protected:
    void SetUp() override {
        tidyrig::tests::start_python();
        ns_ = py::dict();  // made once Python runs
        ns_["__builtins__"] = py::module_::import("builtins");
        py::exec(kCaller, ns_);
        signal_ = py::module_::import("signal");
    }
    void TearDown() override {
        signal_.attr("setitimer")(signal_.attr("ITIMER_REAL"), 0);
        signal_.attr("signal")(signal_.attr("SIGALRM"), ns_["previous"]);
    }
    void arm_callers_timer(double seconds) { signal_.attr("setitimer")(signal_.attr("ITIMER_REAL"), seconds); }
    double callers_time_left() {
        return signal_.attr("getitimer")(signal_.attr("ITIMER_REAL"))[py::int_(0)].cast<double>();
    }
    // Runs work that waits `ms` and then lets Python handle what came;
    // gives the deadline's error text, or "done".
    std::string run(double seconds, int ms) {
        try {
            return core::with_deadline("tests", seconds, PyExc_RuntimeError, py::str("too late"), [&](core::Deadline&) {
                wait_ms(ms);
                if (PyErr_CheckSignals() < 0) throw py::error_already_set();
                return std::string("done");
            });
        } catch (py::error_already_set& e) {
            return py::str(e.value()).cast<std::string>();
        }
    }
    bool callers_handler_in_place() { return signal_.attr("getsignal")(signal_.attr("SIGALRM")).is(ns_["handler"]); }
    std::size_t heard() { return py::len(ns_["heard"]); }

    py::object ns_;  // the caller's namespace
    py::object signal_;
};

TEST_F(AlarmDeadline, EndsTheWorkWhileACallersTimerIsArmedForLater) {
    arm_callers_timer(60);
    EXPECT_EQ(run(0.02, 80), "too late");
    EXPECT_TRUE(callers_handler_in_place());
    EXPECT_GT(callers_time_left(), 50);
    EXPECT_LT(callers_time_left(), 60);
    EXPECT_EQ(heard(), 0U);
}

TEST_F(AlarmDeadline, HandsTheCallersMomentToTheCallersHandler) {
    arm_callers_timer(0.02);
    EXPECT_EQ(run(10, 80), "done");
    EXPECT_EQ(heard(), 1U);
    EXPECT_TRUE(callers_handler_in_place());
    EXPECT_EQ(callers_time_left(), 0);
}

TEST_F(AlarmDeadline, AMomentThatComesAsTheWorkEndsRaisesNothing) {
    std::string outcome =
        core::with_deadline("tests", 0.02, PyExc_RuntimeError, py::str("too late"), [&](core::Deadline& deadline) {
            wait_ms(80);  // the moment comes, its signal waits
            deadline.stop();
            return std::string("done");
        });
    EXPECT_EQ(outcome, "done");
    EXPECT_EQ(PyErr_CheckSignals(), 0);
    EXPECT_TRUE(callers_handler_in_place());
    EXPECT_EQ(heard(), 0U);
}

TEST_F(AlarmDeadline, ShortenedToLessThanItsTimeEndsTheWorkThen) {
    std::string outcome;
    try {
        outcome =
            core::with_deadline("tests", 60, PyExc_RuntimeError, py::str("too late"), [&](core::Deadline& deadline) {
                deadline.shorten_to(0.02);
                wait_ms(80);
                if (PyErr_CheckSignals() < 0) throw py::error_already_set();
                return std::string("done");
            });
    } catch (py::error_already_set& e) {
        outcome = py::str(e.value()).cast<std::string>();
    }
    EXPECT_EQ(outcome, "too late");
}

}  // namespace

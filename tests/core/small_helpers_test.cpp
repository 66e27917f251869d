// A quiet removal drops only the errors its caller names and lets every
// other error pass, an interrupt or exit request always; item assignment
// goes through the mapping's own code and throws its error.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>

#include "embedded_python.hpp"
#include "tidyrig/core/names.hpp"
#include "tidyrig/core/set_item.hpp"
#include "tidyrig/rules/run_files/remove_quietly.hpp"

namespace py = pybind11;
namespace core = tidyrig::core;

namespace {

// A stand-in `os` whose removal fails with the error kind given, and a
// mapping with an assignment of its own.
const char* const kFakes = R"py(
import types

def failing(kind):
    def remove(path):
        raise kind("cannot remove " + path)
    return types.SimpleNamespace(remove=remove)

class Recording(dict):
    def __setitem__(self, key, value):
        if key == "refused":
            raise KeyboardInterrupt("refused")
        super().__setitem__(key, value * 2)
)py";

// The fakes run once for the whole suite into one dict kept on the heap, so every case's outcome()
// reaches the same `failing` and `Recording`.
class RemoveQuietly : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tidyrig::tests::start_python();
        ns_ = new py::dict();
        (*ns_)["__builtins__"] = py::module_::import("builtins");
        py::exec(kFakes, *ns_);
    }

    // The error kind that left the removal, or "dropped".
    static std::string outcome(const char* kind, core::Dropped dropped) {
        static const core::Name kRemove{"remove"};
        // Looks up the built-in exception class named `kind` and gets a fake os whose remove
        // raises it, so removing "f" fails with "cannot remove f".
        py::object os = (*ns_)["failing"](py::module_::import("builtins").attr(kind));
        try {
            core::remove_quietly(os, kRemove, py::str("f"), dropped);
        } catch (py::error_already_set& e) {
            // Reports the class name of whatever escaped, such as "ValueError", so each case
            // compares against a plain string.
            return py::str(py::type::handle_of(e.value()).attr("__name__")).cast<std::string>();
        }
        return "dropped";
    }

    static py::dict* ns_;
};

py::dict* RemoveQuietly::ns_ = nullptr;

TEST_F(RemoveQuietly, DropsOnlyWhatTheCallerNames) {
    using core::Dropped;
    struct Case {
        const char* kind;
        Dropped dropped;
        const char* expected;
    };
    // os_error drops FileNotFoundError and PermissionError, both OSError kinds, but not
    // ValueError; ordinary_error drops ValueError too. KeyboardInterrupt and SystemExit derive
    // from BaseException rather than Exception, and every row expects them to escape under either
    // choice.
    const Case cases[] = {
        {"FileNotFoundError", Dropped::os_error, "dropped"},
        {"PermissionError", Dropped::os_error, "dropped"},
        {"ValueError", Dropped::os_error, "ValueError"},
        {"KeyboardInterrupt", Dropped::os_error, "KeyboardInterrupt"},
        {"SystemExit", Dropped::os_error, "SystemExit"},
        {"FileNotFoundError", Dropped::ordinary_error, "dropped"},
        {"ValueError", Dropped::ordinary_error, "dropped"},
        {"KeyboardInterrupt", Dropped::ordinary_error, "KeyboardInterrupt"},
        {"SystemExit", Dropped::ordinary_error, "SystemExit"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome(c.kind, c.dropped), c.expected)
            << c.kind << (c.dropped == Dropped::os_error ? ", OSError dropped" : ", ordinary errors dropped");
}

// mkstemp gives (descriptor, path): the descriptor is closed first, then the path is removed
// through the real os.unlink. The second removal finds no file, and its FileNotFoundError is an
// OSError, so with os_error it must not throw.
TEST_F(RemoveQuietly, RemovesTheFileAndDropsItsAbsence) {
    static const core::Name kUnlink{"unlink"};
    py::object made = py::module_::import("tempfile").attr("mkstemp")();
    py::module_ os = py::module_::import("os");
    os.attr("close")(made[py::int_(0)]);
    core::remove_quietly(os, kUnlink, made[py::int_(1)], core::Dropped::os_error);
    EXPECT_FALSE(os.attr("path").attr("exists")(made[py::int_(1)]).cast<bool>());
    // gone already: dropped
    core::remove_quietly(os, kUnlink, made[py::int_(1)], core::Dropped::os_error);
}

// A plain dict stores 1 as given; Recording's __setitem__ stores 1 as 2, so reading 2 shows
// set_item ran the subclass's code. Its "refused" key raises KeyboardInterrupt, which must come
// out as a C++ error_already_set.
TEST(SetItem, GoesThroughTheMappingsOwnAssignment) {
    tidyrig::tests::start_python();
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins");
    py::exec(kFakes, ns);
    py::dict plain;
    core::set_item(plain, py::str("a"), py::int_(1));
    EXPECT_EQ(plain[py::str("a")].cast<int>(), 1);
    py::object recording = ns["Recording"]();
    core::set_item(recording, py::str("a"), py::int_(1));
    EXPECT_EQ(recording[py::str("a")].cast<int>(), 2);
    try {
        core::set_item(recording, py::str("refused"), py::int_(1));
        ADD_FAILURE() << "no error";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_KeyboardInterrupt));
    }
}

}  // namespace

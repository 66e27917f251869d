// Base-class lookups from C++ bodies must find and bind exactly what the
// Python's `super(cls, self).name` does, errors included: each case is run
// both ways, in an embedded interpreter, and the outcomes compared.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>
#include <vector>

#include "embedded_python.hpp"
#include "tidyrig/core/callable.hpp"
#include "tidyrig/core/super.hpp"

namespace py = pybind11;
namespace core = tidyrig::core;

namespace {

// Cls(Mid, list) has the order Cls, Mid, Base, list, object, so a lookup starting after Cls finds
// `plain` in Mid, `over` and `value` in Base, and `append` in list; Sub's own `over` comes before
// Cls and is never reached. Each method returns a tuple naming itself and its arguments, so
// results from the two lookups compare with ==.
const char* const kClasses = R"(
class Recorder:
    """A descriptor that notes how it was bound."""
    def __init__(self):
        self.seen = []
    def __get__(self, obj, objtype=None):
        self.seen.append((obj, objtype))
        return lambda *a, **k: ("Recorder", obj, a, tuple(sorted(k.items())))

class Base:
    value = 42
    recorder = Recorder()
    def plain(self, *a, **k):
        return ("Base.plain", self, a, tuple(sorted(k.items())))
    @classmethod
    def klass(cls, *a, **k):
        return ("Base.klass", cls, a, tuple(sorted(k.items())))
    @staticmethod
    def static(*a, **k):
        return ("Base.static", a, tuple(sorted(k.items())))
    @property
    def prop(self):
        return ("Base.prop", self)
    def over(self, *a, **k):
        return ("Base.over", a)

class Mid(Base):
    def plain(self, *a, **k):
        return ("Mid.plain", self, a, tuple(sorted(k.items())))

class Cls(Mid, list):
    def plain(self, *a, **k):
        return ("Cls.plain",)
    def over(self, *a, **k):
        return ("Cls.over",)

class Sub(Cls):
    def over(self, *a, **k):
        return ("Sub.over",)

class Other:
    pass

def outcome(fn):
    """('ok', result) or ('error', type, text): what a call gives."""
    try:
        return ("ok", fn())
    except Exception as error:
        return ("error", type(error), str(error))
)";

class SuperLookup : public ::testing::Test {
protected:
    // A set-up error would make GoogleTest skip every case, which a test run
    // counts as passed: each case fails with it instead.
    static void SetUpTestSuite() {
        // pybind11's error_already_set derives from std::exception, so a Python error during
        // set-up is caught here as well and its text kept for SetUp.
        try {
            set_up();
        } catch (const std::exception& error) {
            setup_error_ = new std::string(error.what());
        }
    }
    void SetUp() override {
        if (setup_error_) FAIL() << "set-up of the embedded interpreter failed: " << *setup_error_;
    }

    static void set_up() {
        // C++-bodied functions are made by the package's home module.
        tidyrig::tests::start_python();
        ns_ = new py::dict();
        (*ns_)["__builtins__"] = py::module_::import("builtins");
        py::exec(kClasses, *ns_);
        // A C++-bodied method on the base: called with `self` first, unbound.
        py::object cpp = core::method({"tests", "Base.cpp", "self, x=None"}, [](py::handle self, py::handle x) {
            return py::make_tuple("Base.cpp", self, x);
        });
        // Placed in Base's dict, `cpp` is reached from Cls only by walking past Mid, the same way
        // as Base's Python members.
        py::setattr((*ns_)["Base"], "cpp", cpp);
        // The cell holds Cls, the class the core's lookups start after, in the part Cls plays as
        // the first argument of the super(Cls, self) that python_super makes.
        cell_ = core::class_cell();
        *cell_ = (*ns_)["Cls"];
    }

    static py::object python_super(py::handle self) {
        // Calls the built-in super type with (Cls, self): the two-argument form each core result
        // is checked against.
        return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PySuper_Type))((*ns_)["Cls"], self);
    }
    // The C++ body is wrapped as a Python callable and run by the Python outcome(), so an error
    // thrown in it becomes an ("error", type, text) tuple comparable with Python's.
    static py::object outcome(const std::function<py::object()>& fn) { return (*ns_)["outcome"](py::cpp_function(fn)); }
    // The outcome of reading a member, through Python and through the core;
    // bound methods are compared by what they return when called.
    static void expect_same_member(py::handle self, const core::Name& name) {
        // Callables are called with (1, 2) and compared by result, since two bound methods made
        // separately are distinct objects; anything else, such as value's 42, is compared as read.
        const auto use = [](py::object member) { return PyCallable_Check(member.ptr()) ? member(1, 2) : member; };
        py::object python = outcome([&] { return use(python_super(self).attr(name)); });
        py::object ours = outcome([&] { return use(core::super_getattr(cell_, self, name)); });
        EXPECT_TRUE(python.equal(ours)) << name.text() << ": Python " << py::repr(python).cast<std::string>()
                                        << ", core " << py::repr(ours).cast<std::string>();
    }
    static void expect_same_call(py::handle self, const core::Name& name) {
        static const core::Keywords kKey{"key"};
        py::object python = outcome([&] { return python_super(self).attr(name)(1, py::arg("key") = 2); });
        // The names in kKey take the trailing arguments, so 1 and 2 with kKey make the call (1,
        // key=2) done on the Python side.
        py::object ours = outcome([&] { return core::call_super(cell_, self, name, kKey, py::int_(1), py::int_(2)); });
        EXPECT_TRUE(python.equal(ours)) << name.text() << ": Python " << py::repr(python).cast<std::string>()
                                        << ", core " << py::repr(ours).cast<std::string>();
        py::object python_positional = outcome([&] { return python_super(self).attr(name)(3); });
        py::object ours_positional = outcome([&] { return core::call_super(cell_, self, name, py::int_(3)); });
        EXPECT_TRUE(python_positional.equal(ours_positional))
            << name.text() << ": Python " << py::repr(python_positional).cast<std::string>() << ", core "
            << py::repr(ours_positional).cast<std::string>();
    }

    static py::dict* ns_;
    static core::ClassCell cell_;
    static std::string* setup_error_;
};

py::dict* SuperLookup::ns_ = nullptr;
std::string* SuperLookup::setup_error_ = nullptr;
core::ClassCell SuperLookup::cell_;

// `missing` is defined nowhere, so both sides must raise the same AttributeError; `__class__` is a
// name super answers for itself.
const core::Name kPlain{"plain"}, kKlass{"klass"}, kStatic{"static"}, kProp{"prop"}, kValue{"value"},
    kRecorder{"recorder"}, kOver{"over"}, kCpp{"cpp"}, kAppend{"append"}, kMissing{"missing"}, kClassName{"__class__"},
    kInit{"__init__"};

TEST_F(SuperLookup, MembersAsPythonFindsThem) {
    // Each from an instance of the class itself and of a subclass that
    // overrides beyond it (`over`, `plain`): the search starts after `cls`.
    for (const char* type : {"Cls", "Sub"}) {
        py::object self = (*ns_)[type]();
        for (const core::Name* name :
             {&kPlain, &kKlass, &kStatic, &kProp, &kValue, &kRecorder, &kOver, &kCpp, &kAppend, &kMissing, &kInit})
            expect_same_member(self, *name);
        for (const core::Name* name : {&kPlain, &kKlass, &kStatic, &kOver, &kCpp, &kMissing})
            expect_same_call(self, *name);
    }
}

// takes_self marks a member handed back unbound, to be called with self first: the Python function
// is the very object in Mid's dict, and the C++ method and list's append are handed back alike; a
// classmethod or property comes bound or already evaluated.
TEST_F(SuperLookup, TheFoundFunctionTakesSelfFirst) {
    py::object self = (*ns_)["Sub"]();
    const core::SuperMember plain = core::find_super_member(cell_, self, kPlain);
    EXPECT_TRUE(plain.takes_self);
    EXPECT_TRUE(plain.member.is((*ns_)["Mid"].attr("__dict__")["plain"]));
    const core::SuperMember cpp = core::find_super_member(cell_, self, kCpp);
    EXPECT_TRUE(cpp.takes_self);
    // A built-in method of a base type, likewise.
    const core::SuperMember append = core::find_super_member(cell_, self, kAppend);
    EXPECT_TRUE(append.takes_self);
    // Sub is a list, so the append found in list adds 7 to self itself, leaving one element.
    core::call_super(cell_, self, kAppend, py::int_(7));
    ASSERT_EQ(py::len(self), 1u);
    EXPECT_TRUE(py::object(self[py::int_(0)]).equal(py::int_(7)));
    // Anything else comes bound.
    EXPECT_FALSE(core::find_super_member(cell_, self, kKlass).takes_self);
    EXPECT_FALSE(core::find_super_member(cell_, self, kProp).takes_self);
}

TEST_F(SuperLookup, DescriptorsAreBoundWithSelfAndItsType) {
    py::object self = (*ns_)["Sub"]();
    py::object seen = (*ns_)["Base"].attr("__dict__")["recorder"].attr("seen");
    // The Recorder sits in Base's class dict and keeps its record from earlier cases, so it is
    // emptied before counting.
    seen.attr("clear")();
    core::super_getattr(cell_, self, kRecorder);
    const py::object read = python_super(self).attr("recorder");
    // Each lookup calls __get__ once, and both record (self, Sub): the instance's own type, not
    // Cls where the search started.
    ASSERT_EQ(py::len(seen), 2u);
    const py::object first = seen[py::int_(0)], second = seen[py::int_(1)];
    EXPECT_TRUE(first.equal(second));
    EXPECT_TRUE(first.equal(py::make_tuple(self, (*ns_)["Sub"])));
}

TEST_F(SuperLookup, InstanceMembersAreNotSeen) {
    py::object self = (*ns_)["Cls"]();
    // An instance attribute named plain is set; super skips the instance's dict, so both sides
    // must still reach Mid.plain.
    py::setattr(self, "plain", py::cpp_function([] { return "instance"; }));
    expect_same_member(self, kPlain);
    expect_same_call(self, kPlain);
}

TEST_F(SuperLookup, ErrorsAndSpecialCasesArePythons) {
    // Not an instance of cls: TypeError; a class as self: class-mode binding;
    // __class__: the super object's own.
    for (py::object self : {(*ns_)["Other"](), py::object((*ns_)["Sub"]), py::object(py::int_(3))}) {
        for (const core::Name* name : {&kPlain, &kKlass, &kStatic, &kValue, &kMissing, &kClassName})
            expect_same_member(self, *name);
        for (const core::Name* name : {&kPlain, &kKlass, &kStatic, &kMissing}) expect_same_call(self, *name);
    }
    // Read through super, __class__ is the super type itself, which the core must hand back too.
    py::object self = (*ns_)["Sub"]();
    EXPECT_TRUE(core::super_getattr(cell_, self, kClassName)
                    .is(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PySuper_Type))));
}

}  // namespace

// A mapping's entries as keywords are read as Python's `f(**given, **m)`
// reads them, in the same order, with the same outcome and error text: each
// case runs both ways in an embedded interpreter and the outcomes are
// compared, so the expected texts are those of the running Python.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>

#include "embedded_python.hpp"
#include "tidyrig/core/unpack_keywords.hpp"

namespace py = pybind11;
namespace core = tidyrig::core;

namespace {

// CASES: name -> (the keywords given before, a maker of the mapping); every
// read of a mapping is noted in `log`.
const char* const kCases = R"py(
log = []

def f(**kwargs):
    return kwargs

class Noted:
    """keys() gives its keys one at a time; every step and read is noted."""
    def __init__(self, *names, end=None, missing=()):
        self.names, self.end, self.missing = names, end, missing
    def keys(self):
        log.append("keys()")
        for name in self.names:
            log.append("next " + repr(name))
            yield name
        if self.end is not None:
            raise self.end
    def __getitem__(self, key):
        log.append("[%r]" % (key,))
        if key in self.missing:
            raise self.missing[key]
        return "value of %r" % (key,)

class KeysGives:
    """keys() returns `keys` as it is."""
    def __init__(self, keys):
        self.given = keys
    def keys(self):
        return self.given
    def __getitem__(self, key):
        log.append("[%r]" % (key,))
        return key

class Growing:
    """keys() returns a list that reading a value lengthens."""
    def keys(self):
        self.names = ["a"]
        return self.names
    def __getitem__(self, key):
        log.append("[%r]" % (key,))
        if key == "a":
            self.names.append("b")
        return key

class IterOwn(dict):
    """A dict with an iteration and keys() of its own: read through keys()
    and dict's [], which sets KeyError from C for a key it lacks."""
    def __iter__(self):
        return iter(["a"])
    def keys(self):
        return ["a", "lacking"]

class LooksUpLacking:
    """keys() itself, or the iteration of what it gives, reads a key a dict
    lacks: dict's [] sets that KeyError from C."""
    def __init__(self, in_keys):
        self.in_keys = in_keys
    def keys(self):
        log.append("keys()")
        if self.in_keys:
            return {}["lacking in keys()"]
        return self.names()
    def names(self):
        yield "a"
        {}["lacking in the iteration"]
    def __getitem__(self, key):
        log.append("[%r]" % (key,))
        return key

LongName = type("L" * 300, (KeysGives,), {})
NoMapping = type("N" * 300, (), {})
NotIterable = type("V" * 300, (), {})

CASES = {
    "keys first, then the values": ({}, lambda: Noted("a", "b")),
    "keys that end in an error": ({}, lambda: Noted("a", end=ValueError("keys broke"), missing={"a": RuntimeError("read")})),
    "an AttributeError at the end of the keys": ({}, lambda: Noted("a", end=AttributeError("late"))),
    "keys() gives an int": ({}, lambda: KeysGives(5)),
    "keys() gives None": ({}, lambda: KeysGives(None)),
    "a long mapping type name": ({}, lambda: LongName(5)),
    "a long type name of keys()": ({}, lambda: KeysGives(NotIterable())),
    "a long type name of no mapping": ({}, lambda: NoMapping()),
    "a list": ({}, lambda: ["a"]),
    "a key given twice by keys()": ({}, lambda: KeysGives(["a", "a"])),
    "a key given already": ({"a": 1}, lambda: Noted("b", "a")),
    "a key that is no str": ({}, lambda: KeysGives([1])),
    "a KeyError of [] with one argument": ({}, lambda: Noted("a", missing={"a": KeyError("z")})),
    "a KeyError of [] with none": ({}, lambda: Noted("a", missing={"a": KeyError()})),
    "a KeyError of [] with two": ({}, lambda: Noted("a", missing={"a": KeyError(1, 2)})),
    "a KeyError of keys()": ({}, lambda: Noted("a", end=KeyError("k"))),
    "a KeyError dict's [] sets": ({}, lambda: IterOwn(a=1)),
    "a KeyError dict's [] sets in keys()": ({}, lambda: LooksUpLacking(True)),
    "a KeyError dict's [] sets in the keys' iteration": ({}, lambda: LooksUpLacking(False)),
    "keys() gives a list that grows": ({}, lambda: Growing()),
}

def run(call):
    """What a call gives: its result or its error, and the reads it made."""
    del log[:]
    try:
        outcome = ("result", call())
    except Exception as error:
        outcome = ("error", type(error).__name__, str(error))
    return outcome, list(log)

def differences(unpack):
    """The cases where `unpack(given, m, f)` differs from `f(**given, **m)`."""
    found = {}
    for name, (given, make) in CASES.items():
        python = run(lambda: f(**given, **make()))
        ours = run(lambda: unpack(dict(given), make(), f))
        if ours != python:
            found[name] = "ours %r, Python's %r" % (ours, python)
    return found
)py";

TEST(UnpackKeywords, ReadsAndFailsAsPython) {
    tidyrig::tests::start_python();
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins");
    ns["__name__"] = "cases";
    py::exec(kCases, ns);
    py::cpp_function unpack([](py::dict keywords, py::handle mapping, py::handle callee) {
        core::unpack_keywords(keywords, mapping, callee);
        return callee(**keywords);
    });
    const py::dict found = ns["differences"](unpack);
    for (auto [name, difference] : found)
        ADD_FAILURE() << py::str(name).cast<std::string>() << ": " << py::str(difference).cast<std::string>();
}

}  // namespace

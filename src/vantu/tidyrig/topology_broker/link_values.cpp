// Values on the worker link. XML-RPC carries 32-bit integers, structs with
// text keys and text of XML characters only (a carriage return comes back as
// a line feed), and gives back its own wrappers for dates and bytes; a
// testbed holds any value YAML gives. The worker sends each such value as a
// tagged struct, {"__tidyrig_value__": kind, "data": ...}, and the tool
// rebuilds it, so every value arrives as it was. A value with no tagged form
// is sent as XML-RPC's own rules allow, or, where they refuse it, the answer
// is one line naming the member and the key that holds it.
#include <unordered_set>

#include "topology_broker.hpp"

namespace tidyrig::topology_broker {
namespace {

const char* const kErrorDoc =
    "A value the orchestrator answered with cannot cross the worker link; its\n"
    "one line names the member and the key that holds it.";

const Name kTagKey{"__tidyrig_value__"};
const Name kDataKey{"data"};
const Name kBinascii{"binascii"};
const Name kB2aBase64{"b2a_base64"};
const Name kA2bBase64{"a2b_base64"};
const Name kDatetimeModule{"datetime"};
const Name kDate{"date"};
const Name kDatetime{"datetime"};
const Name kIsoformat{"isoformat"};
const Name kFromisoformat{"fromisoformat"};
const Name kDumps{"dumps"};
const Name kDecode{"decode"};
const Name kLinkValueError{"LinkValueError"};
const Name kQualname{"__qualname__"};
const core::Keywords kNewlineKeyword{"newline"};
const core::Keywords kAllowNoneKeyword{"allow_none"};

// Kinds of tagged values.
const Name kInt{"int"}, kStr{"str"}, kBytes{"bytes"}, kBytearray{"bytearray"}, kDict{"dict"}, kTuple{"tuple"},
    kFrozenset{"frozenset"}, kDateKind{"date"}, kDatetimeKind{"datetime"}, kTimeKind{"time"}, kErrorKind{"error"};

// Both walks build a deep copy of the value (in its tagged form, or rebuilt
// from it): a value nested too deep ends as a deep copy of it would.
const char* const kDepth = " while deep-copying an object";

// Whether XML-RPC gives the text back as it was: XML characters only, and
// no carriage return.
bool xml_safe(PyObject* text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0x20 && c < 0xD800) continue;
        if (c == 0x9 || c == 0xA) continue;
        if ((c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000) continue;
        return false;
    }
    return true;
}

py::dict tagged(const Name& kind, py::handle data) {
    py::dict value;
    value[py::handle(kTagKey)] = py::handle(kind);
    value[py::handle(kDataKey)] = data;
    return value;
}

// A value with no form on the link: what the answer's one line says.
struct Unsendable {
    py::str line;
};

class Encoder {
public:
    Encoder(const Scope& g, py::handle member) : g_(g), member_(member) {
        py::object datetime = core::import(kDatetimeModule);
        date_ = core::getattr(datetime, kDate);
        datetime_ = core::getattr(datetime, kDatetime);
        time_ = core::getattr(datetime, kTime);
    }

    py::object encode(py::handle value) {
        PyObject* v = value.ptr();
        if (v == Py_None || PyBool_Check(v) || PyFloat_CheckExact(v)) return keep(value);
        if (PyLong_CheckExact(v)) return integer(value);
        if (PyUnicode_CheckExact(v)) return xml_safe(v) ? keep(value) : tagged(kStr, text_data(value));
        if (PyBytes_CheckExact(v)) return tagged(kBytes, base64(value));
        if (PyByteArray_CheckExact(v)) return tagged(kBytearray, base64(value));
        const py::handle type(reinterpret_cast<PyObject*>(Py_TYPE(v)));
        if (type.is(datetime_)) return tagged(kDatetimeKind, core::call_method(value, kIsoformat));
        if (type.is(date_)) return tagged(kDateKind, core::call_method(value, kIsoformat));
        if (type.is(time_)) return tagged(kTimeKind, core::call_method(value, kIsoformat));
        if (PyDict_Check(v) || PyList_Check(v) || PyTuple_CheckExact(v) || PyAnySet_CheckExact(v))
            return container(value);
        return as_xmlrpc_takes(value);
    }

private:
    static py::object keep(py::handle value) { return py::reinterpret_borrow<py::object>(value); }

    py::object integer(py::handle value) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow == 0 && n == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow == 0 && n >= -2147483648LL && n <= 2147483647LL) return keep(value);
        return tagged(kInt, py::str(value));
    }

    py::object base64(py::handle data) {
        py::object encoded =
            core::call(core::getattr(core::import(kBinascii), kB2aBase64), kNewlineKeyword, data, py::bool_(false));
        return core::call_method(encoded, kDecode, py::str("ascii"));
    }

    py::object text_data(py::handle text) {
        return base64(core::checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass")));
    }

    py::object container(py::handle value) {
        PyObject* v = value.ptr();
        if (!open_.insert(v).second) unsendable(py::str("refers to itself"));
        const auto closing = core::on_scope_exit([&] { open_.erase(v); });
        const core::RecursionGuard level(kDepth);
        if (PyDict_Check(v)) return mapping(value);
        py::list items;
        Py_ssize_t index = 0;
        for (py::handle item : value) {
            path_.push_back(core::format("[%zd]", index++));
            items.append(encode(item));
            path_.pop_back();
        }
        if (PyList_Check(v)) return std::move(items);
        if (PyTuple_CheckExact(v)) return tagged(kTuple, items);
        return tagged(PyFrozenSet_CheckExact(v) ? kFrozenset : kSet, items);
    }

    // A struct when every key is text XML-RPC keeps (and none is the tag);
    // otherwise the pairs, each key rebuilt as a value is.
    py::object mapping(py::handle value) {
        bool plain = true;
        for (auto [key, item] : py::reinterpret_borrow<py::dict>(value)) {
            if (!PyUnicode_CheckExact(key.ptr()) || !xml_safe(key.ptr()) || key.equal(py::handle(kTagKey))) {
                plain = false;
                break;
            }
        }
        py::dict out;
        py::list pairs;
        for (auto [key, item] : py::reinterpret_borrow<py::dict>(value)) {
            path_.push_back(PyUnicode_Check(key.ptr()) ? py::str(key) : py::repr(key));
            py::object encoded = encode(item);
            if (plain)
                out[key] = encoded;
            else
                pairs.append(py::make_tuple(encode(key), encoded));
            path_.pop_back();
        }
        if (plain) return std::move(out);
        return tagged(kDict, pairs);
    }

    // Anything else goes as XML-RPC's own rules send it (its wrappers, an
    // object's attributes as a struct), as it always went; what they refuse
    // is named.
    py::object as_xmlrpc_takes(py::handle value) {
        try {
            core::call(core::getattr(g_(kXmlrpcClient), kDumps), kAllowNoneKeyword, py::make_tuple(value),
                       py::bool_(true));
        } catch (py::error_already_set& e) {
            if (!core::is_ordinary(e)) throw;
            py::object type = core::getattr(py::type::of(value), kQualname);
            unsendable(core::format("holds a %S, which XML-RPC cannot carry", type.ptr()));
        }
        return keep(value);
    }

    // The path of keys to the value, "devices.R1.custom[2]".
    py::str where() const {
        py::list keys;
        for (const py::object& key : path_) keys.append(key);
        if (path_.empty()) return py::str("the value");
        return py::str(core::replace(core::join(py::str("."), keys), py::str(".["), py::str("[")));
    }

    [[noreturn]] void unsendable(const py::str& why) {
        throw Unsendable{core::format("The orchestrator's %S cannot be passed to the tool: %S %S", member_.ptr(),
                                      core::one_line(where()).ptr(), why.ptr())};
    }

    const Scope& g_;
    py::handle member_;
    py::object date_, datetime_, time_;
    std::vector<py::object> path_;
    std::unordered_set<PyObject*> open_;
};

class Decoder {
public:
    explicit Decoder(const Scope& g) : g_(g) {}

    py::object decode(py::handle value) {
        PyObject* v = value.ptr();
        if (PyList_CheckExact(v)) {
            const core::RecursionGuard level(kDepth);
            py::list items;
            for (py::handle item : value) items.append(decode(item));
            return std::move(items);
        }
        if (!PyDict_CheckExact(v)) return py::reinterpret_borrow<py::object>(value);
        const core::RecursionGuard level(kDepth);
        py::dict mapping = py::reinterpret_borrow<py::dict>(value);
        if (mapping.contains(py::handle(kTagKey))) return untag(mapping[py::handle(kTagKey)], mapping);
        py::dict out;
        for (auto [key, item] : mapping) out[key] = decode(item);
        return std::move(out);
    }

private:
    py::object untag(py::handle kind, const py::dict& mapping) {
        py::object data = mapping[py::handle(kDataKey)];
        if (kind.equal(py::handle(kInt))) return core::checked(PyNumber_Long(data.ptr()));
        if (kind.equal(py::handle(kStr)))
            return core::checked(PyUnicode_FromEncodedObject(bytes(data).ptr(), "utf-8", "surrogatepass"));
        if (kind.equal(py::handle(kBytes))) return bytes(data);
        if (kind.equal(py::handle(kBytearray))) return core::checked(PyByteArray_FromObject(bytes(data).ptr()));
        if (kind.equal(py::handle(kDateKind)) || kind.equal(py::handle(kDatetimeKind)) ||
            kind.equal(py::handle(kTimeKind))) {
            py::object type = core::checked(PyObject_GetAttr(core::import(kDatetimeModule).ptr(), kind.ptr()));
            return core::call_method(type, kFromisoformat, data);
        }
        if (kind.equal(py::handle(kErrorKind))) core::raise(core::call(g_(kLinkValueError), data));
        py::list items;
        if (kind.equal(py::handle(kDict))) {
            py::dict out;
            for (py::handle pair : data) {
                auto [key, item] = core::unpack<2>(pair);
                out[decode(key)] = decode(item);
            }
            return std::move(out);
        }
        for (py::handle item : data) items.append(decode(item));
        if (kind.equal(py::handle(kTuple))) return core::checked(PySequence_Tuple(items.ptr()));
        if (kind.equal(py::handle(kFrozenset))) return core::checked(PyFrozenSet_New(items.ptr()));
        return core::checked(PySet_New(items.ptr()));
    }

    py::object bytes(py::handle data) { return core::call(core::getattr(core::import(kBinascii), kA2bBase64), data); }

    const Scope& g_;
};

}  // namespace

py::object encode_for_link(const Scope& g, py::handle member, py::handle value) {
    try {
        return Encoder(g, member).encode(value);
    } catch (const Unsendable& refused) {
        return tagged(kErrorKind, refused.line);
    }
}

py::object decode_from_link(const Scope& g, py::handle value) { return Decoder(g).decode(value); }

py::object xml_safe_fault_text(py::handle text) {
    if (!PyUnicode_Check(text.ptr()) || xml_safe(text.ptr())) return py::none();
    return core::one_line(text);
}

py::object make_link_value_error(const Scope& g) {
    py::dict ns;
    ns["__doc__"] = py::str(kErrorDoc);
    ns["__tidyrig_one_line__"] =
        core::method({g.name(), "LinkValueError.__tidyrig_one_line__", "self", "The error's one line."},
                     [](py::handle self) -> py::object { return py::str(self); });
    return core::make_class(g.name(), "LinkValueError", py::make_tuple(g("BringupWorkerException")), ns);
}

}  // namespace tidyrig::topology_broker

// The recursive testbed merge: the user's content laid into the
// orchestrator's testbed in place. Keys only the user has are inserted (the
// same objects, not copies), mappings are merged key by key, plain values
// are replaced by the user's with a warning when the orchestrator had a
// different non-empty one, and a mapping facing a plain value is an error.
#include <optional>
#include <utility>
#include <vector>

#include "testbed.hpp"

namespace tidyrig::bases::testbed {
namespace {

const core::Name kMutableMapping{"MutableMapping"};
const core::Name kRsplit{"rsplit"};
// Texts of paths.
const core::Name kSlash{"/"};
const core::Name kDevicesPath{"/devices"};
const core::Name kTopologyPath{"/topology"};
const core::Keywords kLevelKeywords{"from_items_parent", "from_items", "to_items_parent", "to_items", "path"};

// A level handed to the object (a plug-in's override calling the base):
// which key it was descended through, so that the plain-value rule writes
// under exactly that key. The walk that hands the level over owns it on its
// own stack for the length of that call, with references to what it names
// (the override may drop or replace them); levels nest per thread, as other
// threads may merge while this one runs Python code.
class PendingLevel {
public:
    PendingLevel(py::object from_parent, py::object to_parent, py::object key, bool secret)
        : from_parent_(std::move(from_parent)),
          to_parent_(std::move(to_parent)),
          key_(std::move(key)),
          secret_(secret),
          outer_(innermost_) {
        innermost_ = this;
    }
    ~PendingLevel() { innermost_ = outer_; }
    PendingLevel(const PendingLevel&) = delete;
    PendingLevel& operator=(const PendingLevel&) = delete;

    // The innermost level handed over from these very parents, if any.
    static const PendingLevel* entered_from(const py::object& from_parent, const py::object& to_parent) {
        const PendingLevel* level = innermost_;
        if (level && level->from_parent_.is(from_parent) && level->to_parent_.is(to_parent)) return level;
        return nullptr;
    }
    const py::object& key() const { return key_; }
    bool secret() const { return secret_; }

private:
    py::object from_parent_, to_parent_, key_;
    bool secret_;
    const PendingLevel* outer_;
    static thread_local const PendingLevel* innermost_;
};
thread_local const PendingLevel* PendingLevel::innermost_ = nullptr;

// Whether a level entered through the object with this path lies under a
// secret-looking key: one of the path's parts looks secret. A path that is
// not a text names no key.
bool path_secret(const py::object& path) {
    if (!PyUnicode_Check(path.ptr())) return false;
    const py::object parts = core::checked(PyUnicode_Split(path.ptr(), kSlash.ptr(), -1));
    for (py::handle part : parts)
        if (core::looks_secret(part)) return true;
    return false;
}

// The key of a level entered through the object when no walk handed it over:
// the key of the user's parent that holds this very value, preferring one
// whose text ends the path; else the path's last part, as
// `path.rsplit("/", 1)[-1]` gives it (an error of that expression for a
// path that is not a text).
py::object parent_key(const py::object& from_parent, const py::object& from, const py::object& path) {
    py::object found;
    const bool text_path = PyUnicode_Check(path.ptr());
    if (PyDict_Check(from_parent.ptr()) || (!from_parent.is_none() && PyMapping_Check(from_parent.ptr()))) {
        for_each_item(from_parent, [&](const py::object& k, const py::object& v) {
            if (v.ptr() != from.ptr()) return;
            bool ends = false;
            if (text_path) {
                const py::str suffix = core::concat(kSlash, core::to_str(k));
                const Py_ssize_t r = PyUnicode_Tailmatch(path.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, 1);
                if (r < 0) throw py::error_already_set();
                ends = r == 1;
            }
            if (!found || ends) found = k;
        });
    }
    if (found) return found;
    const py::object parts = core::call_method(path, kRsplit, kSlash, py::int_(1));
    return core::checked(PySequence_GetItem(parts.ptr(), -1));
}

class Merger {
public:
    Merger(const Scope& g, py::handle self) : g_(g), self_(self), log_(g) {
        direct_ = uses_base_method(g, self, kMergeTestbedConfigs);
    }

    // One level, as `_merge_testbed_configs` is called with it: `path` as the
    // caller gave it (any object, as Python code would take it). Below the
    // top, `key` is the key it was reached by when known, else found from
    // the parents and the path when the level writes under it.
    void level(const py::object& from_parent, const py::object& from, const py::object& to_parent, const py::object& to,
               const py::object& path, const py::object& key, bool secret) {
        path_ = path;
        entry_key_ = key;
        entry_secret_ = secret;
        steps_.clear();
        node(from_parent, from, to_parent, to, key, true);
    }

private:
    // A level below the entry: the key descended through, the text it adds to
    // the path (`str(key)`), and the path itself when Python's `+` formed it
    // (an entry path that is not an exact `str`, or such a text); otherwise
    // the path is the exact text joined from the texts, formed only when a
    // warning, an error or an override needs it.
    struct Step {
        py::object key, text, path;
    };

    bool is_mapping(PyObject* v) const {
        if (PyDict_Check(v)) return true;
        if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v) ||
            v == Py_None || PyList_CheckExact(v) || PyTuple_CheckExact(v))
            return false;
        const int r = PyObject_IsInstance(v, g_(kMutableMapping).ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }

    static py::object add(py::handle a, py::handle b) { return core::checked(PyNumber_Add(a.ptr(), b.ptr())); }

    // Whether the current node's path is an exact `str`, so that joining
    // texts to it is what Python's `+` gives.
    bool plain_path() const {
        if (steps_.empty()) return PyUnicode_CheckExact(path_.ptr());
        const Step& last = steps_.back();
        return !last.path || PyUnicode_CheckExact(last.path.ptr());
    }

    // Into `key`: the path becomes `path + "/" + str(key)`, evaluated as
    // Python evaluates it, so a path that takes no text fails here with
    // Python's error.
    void descend(const py::object& key) {
        Step step{key, {}, {}};
        if (plain_path()) {
            step.text = PyUnicode_CheckExact(key.ptr()) ? key : core::to_str(key);
            if (!PyUnicode_CheckExact(step.text.ptr())) step.path = add(add(path(), kSlash), step.text);
        } else {
            py::object head = add(path(), kSlash);
            step.text = core::to_str(key);
            step.path = add(head, step.text);
        }
        steps_.push_back(std::move(step));
    }

    // How many steps lead to the last path formed (0: the entry's).
    std::size_t last_formed() const {
        std::size_t formed = steps_.size();
        while (formed > 0 && !steps_[formed - 1].path) --formed;
        return formed;
    }

    // The path of the current node: the last one formed (or the entry's),
    // then "/" and the text of each step after it.
    py::object path() const {
        const std::size_t formed = last_formed();
        const py::object& base = formed == 0 ? path_ : steps_[formed - 1].path;
        if (formed == steps_.size()) return base;
        py::list parts;
        parts.append(base);
        for (std::size_t i = formed; i < steps_.size(); ++i) parts.append(steps_[i].text);
        return core::join(kSlash, parts);
    }

    // `path in ("/devices", "/topology")` for the current node. A joined
    // path is one of them only as "" joined with "devices" or "topology".
    bool in_device_sections() const {
        const std::size_t formed = last_formed();
        const py::object& base = formed == 0 ? path_ : steps_[formed - 1].path;
        if (formed < steps_.size()) {
            PyObject* text = steps_.back().text.ptr();
            return formed + 1 == steps_.size() && PyUnicode_GET_LENGTH(base.ptr()) == 0 &&
                   (core::same_text(text, kDevicesKey.ptr()) || core::same_text(text, kTopologyKey.ptr()));
        }
        for (const core::Name* section : {&kDevicesPath, &kTopologyPath}) {
            const int r = PyObject_RichCompareBool(section->ptr(), base.ptr(), Py_EQ);
            if (r < 0) throw py::error_already_set();
            if (r == 1) return true;
        }
        return false;
    }

    // Whether the current node lies under a secret-looking key (asked only
    // for the texts of warnings and errors).
    bool secret() const {
        if (entry_secret_) return true;
        for (const Step& step : steps_)
            if (core::looks_secret(step.key)) return true;
        return false;
    }

    // The key the entry level writes under.
    const py::object& entry_key(const py::object& from_parent, const py::object& from) {
        if (!entry_key_) entry_key_ = parent_key(from_parent, from, path_);
        return entry_key_;
    }

    void node(const py::object& from_parent, const py::object& from, const py::object& to_parent, const py::object& to,
              const py::object& key, bool entry) {
        // Deep or cyclic data end in RecursionError, as a merge in Python would.
        const core::RecursionGuard level(" while merging testbed configurations");
        const bool from_map = is_mapping(from.ptr()), to_map = is_mapping(to.ptr());
        if (!from_map && !to_map) {
            if (core::truthy(to) && differ(to, from))
                log_.warning(
                    "Testbed configuration merge conflict resolved.\nReplacing path={} : old value={}, new value={}.",
                    path(), shown(to, secret()), shown(from, secret()));
            if (!from_parent.is_none() || !to_parent.is_none()) {
                const py::object& k = entry ? entry_key(from_parent, from) : key;
                core::set_item(to_parent, k, plain_dict(from_parent.ptr()) && !entry ? from : get(from_parent, k));
            }
            return;
        }
        if (!from_map || !to_map) {
            py::object pformat = core::getattr(g_(kPprint), kPformat);
            core::raise(py::handle(PyExc_TypeError)(Log::form("Invalid testbed YAML data, path={}, from={}, to={}.",
                                                              path(), core::call(pformat, shown(from, secret())),
                                                              core::call(pformat, shown(to, secret())))));
        }
        // Under the top-level devices and topology sections, entries of
        // logical devices that were not launched are left out.
        const bool skip_logical = in_device_sections();
        std::optional<NameSet> logical_devices, actual_devices;
        if (skip_logical) {
            logical_devices.emplace(member(self_, kLogicalDevices));
            actual_devices.emplace(member(self_, kActualDevices));
        }
        // For a plain dict the value the walk hands over is what `from[k]`
        // reads; other mappings are asked.
        const bool plain_from = plain_dict(from.ptr()), plain_to = plain_dict(to.ptr());
        for_each_item(from, [&](const py::object& k, const py::object& walked) {
            if (skip_logical && logical_devices->contains(k) && !actual_devices->contains(k)) return;
            // "Holds the key" is the mapping's membership test: a mapping that
            // makes up values for missing keys (defaultdict) does not hold them.
            py::object to_value;
            const bool held = plain_to ? try_get(to, k, to_value) : contains(to, k);
            if (held && !plain_to) to_value = get(to, k);
            if (!held) {
                core::set_item(to, k, plain_from ? walked : get(from, k));
                return;
            }
            py::object from_value = plain_from ? walked : get(from, k);
            descend(k);
            if (direct_) {
                node(from, from_value, to, to_value, k, false);
                steps_.pop_back();
                return;
            }
            py::object child_path = path();
            const bool below_secret = secret();
            steps_.pop_back();
            const PendingLevel pending(from, to, k, below_secret);
            core::call_method(self_, kMergeTestbedConfigs, kLevelKeywords, from, from_value, to, to_value, child_path);
        });
    }

    const Scope& g_;
    py::handle self_;
    const Log log_;
    bool direct_ = true;
    bool entry_secret_ = false;
    py::object path_, entry_key_;
    std::vector<Step> steps_;
};

}  // namespace

void add_merge_members(const Scope& g, py::dict& ns) {
    ns["_merge_testbed_configs"] =
        core::method({g.name(), "BringUpWorkerBase._merge_testbed_configs",
                      "self, *, from_items_parent=None, from_items, to_items_parent=None, to_items, path=''",
                      "Merges the user's testbed content into the orchestrator's testbed, in place."},
                     [g](py::handle self, const py::object& from_parent, const py::object& from,
                         const py::object& to_parent, const py::object& to, const py::object& path) {
                         Merger merger(g, self);
                         if (!core::truthy(path)) {
                             Log(g).debug("Merging orchestrator-generated content into testbed topology ...");
                             merger.level(from_parent, from, to_parent, to, path, none(), false);
                         } else if (const PendingLevel* level = PendingLevel::entered_from(from_parent, to_parent)) {
                             merger.level(from_parent, from, to_parent, to, path, level->key(), level->secret());
                         } else {
                             merger.level(from_parent, from, to_parent, to, path, py::object(), path_secret(path));
                         }
                         return none();
                     });
}

}  // namespace tidyrig::bases::testbed

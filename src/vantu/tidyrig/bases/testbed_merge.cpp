// The recursive testbed merge: the user's content laid into the
// orchestrator's testbed in place. Keys only the user has are inserted (the
// same objects, not copies), mappings are merged key by key, plain values
// are replaced by the user's with a warning when the orchestrator had a
// different non-empty one, and a mapping facing a plain value is an error.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testbed.hpp"

namespace tidyrig::bases::testbed {
namespace {

const core::Name kMutableMapping{"MutableMapping"};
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

class Merger {
public:
    Merger(const Scope& g, py::handle self) : g_(g), self_(self), log_(g) {
        direct_ = uses_base_method(g, self, kMergeTestbedConfigs);
    }

    // One level, as `_merge_testbed_configs` is called with it. `path` is the
    // level's path text; below the top, `key` is the key it was reached by.
    void level(const py::object& from_parent, const py::object& from, const py::object& to_parent, const py::object& to,
               const py::object& path, const py::object& key, bool secret) {
        path_text_ = path;
        entry_secret_ = secret;
        keys_path_.clear();
        node(from_parent, from, to_parent, to, key, 0, true);
    }

private:
    bool is_mapping(PyObject* v) const {
        if (PyDict_Check(v)) return true;
        if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v) ||
            v == Py_None || PyList_CheckExact(v) || PyTuple_CheckExact(v))
            return false;
        const int r = PyObject_IsInstance(v, g_(kMutableMapping).ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }

    // The path of the current node: the entry level's text, then "/" and the
    // text of each key descended through since (formed only when needed).
    py::str path() const {
        std::string text = path_text_.cast<std::string>();
        for (const py::object& key : keys_path_) text += "/" + py::str(key).cast<std::string>();
        return py::str(text);
    }

    // Whether the current node lies under a secret-looking key (asked only
    // for the texts of warnings and errors).
    bool secret() const {
        if (entry_secret_) return true;
        for (const py::object& key : keys_path_)
            if (core::looks_secret(key)) return true;
        return false;
    }

    void node(const py::object& from_parent, const py::object& from, const py::object& to_parent, const py::object& to,
              const py::object& key, std::size_t depth, bool entry) {
        // Deep or cyclic data end in RecursionError, as a merge in Python would.
        const core::RecursionGuard level(" while merging testbed configurations");
        const bool from_map = is_mapping(from.ptr()), to_map = is_mapping(to.ptr());
        if (!from_map && !to_map) {
            if (core::truthy(to) && differ(to, from))
                log_.warning(
                    "Testbed configuration merge conflict resolved.\nReplacing path={} : old value={}, new value={}.",
                    path(), shown(to, secret()), shown(from, secret()));
            if (!from_parent.is_none() || !to_parent.is_none())
                core::set_item(to_parent, key, plain_dict(from_parent.ptr()) && !entry ? from : get(from_parent, key));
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
        bool skip_logical = false;
        if (entry) {
            const std::string text = path().cast<std::string>();
            skip_logical = text == "/devices" || text == "/topology";
        } else if (depth == 1 && path_text_.cast<std::string>().empty()) {
            PyObject* k = keys_path_.back().ptr();
            skip_logical = PyUnicode_CheckExact(k) && (py::str(k).cast<std::string>() == "devices" ||
                                                       py::str(k).cast<std::string>() == "topology");
        }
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
            keys_path_.push_back(k);
            if (direct_) {
                node(from, from_value, to, to_value, k, depth + 1, false);
                keys_path_.pop_back();
                return;
            }
            py::str child_path = path();
            const bool below_secret = secret();
            keys_path_.pop_back();
            const PendingLevel pending(from, to, k, below_secret);
            core::call_method(self_, kMergeTestbedConfigs, kLevelKeywords, from, from_value, to, to_value, child_path);
        });
    }

    const Scope& g_;
    py::handle self_;
    const Log log_;
    bool direct_ = true;
    bool entry_secret_ = false;
    py::object path_text_;
    std::vector<py::object> keys_path_;
};

// The key and secrecy of a level entered through the object: from the level
// that descended into it when it is known; otherwise the key of the user's
// parent that holds this very value, preferring one whose text ends the path.
std::pair<py::object, bool> entered_key(const py::object& from_parent, const py::object& from,
                                        const py::object& to_parent, const py::object& path) {
    if (const PendingLevel* level = PendingLevel::entered_from(from_parent, to_parent))
        return {level->key(), level->secret()};
    const std::string text = path.cast<std::string>();
    bool secret = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('/', start);
        const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        secret = secret || core::looks_secret(std::string_view(part));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    py::object found;
    if (PyDict_Check(from_parent.ptr()) || (!from_parent.is_none() && PyMapping_Check(from_parent.ptr()))) {
        for_each_item(from_parent, [&](const py::object& k, const py::object& v) {
            if (v.ptr() != from.ptr()) return;
            const std::string suffix = "/" + py::str(k).cast<std::string>();
            const bool ends =
                text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
            if (!found || ends) found = k;
        });
    }
    if (!found) found = py::str(text.substr(text.rfind('/') + 1));
    return {found, secret};
}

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
                             merger.level(from_parent, from, to_parent, to, py::str(""), none(), false);
                         } else {
                             auto [key, secret] = entered_key(from_parent, from, to_parent, path);
                             merger.level(from_parent, from, to_parent, to, py::str(path), key, secret);
                         }
                         return none();
                     });
}

}  // namespace tidyrig::bases::testbed

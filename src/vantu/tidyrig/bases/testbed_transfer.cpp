// Logical content transfer: the user's device and topology entries moved
// from logical to actual device names, interfaces re-keyed from logical to
// actual interface names, and the binding marks dropped, so that the merge
// can lay the user's content over the actual testbed.
#include "testbed.hpp"

namespace tidyrig::bases::testbed {
namespace {

// `interface_name in interface_dict` or the alias of one of its entries. For
// the walk over one device's interfaces the aliases are gathered once.
class Presence {
public:
    // The object keeps only a handle to the interfaces and a reference to the keys, so both must
    // outlive it. It serves a single device's walk.
    Presence(py::handle interfaces, const Keys& keys) : interfaces_(interfaces), keys_(keys) {}

    // Direct key membership is tried first. A name that is not an exact `str` always takes the
    // full walk. For an exact `str`, the aliases are gathered on the first call, and later calls
    // answer from that set unless gathering met a non-text alias or an error, in which case each
    // call falls back to the walk.
    bool operator()(py::handle name) {
        if (contains(interfaces_, name)) return true;
        if (!PyUnicode_CheckExact(name.ptr())) return interface_is_present(name, interfaces_, keys_);
        if (!gathered_) gather();
        if (!text_aliases_only_) return interface_is_present(name, interfaces_, keys_);
        return contains(aliases_, name);
    }

private:
    void gather() {
        // The flag is set before the gathering so that a failure is not retried on later calls.
        gathered_ = true;
        // Anything unusual (an alias that is not text, an entry that cannot
        // be searched) leaves the answers to the plain walk, which meets it
        // where and when Python would.
        try {
            for_each_item(interfaces_, [&](const py::object&, const py::object& entry) {
                // Once a non-text alias has been seen, the remaining entries are skipped, because
                // the set will no longer be used.
                if (!text_aliases_only_ || !contains(entry, keys_.alias)) return;
                py::object alias = get(entry, keys_.alias);
                if (PyUnicode_CheckExact(alias.ptr()))
                    core::check(PySet_Add(aliases_.ptr(), alias.ptr()));
                else
                    text_aliases_only_ = false;
            });
        } catch (py::error_already_set& e) {
            // Only ordinary errors switch to the fallback walk; anything else propagates.
            if (!core::is_ordinary(e)) throw;
            text_aliases_only_ = false;
        }
    }

    py::handle interfaces_;
    const Keys& keys_;
    bool gathered_ = false;
    bool text_aliases_only_ = true;
    py::set aliases_;
};

// A deep copy of a logical device's topology entry, whose `interfaces` are
// taken out right after and copied again one by one: those are left as they
// are instead of being copied twice (nothing else ever sees the first copy).
py::object copy_entry(py::handle entry, const Keys& keys) {
    // An entry that is not an exact dict, or has no `interfaces` key, is deep-copied whole.
    // Otherwise every other key and value goes through one `DeepCopier`, so objects shared between
    // them stay shared in the copy, while the `interfaces` value is kept as the same object.
    if (!PyDict_CheckExact(entry.ptr()) || !PyDict_Contains(entry.ptr(), keys.interfaces.ptr()))
        return core::deep_copy(entry);
    core::DeepCopier copier;
    py::dict out;
    for_each_item(entry, [&](const py::object& key, const py::object& value) {
        if (PyUnicode_CheckExact(key.ptr()) && core::same_text(key.ptr(), keys.interfaces.ptr()))
            out[key] = value;
        else
            out[copier.copy(key)] = copier.copy(value);
    });
    return std::move(out);
}

class Transfer {
public:
    Transfer(const Scope& g, py::handle self) : g_(g), self_(self), log_(g) {}

    // A fresh `Transfer` is built on each call, so the state below lasts for one run only.
    void run() {
        log_.debug("Transferring content from logical testbed file to testbed topology...");
        enhanced_ = shallow_copy(member(self_, kLogicalTestbedConfig));
        // The enhanced config is stored on `self` before any device is processed, and every later
        // edit goes through `enhanced_`.
        core::setattr(self_, kEnhancedLogicalTestbedConfig, enhanced_);
        device_keys_ = member(self_, kLogicalDeviceKeysToIgnore);
        interface_keys_ = member(self_, kLogicalInterfaceKeysToIgnore);
        // When `self` uses the base `_interface_is_present`, the cached `Presence` answers the
        // checks; otherwise the override is called for each interface.
        direct_presence_ = uses_base_method(g_, self_, kInterfaceIsPresent);
        // Each xref pair maps an actual name to a logical one. `renamed` is false when the two
        // names are equal, and then the entries are edited in place under that name.
        for_each_item(member(self_, kDevNameXref), [&](const py::object& actual, const py::object& logical) {
            const bool renamed = differ(actual, logical);
            device_part(actual, logical, renamed);
            topology_part(actual, logical, renamed);
        });
    }

private:
    void device_part(const py::object& actual, const py::object& logical, bool renamed) {
        // On a rename, the logical device entry is also placed under the actual name as the same
        // object, not a copy. A logical name missing from `devices` raises here.
        if (renamed) {
            py::object devices = get(enhanced_, keys_.devices);
            core::set_item(devices, actual, get(devices, logical));
        }
        // Each ignored device key is removed from the actual entry, and the result is logged
        // whether or not the key was present.
        for (py::handle key : device_keys_) {
            py::object devices, entry;
            if (try_get(enhanced_, keys_.devices, devices) && try_get(devices, actual, entry) && try_del(entry, key))
                log_.debug("Ignoring key {} in original testbed topology for logical device {}.", key, logical);
            else
                log_.debug("Did not find key {} in original testbed topology for logical device {}.", key, logical);
        }
        py::object devices = get(enhanced_, keys_.devices);
        // An entry left falsy by those removals is dropped from `devices`.
        if (!core::truthy(get(devices, actual))) del(devices, actual);
    }

    void topology_part(const py::object& actual, const py::object& logical, bool renamed) {
        if (!topology_block(actual, logical, renamed))
            log_.debug("Did not find any topology entry for logical device {}.", logical);
    }

    // False when a key is missing on the way.
    bool topology_block(const py::object& actual, const py::object& logical, bool renamed) {
        // The topology entry is re-keyed in these steps: the copy under the actual name loses its
        // logical `interfaces`. Those interfaces come back re-keyed to actual names only if at
        // least one of them transfers, and the logical entry is removed after a rename.
        py::object topology, entry;
        if (!try_get(enhanced_, keys_.topology, topology)) return false;
        if (renamed) {
            py::object logical_entry;
            if (!try_get(topology, logical, logical_entry)) return false;
            core::set_item(topology, actual, copy_entry(logical_entry, keys_));
        }
        if (!try_get(topology, actual, entry)) return false;
        py::object interfaces;
        if (!try_get(entry, keys_.interfaces, interfaces)) return false;
        del(entry, keys_.interfaces);
        py::object actual_topology, actual_entry, testbed_interfaces;
        // The testbed's own interfaces for the actual device are needed to tell which logical
        // interfaces already exist there. Without them, the entry stays without `interfaces`.
        if (!try_get(member(self_, kTestbedConfig), keys_.topology, actual_topology) ||
            !try_get(actual_topology, actual, actual_entry) ||
            !try_get(actual_entry, keys_.interfaces, testbed_interfaces))
            return false;
        // The long message is built only when debug logging is on.
        if (log_.debug_on())
            log_.debug("{}", py::str("Interfaces for ") + py::str(actual) + py::str(" from testbed: ") +
                                 py::str(shown(testbed_interfaces)));
        py::dict actual_interfaces;
        Presence present(testbed_interfaces, keys_);
        py::object present_through_object = direct_presence_ ? none() : member(self_, kInterfaceIsPresent);
        py::object xref = member(self_, kDevIntfXref);
        for_each_item(interfaces, [&](const py::object& name, const py::object& content) {
            if (!interface(logical, name, content, testbed_interfaces, actual_interfaces, present,
                           present_through_object, xref))
                log_.debug("Did not find any actual interface bound to logical device {}, interface {}.", logical,
                           name);
        });
        if (!actual_interfaces.empty()) core::set_item(entry, keys_.interfaces, actual_interfaces);
        // After a rename the logical topology entry is deleted; the block returns false if it is
        // already gone.
        if (renamed && !try_del(topology, logical)) return false;
        py::object remaining;
        if (!try_get(topology, actual, remaining)) return false;
        // An actual entry that ends up empty, having had nothing but interfaces that did not
        // transfer, is removed from `topology`.
        if (!core::truthy(remaining)) try_del(topology, actual);
        return true;
    }

    // False when no actual interface is bound to the logical one.
    bool interface(const py::object& logical, const py::object& name, const py::object& content,
                   const py::object& testbed_interfaces, py::dict& actual_interfaces, Presence& present,
                   const py::object& present_through_object, const py::object& xref) {
        // An interface with truthy content that the actual testbed lacks, by name or by alias, is
        // copied under its logical name. Otherwise, or when its content is empty, it is mapped
        // through `dev_intf_xref[logical][name]`. For example, with the xref {"L1": {"Eth1":
        // "Gi0/1"}}, "Eth1" that is present is copied to `actual_interfaces["Gi0/1"]`.
        if (core::truthy(content)) {
            const bool found = present_through_object.is_none()
                                   ? present(name)
                                   : core::truthy(core::call(present_through_object, name, testbed_interfaces));
            if (!found) {
                log_.debug(
                    "Detected interface {} specified only in logical testbed. Copying it to the actual testbed ...",
                    name);
                core::set_item(actual_interfaces, name, core::deep_copy(content));
                return true;
            }
        }
        py::object bound, actual_name;
        // Without a binding nothing is added, and the caller logs the interface.
        if (!try_get(xref, logical, bound) || !try_get(bound, name, actual_name)) return false;
        py::object copy = core::deep_copy(content);
        core::set_item(actual_interfaces, actual_name, copy);
        // The ignored keys are removed from the copy after it has been stored, which works because
        // the dict holds that same object.
        for (py::handle key : interface_keys_) {
            if (try_del(copy, key))
                log_.debug("Ignoring key {} in original testbed topology for logical device {}.", key, logical);
            else
                log_.debug("Did not find key {} in original testbed topology for logical device {}.", key, logical);
        }
        return true;
    }

    const Scope& g_;
    py::handle self_;
    const Log log_;
    const Keys keys_;
    py::object enhanced_, device_keys_, interface_keys_;
    bool direct_presence_ = true;
};

}  // namespace

// Key membership is tried first. Then each entry's `alias` is compared by equality, and
// comparisons stop at the first match.
bool interface_is_present(py::handle interface_name, py::handle interface_dict, const Keys& keys) {
    if (contains(interface_dict, interface_name)) return true;
    bool found = false;
    // Every entry is looked at, as a walk over all values would.
    for_each_item(interface_dict, [&](const py::object&, const py::object& entry) {
        if (found || !contains(entry, keys.alias)) return;
        if (equal(get(entry, keys.alias), interface_name)) found = true;
    });
    return found;
}

void add_transfer_members(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["_interface_is_present"] =
        core::method({mod, "BringUpWorkerBase._interface_is_present", "self, interface_name, interface_dict",
                      "Whether the name is a key of the interfaces or the alias of one of them."},
                     [](py::handle, py::handle interface_name, py::handle interface_dict) {
                         const Keys keys;
                         // The method ignores `self` and uses the same function that `Presence`
                         // falls back to.
                         return py::object(py::bool_(interface_is_present(interface_name, interface_dict, keys)));
                     });
    ns["_populate_enhanced_logical_testbed_config"] =
        core::method({mod, "BringUpWorkerBase._populate_enhanced_logical_testbed_config", "self",
                      "Carries the user's logical device and interface content over to the actual names."},
                     [g](py::handle self) { Transfer(g, self).run(); });
}

}  // namespace tidyrig::bases::testbed

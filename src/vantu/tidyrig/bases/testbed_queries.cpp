// Questions about the user's logical testbed: which devices are logical,
// virtual or physical, and which actual device a logical one became.
#include "testbed.hpp"

namespace tidyrig::bases::testbed {
namespace {

// The allowed types are looked up in the module scope on each call, so a change made at run time
// is seen.
const core::Name kAllowedVirtualDeviceTypes{"allowed_virtual_device_types"};

// logical_testbed_config["devices"][name]; false when a key is missing or a
// level cannot be indexed.
bool device_entry(py::handle self, py::handle name, const Keys& keys, py::object& entry) {
    // A missing key gives false through `try_get`. A TypeError from a level that cannot be indexed
    // also gives false, and any other error propagates.
    try {
        py::object devices;
        return try_get(member(self, kLogicalTestbedConfig), keys.devices, devices) && try_get(devices, name, entry);
    } catch (py::error_already_set& e) {
        if (!is(e, PyExc_TypeError)) throw;
        return false;
    }
}

// The names under `devices` that pass `keep`, sorted.
template <typename Keep>
py::list logical_list(py::handle self, const Keys& keys, Keep&& keep) {
    // The list is empty when the logical testbed is falsy or has no `devices` key. The names are
    // sorted with Python's list sort, so names that cannot be compared with each other raise
    // TypeError there.
    py::list result;
    py::object config = member(self, kLogicalTestbedConfig);
    if (core::truthy(config) && contains(config, keys.devices)) {
        for_each_key(get(config, keys.devices), [&](const py::object& name) {
            if (keep(name)) result.append(name);
        });
    }
    if (PyList_Sort(result.ptr()) < 0) throw py::error_already_set();
    return result;
}

// The call goes through `self`, so a plug-in's override of `_is_logical_device` decides membership
// in every list below.
bool is_logical(py::handle self, py::handle name) {
    return core::truthy(core::call_method(self, kIsLogicalDevice, name));
}

}  // namespace

void add_query_members(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["_is_logical_device"] =
        core::method({mod, "BringUpWorkerBase._is_logical_device", "self, device_name",
                      "The device's `logical` value in the logical testbed (false when it has none)."},
                     [g](py::handle self, py::handle name) {
                         const Keys keys;
                         py::object entry;
                         // The stored `logical` value is returned as it is, not converted to bool.
                         // For example, an entry {"logical": "yes"} returns "yes", and an entry
                         // with no `logical` key returns False without a warning.
                         bool found = device_entry(self, name, keys, entry);
                         py::object result = py::bool_(false);
                         if (found) {
                             try {
                                 if (contains(entry, keys.logical)) result = get(entry, keys.logical);
                             } catch (py::error_already_set& e) {
                                 // An entry that cannot be searched, because it is not a
                                 // container, is treated like a missing device: a warning is
                                 // logged and False is returned.
                                 if (!is(e, PyExc_TypeError) && !is(e, PyExc_KeyError)) throw;
                                 found = false;
                             }
                         }
                         if (!found) {
                             Log(g).warning("Did not find device {} in the testbed configuration.", name);
                             return py::object(py::bool_(false));
                         }
                         return result;
                     });
    ns["_is_virtual_device"] =
        core::method({mod, "BringUpWorkerBase._is_virtual_device", "self, device_name",
                      "Whether the logical device's type is an allowed virtual device type."},
                     [g](py::handle self, py::handle name) {
                         const Keys keys;
                         py::object entry, type;
                         bool found = device_entry(self, name, keys, entry);
                         try {
                             // The device counts as virtual only when its entry has a `type` and
                             // that type is in the allowed virtual types. A missing device, a
                             // missing type, or a TypeError on the way each fall through to the
                             // debug message and False.
                             found = found && try_get(entry, keys.type, type);
                             if (found) return py::object(py::bool_(contains(g(kAllowedVirtualDeviceTypes), type)));
                         } catch (py::error_already_set& e) {
                             if (!is(e, PyExc_TypeError)) throw;
                         }
                         Log(g).debug("Did not find a devices or device type key in the testbed configuration.");
                         return py::object(py::bool_(false));
                     });
    ns["_is_physical_device"] =
        core::method({mod, "BringUpWorkerBase._is_physical_device", "self, device_name",
                      "Whether the logical device's type is not an allowed virtual device type."},
                     [](py::handle self, py::handle name) {
                         // The method is the negation of `_is_virtual_device` called through
                         // `self`. With the base version, a device missing from the logical
                         // testbed therefore counts as physical.
                         return py::object(py::bool_(!core::truthy(core::call_method(self, kIsVirtualDevice, name))));
                     });
    ns["_get_logical_virtual_devices"] = core::method(
        {mod, "BringUpWorkerBase._get_logical_virtual_devices", "self", "Sorted names of the logical virtual devices."},
        [](py::handle self) {
            // A name is kept only when `_is_logical_device` is truthy; the virtual check runs only
            // for those names, because `and` short-circuits.
            return py::object(logical_list(self, Keys(), [&](py::handle name) {
                return is_logical(self, name) && core::truthy(core::call_method(self, kIsVirtualDevice, name));
            }));
        });
    ns["_get_logical_physical_devices"] = core::method(
        {mod, "BringUpWorkerBase._get_logical_physical_devices", "self",
         "Sorted names of the logical physical devices."},
        [](py::handle self) {
            return py::object(logical_list(self, Keys(), [&](py::handle name) {
                return is_logical(self, name) && core::truthy(core::call_method(self, kIsPhysicalDevice, name));
            }));
        });
    ns["_get_logical_devices"] = core::method(
        {mod, "BringUpWorkerBase._get_logical_devices", "self", "Sorted names of the logical devices."},
        [](py::handle self) {
            return py::object(logical_list(self, Keys(), [&](py::handle name) { return is_logical(self, name); }));
        });
    ns["_get_actual_device_name"] = core::method(
        {mod, "BringUpWorkerBase._get_actual_device_name", "self, logical_device_name",
         "The first actual device name that `dev_name_xref` maps to the logical name, or None."},
        [](py::handle self, py::handle wanted) {
            // The whole of `dev_name_xref` is walked and the first match in the mapping's
            // iteration order is returned. For example, {"r1": "L1", "r2": "L1"} with the wanted
            // name "L1" gives "r1".
            py::list found;
            for_each_item(member(self, kDevNameXref), [&](const py::object& actual, const py::object& logical) {
                if (equal(logical, wanted)) found.append(actual);
            });
            return found.empty() ? none() : py::object(found[0]);
        });
}

}  // namespace tidyrig::bases::testbed

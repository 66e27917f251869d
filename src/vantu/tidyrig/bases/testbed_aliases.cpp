// Alias binding: actual devices get their logical device names as aliases,
// and actual interfaces that match a free logical interface (equal type and
// link) get that interface's name, the logical interface being marked bound.
#include "testbed.hpp"

namespace tidyrig::bases::testbed {
namespace {

// Copies each actual device's logical name from the name cross-reference into that device's alias
// key, so later steps can see both names on one entry.
void add_device_aliases(const Scope& g, py::handle self) {
    const Keys keys;
    const Log log(g);
    log.debug("Starting logical to physical device name mapping...");
    py::object config = member(self, kTestbedConfig);
    py::object xref = member(self, kDevNameXref);
    // Without a devices section or with an empty cross-reference there is nothing to map, so no
    // device gets an alias.
    if (!contains(config, keys.devices) || !core::truthy(xref)) return;
    py::object devices = get(config, keys.devices);
    for_each_item(devices, [&](const py::object& name, const py::object& device) {
        py::object logical = get(xref, name);
        core::set_item(device, keys.alias, logical);
    });
}

void add_interface_aliases(const Scope& g, py::handle self) {
    const Keys keys;
    const Log log(g);
    log.debug("Starting logical to physical interface name mapping...");
    py::object xref = member(self, kDevNameXref);
    py::object config = member(self, kTestbedConfig);
    // Binding needs a topology on both sides: the actual one to walk and the logical one to match
    // against.
    if (!contains(config, keys.topology) || !contains(member(self, kLogicalTestbedConfig), keys.topology)) return;
    // True only when the bound method's self is this object and its function is the base class's
    // own, so a subclass override is still called through Python below.
    const bool direct = uses_base_method(g, self, kLogicalItfNameAssignSucceeded);
    py::object assign = direct ? none() : member(self, kLogicalItfNameAssignSucceeded);
    // Shared by every call in this pass, so each logical device's interfaces are looked up once
    // and leading bound ones are skipped.
    BoundCursors cursors;
    for_each_item(get(config, keys.topology), [&](const py::object& device_name, const py::object& device) {
        if (!contains(device, keys.interfaces)) return;
        for_each_item(get(device, keys.interfaces), [&](const py::object& intf_name, const py::object& intf) {
            if (!contains(intf, keys.link)) return;
            py::object logical;
            // Actual devices with no logical counterpart in the cross-reference are passed over.
            if (!try_get(xref, device_name, logical)) return;
            const bool bound = direct ? assign_logical_interface(g, self, logical, intf, keys, log, &cursors)
                                      : core::truthy(core::call(assign, logical, intf));
            if (bound)
                log.debug("Bound logical (device {}, interface {}) to actual (device {}, interface {}).",
                          get(xref, device_name), get(intf, keys.alias), device_name, intf_name);
        });
    });
}

}  // namespace

// Finds the first logical interface of the given logical device that is not yet bound and has the
// same type and link as the actual interface. On a match it copies that logical name into the
// actual interface's alias and marks the logical one bound, so a later actual interface cannot
// take it.
bool assign_logical_interface(const Scope&, py::handle self, py::handle log_dev_name, py::handle interface,
                              const Keys& keys, const Log& log, BoundCursors* cursors) {
    enum class Found { Interfaces, NoTopology, NoDevice, NoInterfaces };
    // The logical device's interfaces, read through the logical testbed; within
    // one binding pass read once per logical device (nothing changes them but
    // the marks).
    auto lookup = [&](py::object& interfaces) {
        py::object topology, device;
        if (!try_get(member(self, kLogicalTestbedConfig), keys.topology, topology)) return Found::NoTopology;
        if (!try_get(topology, log_dev_name, device)) return Found::NoDevice;
        if (!try_get(device, keys.interfaces, interfaces)) return Found::NoInterfaces;
        return Found::Interfaces;
    };
    py::object link, interfaces;
    Found found = Found::Interfaces;
    // The lookup result, including a failure kind, is cached by the address of the logical device
    // name; the entry holds a reference to that name, so the address stays valid for the whole
    // pass.
    if (cursors) {
        auto cached = cursors->logical.find(log_dev_name.ptr());
        if (cached == cursors->logical.end()) {
            BoundCursors::Logical entry{py::reinterpret_borrow<py::object>(log_dev_name), 0, py::object()};
            entry.found = static_cast<int>(lookup(entry.interfaces));
            cached = cursors->logical.emplace(log_dev_name.ptr(), std::move(entry)).first;
        }
        found = static_cast<Found>(cached->second.found);
        interfaces = cached->second.interfaces;
    } else {
        found = lookup(interfaces);
    }
    // An actual interface without a link ends here with the same result and message as a missing
    // logical topology.
    const bool has_link = found != Found::NoTopology && try_get(interface, keys.link, link);
    if (!has_link) {
        log.debug("No topology found in original testbed config.");
        return false;
    }
    if (found == Found::NoDevice) {
        log.debug("Logical device {} not found in original testbed config topology.", log_dev_name);
        return false;
    }
    if (found == Found::NoInterfaces) {
        log.debug("No interfaces found for logical device {}.", log_dev_name);
        return false;
    }
    py::object match, matched;
    enum class Seen { Bound, Other, Match };
    // Classifies one logical candidate. A bound one is skipped, and a missing type on either side
    // is logged as an error. Otherwise the candidate matches only when both its type and its link
    // equal the actual interface's.
    auto consider = [&](const py::object& name, const py::object& candidate) {
        if (contains(candidate, keys.bound)) return Seen::Bound;
        py::object own_type, given_type, own_link;
        if (!try_get(candidate, keys.type, own_type) || !try_get(interface, keys.type, given_type)) {
            log.error("No type found for logical device {} interface {}.", log_dev_name, name);
            return Seen::Other;
        }
        if (differ(own_type, given_type)) return Seen::Other;
        if (!try_get(candidate, keys.link, own_link)) {
            log.debug("No link found for interface {} in device {} topology.", name, log_dev_name);
            return Seen::Other;
        }
        if (differ(own_link, link)) return Seen::Other;
        match = name;
        matched = candidate;
        return Seen::Match;
    };
    // The cursor path snapshots the dict's items and rebuilds the snapshot when the dict's size
    // changes. Example: with items [a bound, b bound, c free], start moves to 2. Once c is bound,
    // the next call moves it to 3.
    if (cursors && plain_dict(interfaces.ptr())) {
        // Logical interfaces only gain marks during one binding pass, so a
        // leading run of bound ones is passed over for good.
        BoundCursors::Entry& at = cursors->entries[interfaces.ptr()];
        const Py_ssize_t size = PyDict_Size(interfaces.ptr());
        if (!at.interfaces || at.size != size) {
            at = BoundCursors::Entry{interfaces, size, {}, 0};
            for_each_item(interfaces, [&](const py::object& name, const py::object& candidate) {
                at.items.emplace_back(name, candidate);
            });
        }
        bool leading = true;
        for (std::size_t i = at.start; i < at.items.size(); ++i) {
            const Seen seen = consider(at.items[i].first, at.items[i].second);
            // A match stops the scan before start moves, so the matched item is skipped only from
            // the next call on, once it carries its bound mark.
            if (seen == Seen::Match) break;
            if (leading && seen == Seen::Bound)
                at.start = i + 1;
            else
                leading = false;
        }
    } else if (plain_dict(interfaces.ptr())) {
        const Py_ssize_t size = PyDict_Size(interfaces.ptr());
        Py_ssize_t pos = 0;
        PyObject *k = nullptr, *v = nullptr;
        while (PyDict_Next(interfaces.ptr(), &pos, &k, &v)) {
            if (consider(py::reinterpret_borrow<py::object>(k), py::reinterpret_borrow<py::object>(v)) == Seen::Match)
                break;
            // Mirrors Python's rule that a dict must not change size while it is being iterated;
            // consider can run arbitrary code through type and link comparisons.
            if (PyDict_Size(interfaces.ptr()) != size) changed_during_iteration();
        }
    } else {
        // Mappings other than plain dicts are walked through their own items().
        for (py::handle item : core::call_method(interfaces, kItems)) {
            auto [key, value] = core::unpack<2>(item);
            if (consider(key, value) == Seen::Match) break;
        }
    }
    // No free logical interface had the same type and link, so the actual interface keeps whatever
    // alias it had.
    if (!match) return false;
    core::set_item(interface, keys.alias, match);
    core::set_item(matched, keys.bound, py::bool_(true));
    return true;
}

// Registers the three alias methods on the worker class namespace; each closure keeps its own copy
// of the scope.
void add_alias_members(const Scope& g, py::dict& ns) {
    const std::string mod = g.name();
    ns["_add_device_aliases"] = core::method(
        {mod, "BringUpWorkerBase._add_device_aliases", "self", "Sets each actual device's alias to its logical name."},
        [g](py::handle self) { add_device_aliases(g, self); });
    ns["_add_interface_aliases"] =
        core::method({mod, "BringUpWorkerBase._add_interface_aliases", "self",
                      "Binds actual interfaces to logical interfaces and sets their aliases."},
                     [g](py::handle self) { add_interface_aliases(g, self); });
    ns["_logical_itf_name_assign_succeeded"] = core::method(
        {mod, "BringUpWorkerBase._logical_itf_name_assign_succeeded", "self, log_dev_name, interfaceDict",
         "Binds one actual interface to the first free logical interface with equal type and link."},
        [g](py::handle self, py::handle log_dev_name, py::handle interface) {
            const Keys keys;
            // Called from Python without cursors, so each call reads the logical interfaces afresh
            // and scans every candidate from the start.
            return py::object(py::bool_(assign_logical_interface(g, self, log_dev_name, interface, keys, Log(g))));
        });
}

}  // namespace tidyrig::bases::testbed

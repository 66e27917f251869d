// The interface cross-reference: for each logical device, which actual
// interface stands for each of its logical interfaces (same link, and the
// actual interface carries the logical name as its alias or, without an
// alias, as its own name).
#include <unordered_map>
#include <vector>

#include "testbed.hpp"

namespace tidyrig::bases::testbed {
namespace {

// One logical interface as the walk sees it; its link is read once per
// device instead of once per actual interface (nothing changes it meanwhile).
struct LogicalInterface {
    py::object name;
    py::object entry;
    py::object link;      // null when the interface has none
    bool broken = false;  // its link cannot be read: the walk meets that error where it reaches it
};

// The logical interfaces of one logical device, or why they cannot be read.
struct LogicalDevice {
    bool read = false;
    bool missing = false;  // a missing key on the way: no topology, device or interfaces
    std::vector<LogicalInterface> interfaces;
    // When every link there is a text: the interfaces by link, in order,
    // and those without a link. Only equal links can bind, so the walk looks
    // at those alone.
    // `first_by_link` maps a link to the first interface on it, `next` each
    // interface to the next one on the same link (kNone at the end).
    bool indexed = false;
    py::dict first_by_link;
    std::vector<std::size_t> next;
    std::vector<std::size_t> without_link;
};

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

class XrefBuilder {
public:
    XrefBuilder(const Scope& g, py::handle self) : self_(self), log_(g) {}

    void run() {
        xref_ = py::dict();
        core::setattr(self_, kDevIntfXref, xref_);
        config_ = member(self_, kTestbedConfig);
        logical_config_ = member(self_, kLogicalTestbedConfig);
        for_each_item(member(self_, kDevNameXref), [&](const py::object& actual, const py::object& logical) {
            try {
                if (!device(actual, logical))
                    log_.debug("Found no interfaces for actual device {} in testbed configuration", actual);
            } catch (py::error_already_set& e) {
                if (!is(e, PyExc_TypeError)) throw;
                log_.debug("No testbed configuration found.");
            }
        });
    }

private:
    // False when a key on the way to the actual interfaces is missing.
    bool device(const py::object& actual, const py::object& logical) {
        py::object topology, entry, interfaces;
        if (!try_get(config_, keys_.topology, topology) || !try_get(topology, actual, entry) ||
            !try_get(entry, keys_.interfaces, interfaces))
            return false;
        for_each_item(interfaces, [&](const py::object& name, const py::object& intf) {
            py::object link;
            if (!try_get(intf, keys_.link, link)) {
                log_.debug("Found no link for actual device {} interface {}.", actual, name);
                return;
            }
            const LogicalDevice& logical_device = logical_interfaces(logical);
            if (logical_device.missing) {
                log_.debug("Found no link for actual device {} interface {}.", actual, name);
                return;
            }
            bind(logical, logical_device, name, intf, link);
        });
        return true;
    }

    const LogicalDevice& logical_interfaces(const py::object& logical) {
        LogicalDevice& found = logical_devices_[logical.ptr()];
        if (found.read) return found;
        kept_.push_back(logical);
        py::object topology, entry, interfaces;
        if (!try_get(logical_config_, keys_.topology, topology) || !try_get(topology, logical, entry) ||
            !try_get(entry, keys_.interfaces, interfaces)) {
            found.missing = true;
            found.read = true;
            return found;
        }
        for_each_item(interfaces, [&](const py::object& name, const py::object& intf) {
            LogicalInterface li{name, intf, py::object()};
            try {
                if (!try_get(intf, keys_.link, li.link)) li.link = py::object();
            } catch (py::error_already_set& e) {
                if (!core::is_ordinary(e)) throw;
                li.broken = true;
            }
            found.interfaces.push_back(std::move(li));
        });
        found.indexed = true;
        for (const LogicalInterface& li : found.interfaces)
            if (li.broken || (li.link && !PyUnicode_CheckExact(li.link.ptr()))) found.indexed = false;
        if (found.indexed) {
            found.next.assign(found.interfaces.size(), kNone);
            // Walked from the end, so that each link's chain runs in order.
            for (std::size_t i = found.interfaces.size(); i-- > 0;) {
                const LogicalInterface& li = found.interfaces[i];
                if (!li.link) continue;
                py::object later;
                if (try_get(found.first_by_link, li.link, later)) found.next[i] = later.cast<std::size_t>();
                core::set_item(found.first_by_link, li.link, py::int_(i));
            }
            for (std::size_t i = 0; i < found.interfaces.size(); ++i)
                if (!found.interfaces[i].link) found.without_link.push_back(i);
        }
        found.read = true;
        return found;
    }

    // Tries to bind the actual interface to one logical interface; false when
    // the conditions fail for this one.
    bool try_bind(const py::object& logical, const LogicalInterface& li, const py::object& name,
                  const py::object& alias, bool has_alias) {
        py::object entry, bound;
        const bool has_entry = try_get(xref_, logical, entry);
        if (has_entry && try_get(entry, li.name, bound) && core::truthy(bound)) return false;
        if (has_entry && taken(entry, name)) return false;
        if (!(equal(alias, li.name) || (!has_alias && equal(name, li.name)))) return false;
        if (!has_entry) {
            entry = py::dict();
            core::set_item(xref_, logical, entry);
        }
        if (!contains(entry, li.name)) {
            core::set_item(entry, li.name, name);
            core::check(PySet_Add(taken_[entry.ptr()].ptr(), name.ptr()));
        }
        return true;
    }

    void bind(const py::object& logical, const LogicalDevice& device, const py::object& name, const py::object& intf,
              const py::object& link) {
        py::object alias = get_or_none(intf, keys_.alias);
        const bool has_alias = core::truthy(alias);
        if (device.indexed && PyUnicode_CheckExact(link.ptr())) {
            if (log_.debug_on())
                for (std::size_t i : device.without_link)
                    log_.debug("Found no link for logical device {} interface {}.", logical, device.interfaces[i].name);
            py::object first;
            if (!try_get(device.first_by_link, link, first)) return;
            // After one binding the actual interface is taken for all later ones.
            for (std::size_t i = first.cast<std::size_t>(); i != kNone; i = device.next[i])
                if (try_bind(logical, device.interfaces[i], name, alias, has_alias)) return;
            return;
        }
        for (const LogicalInterface& li : device.interfaces) {
            if (li.broken) get(li.entry, keys_.link);  // raises its error again
            if (!li.link) {
                log_.debug("Found no link for logical device {} interface {}.", logical, li.name);
                continue;
            }
            if (!equal(link, li.link)) continue;
            try_bind(logical, li, name, alias, has_alias);
        }
    }

    // `name in entry.values()`; the values are actual interface names (keys
    // of a mapping), so a set of them answers the same.
    bool taken(const py::object& entry, const py::object& name) {
        auto found = taken_.find(entry.ptr());
        return found != taken_.end() && found->second.contains(name);
    }

    py::handle self_;
    const Log log_;
    const Keys keys_;
    py::dict xref_;
    py::object config_, logical_config_;
    std::unordered_map<PyObject*, LogicalDevice> logical_devices_;
    std::vector<py::object> kept_;  // the logical device names keyed by address above
    std::unordered_map<PyObject*, py::set> taken_;
};

}  // namespace

void add_intf_xref_members(const Scope& g, py::dict& ns) {
    ns["_populate_intf_name_xref"] =
        core::method({g.name(), "BringUpWorkerBase._populate_intf_name_xref", "self", "Rebuilds `dev_intf_xref`."},
                     [g](py::handle self) { XrefBuilder(g, self).run(); });
}

}  // namespace tidyrig::bases::testbed

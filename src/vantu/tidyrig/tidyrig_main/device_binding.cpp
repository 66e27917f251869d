// Device names in a bring-up run. The user writes logical names (actual ones
// are made at launch), so the clean file's `devices` section, the
// `-clean_devices` selection and the `-clean_device_image` names are bound to
// the actual devices as the cleaners' lists are: a testbed name stays, a
// logical name becomes the first device whose alias it is. A name that binds
// to nothing would leave a device without its settings or uncleaned, the run
// passing: it fails the run, in one line.
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const char* const kErrorDoc =
    "Names of a bring-up run's clean that bind to no device of the actual testbed;\n"
    "its text names each and where it was written.\n";
const char* const kOneLineDoc = "The line the run's failure report shows for this error: its text.";

const core::Name kAlias{"alias"};
const core::Name kDevice{"device"};
const core::Name kDeviceNameError{"DeviceNameError"};

class Binder {
public:
    explicit Binder(py::handle testbed) : devices_(core::getattr_or(testbed, kDevices, py::none())) {
        if (devices_.is_none()) return;
        for (auto item : core::call_method(devices_, kItems)) {
            auto [name, device] = core::unpack<2>(item);
            py::object alias = PyDict_Check(device.ptr()) ? core::call_method(device, kGet, kAlias)
                                                          : core::getattr_or(device, kAlias, py::none());
            if (alias.is_none()) continue;
            py::str key(alias);
            if (!by_alias_.contains(key)) by_alias_[key] = name;
        }
    }

    bool actual(py::handle name) const {
        return !devices_.is_none() && core::truthy(core::call_method(devices_, kContains, name));
    }

    // The actual name `name` stands for, or a null object.
    py::object bind(py::handle name) const {
        if (actual(name)) return py::reinterpret_borrow<py::object>(name);
        py::str key(name);
        if (by_alias_.contains(key)) return by_alias_[key];
        return py::object();
    }

    // Notes a name that binds to nothing, and where it was written.
    void unbound(py::handle name, const char* where) {
        unbound_.append(core::format("%S (%s)", py::str(name).ptr(), where));
    }

    void fail_if_unbound(const Scope& g) const {
        if (!core::truthy(unbound_)) return;
        core::raise(
            core::call(g(kDeviceNameError),
                       core::format("Names that bind to no device of the actual testbed: %S; nothing is cleaned",
                                    core::join(py::str(", "), unbound_).ptr())));
    }

private:
    py::object devices_;
    py::dict by_alias_;
    py::list unbound_;
};

// The `-clean_devices` groups, each name bound.
void bind_selection(py::handle self, Binder& binder) {
    py::object selection = core::getattr(self, kCleanDevices);
    if (selection.is_none()) return;
    py::list groups;
    for (py::handle group : selection) {
        py::list names;
        for (py::handle name : group) {
            py::object bound = binder.bind(name);
            if (!bound) {
                binder.unbound(name, "-clean_devices");
                continue;
            }
            names.append(bound);
        }
        groups.append(names);
    }
    core::setattr(self, kCleanDevices, groups);
}

// Whether `name` came from -clean_device_image (the loader made its section).
bool from_image_option(py::handle self, py::handle name) {
    py::object sets = core::getattr_or(self, kImageSets, py::none());
    if (!PyDict_Check(sets.ptr())) return false;
    py::object device_images = core::call_method(sets, kGet, kDevice);
    return PyDict_Check(device_images.ptr()) && py::reinterpret_borrow<py::dict>(device_images).contains(name);
}

// The `devices` section keyed by actual names. Settings written under a
// logical name and under the actual one are merged, the actual one's last.
void bind_devices_section(const Scope& g, py::handle self, Binder& binder) {
    py::object cleaninfo = core::getattr(self, kCleaninfo);
    py::object section = core::call_method(cleaninfo, kGet, kDevices);
    if (!PyDict_Check(section.ptr())) return;
    std::vector<std::pair<py::object, py::object>> logical, actual;
    for (auto [name, settings] : py::reinterpret_borrow<py::dict>(section)) {
        py::object bound = binder.bind(name);
        if (!bound) {
            binder.unbound(name,
                           from_image_option(self, name) ? "-clean_device_image" : "the clean file's devices section");
            continue;
        }
        auto& side = binder.actual(name) ? actual : logical;
        side.emplace_back(bound, py::reinterpret_borrow<py::object>(settings));
    }
    py::dict bound_section;
    for (const auto* side : {&logical, &actual}) {
        for (const auto& [name, settings] : *side) {
            if (bound_section.contains(name) && PyDict_Check(settings.ptr()) &&
                PyDict_Check(py::object(bound_section[name]).ptr()))
                core::call(g(kRecursiveUpdate), bound_section[name], settings);
            else
                bound_section[name] = settings;
        }
    }
    core::set_item(cleaninfo, py::handle(kDevices), bound_section);
}

}  // namespace

void bind_logical_device_names(const Scope& g, py::handle self) {
    Binder binder(core::getattr(self, kTestbed));
    bind_selection(self, binder);
    bind_devices_section(g, self, binder);
    binder.fail_if_unbound(g);
}

py::object make_device_name_error(const Scope& g) {
    py::dict ns;
    ns["__doc__"] = py::str(kErrorDoc);
    ns["__tidyrig_one_line__"] = core::method({g.name(), "DeviceNameError.__tidyrig_one_line__", "self", kOneLineDoc},
                                              [](py::handle self) -> py::object { return py::str(self); });
    return core::make_class(g.name(), "DeviceNameError", py::make_tuple(py::handle(PyExc_ValueError)), ns);
}

}  // namespace tidyrig::tidyrig_main

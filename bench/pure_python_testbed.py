"""A straightforward pure-Python version of the post-launch testbed
processing (alias binding, interface cross-reference, content transfer,
testbed name step, merge and static overlay), with the same rules as the
orchestrator base, for the benchmark's reference figure and result check.

`PurePythonTestbed` carries the members the processing reads; it is filled
the way an orchestrator is before its launch calls `_process_tb_config`.
"""

import copy
import logging
from collections.abc import MutableMapping
from pprint import pformat

from vantu.utils.dicts import recursive_update

logger = logging.getLogger("bench.pure_python_testbed")

IGNORING = "Ignoring key {} in original testbed topology for logical device {}."
NOT_FOUND = "Did not find key {} in original testbed topology for logical device {}."


class PurePythonTestbed(object):
    def __init__(self, testbed_config, logical_testbed_config, static_testbed_config, dev_name_xref, logical_devices):
        self.testbed_config = testbed_config
        self.logical_testbed_config = logical_testbed_config
        self.static_testbed_config = static_testbed_config
        self.dev_name_xref = dev_name_xref
        self.logical_devices = logical_devices
        self.dev_intf_xref = {}
        self.enhanced_logical_testbed_config = {}
        self.actual_devices = []
        self._logical_device_keys_to_ignore = ["logical"]
        self._logical_interface_keys_to_ignore = ["type", "alias", "boundToInterface"]

    def _process_tb_config(self, add_aliases=True, allow_log_act_content_transfer=True):
        assert self.dev_name_xref is not None, "The physical-to-logical device name xref is not populated."
        if add_aliases:
            self._add_device_aliases()
            if self.dev_name_xref:
                self._add_interface_aliases()
        try:
            self.actual_devices = list(self.testbed_config["devices"])
        except (KeyError, TypeError):
            logger.debug("No actual devices have come back from the orchestrator.")
        if self.logical_testbed_config:
            if allow_log_act_content_transfer:
                self._populate_intf_name_xref()
                self._populate_enhanced_logical_testbed_config()
                self._testbed_name_alias_processing(self.enhanced_logical_testbed_config)
                self._merge_testbed_configs(
                    from_items=self.enhanced_logical_testbed_config, to_items=self.testbed_config
                )
            else:
                self._testbed_name_alias_processing(self.logical_testbed_config)
                self._merge_testbed_configs(from_items=self.logical_testbed_config, to_items=self.testbed_config)
        recursive_update(self.testbed_config, self.static_testbed_config)

    def _add_device_aliases(self):
        logger.debug("Starting logical to physical device name mapping...")
        if "devices" not in self.testbed_config or not self.dev_name_xref:
            return
        for name in self.testbed_config["devices"]:
            logical = self.dev_name_xref[name]
            self.testbed_config["devices"][name]["alias"] = logical

    def _add_interface_aliases(self):
        logger.debug("Starting logical to physical interface name mapping...")
        xref = self.dev_name_xref
        if "topology" not in self.testbed_config or "topology" not in self.logical_testbed_config:
            return
        for device_name, device in self.testbed_config["topology"].items():
            if "interfaces" not in device:
                continue
            for intf_name, intf in device["interfaces"].items():
                if "link" not in intf or device_name not in xref:
                    continue
                if self._logical_itf_name_assign_succeeded(xref[device_name], intf):
                    logger.debug(
                        "Bound logical (device {}, interface {}) to actual (device {}, interface {}).".format(
                            xref[device_name], intf["alias"], device_name, intf_name
                        )
                    )

    def _logical_itf_name_assign_succeeded(self, log_dev_name, interfaceDict):
        match = None
        try:
            topology = self.logical_testbed_config["topology"]
            link = interfaceDict["link"]
        except KeyError:
            logger.debug("No topology found in original testbed config.")
            return False
        try:
            device = topology[log_dev_name]
        except KeyError:
            logger.debug("Logical device {} not found in original testbed config topology.".format(log_dev_name))
            return False
        try:
            interfaces = device["interfaces"]
        except KeyError:
            logger.debug("No interfaces found for logical device {}.".format(log_dev_name))
            return False
        for name, candidate in interfaces.items():
            if "boundToInterface" in candidate:
                continue
            try:
                if candidate["type"] != interfaceDict["type"]:
                    continue
            except KeyError:
                logger.error("No type found for logical device {} interface {}.".format(log_dev_name, name))
                continue
            try:
                if candidate["link"] != link:
                    continue
            except KeyError:
                logger.debug("No link found for interface {} in device {} topology.".format(name, log_dev_name))
                continue
            match = name
            break
        if match is None:
            return False
        interfaceDict["alias"] = match
        interfaces[match]["boundToInterface"] = True
        return True

    def _populate_intf_name_xref(self):
        self.dev_intf_xref = {}
        for actual, logical in self.dev_name_xref.items():
            try:
                for name, intf in self.testbed_config["topology"][actual]["interfaces"].items():
                    try:
                        link = intf["link"]
                        for log_name, log_intf in self.logical_testbed_config["topology"][logical][
                            "interfaces"
                        ].items():
                            try:
                                log_link = log_intf["link"]
                                entry = self.dev_intf_xref.get(logical, {})
                                if (
                                    link == log_link
                                    and not entry.get(log_name)
                                    and name not in entry.values()
                                    and (intf.get("alias") == log_name or (not intf.get("alias") and name == log_name))
                                ):
                                    entry = self.dev_intf_xref.setdefault(logical, {})
                                    if log_name not in entry:
                                        entry[log_name] = name
                            except KeyError:
                                logger.debug(
                                    "Found no link for logical device {} interface {}.".format(logical, log_name)
                                )
                    except KeyError:
                        logger.debug("Found no link for actual device {} interface {}.".format(actual, name))
            except KeyError:
                logger.debug("Found no interfaces for actual device {} in testbed configuration".format(actual))
            except TypeError:
                logger.debug("No testbed configuration found.")

    def _interface_is_present(self, interface_name, interface_dict):
        if interface_name in interface_dict:
            return True
        for entry in interface_dict.values():
            if "alias" in entry and entry["alias"] == interface_name:
                return True
        return False

    def _populate_enhanced_logical_testbed_config(self):
        logger.debug("Transferring content from logical testbed file to testbed topology...")
        enhanced = self.enhanced_logical_testbed_config = self.logical_testbed_config.copy()
        for actual, logical in self.dev_name_xref.items():
            if actual != logical:
                enhanced["devices"][actual] = enhanced["devices"][logical]
            for key in self._logical_device_keys_to_ignore:
                try:
                    del enhanced["devices"][actual][key]
                    logger.debug(
                        "Ignoring key {} in original testbed topology for logical device {}.".format(key, logical)
                    )
                except KeyError:
                    logger.debug(
                        "Did not find key {} in original testbed topology for logical device {}.".format(key, logical)
                    )
            if not enhanced["devices"][actual]:
                del enhanced["devices"][actual]
            try:
                topology = enhanced["topology"]
                if actual != logical:
                    topology[actual] = copy.deepcopy(topology[logical])
                interfaces = topology[actual].pop("interfaces")
                testbed_interfaces = self.testbed_config["topology"][actual]["interfaces"]
                logger.debug("Interfaces for " + str(actual) + " from testbed: " + str(testbed_interfaces))
                actual_interfaces = {}
                for name in interfaces:
                    try:
                        content = interfaces[name]
                        if content and not self._interface_is_present(name, testbed_interfaces):
                            logger.debug(
                                "Detected interface {} specified only in logical testbed. "
                                "Copying it to the actual testbed ...".format(name)
                            )
                            actual_interfaces[name] = copy.deepcopy(content)
                        else:
                            actual_name = self.dev_intf_xref[logical][name]
                            actual_interfaces[actual_name] = copy.deepcopy(content)
                            for key in self._logical_interface_keys_to_ignore:
                                try:
                                    del actual_interfaces[actual_name][key]
                                    logger.debug(IGNORING.format(key, logical))
                                except KeyError:
                                    logger.debug(NOT_FOUND.format(key, logical))
                    except KeyError:
                        logger.debug(
                            "Did not find any actual interface bound to logical device {}, interface {}.".format(
                                logical, name
                            )
                        )
                if actual_interfaces:
                    topology[actual]["interfaces"] = actual_interfaces
                if actual != logical:
                    del topology[logical]
                if not topology[actual]:
                    del topology[actual]
            except KeyError:
                logger.debug("Did not find any topology entry for logical device {}.".format(logical))

    def _testbed_name_alias_processing(self, logical_testbed_config):
        logger.debug("Doing testbed name/alias processing ...")
        try:
            name = logical_testbed_config["testbed"]["name"]
        except KeyError:
            logger.debug("No testbed name found in logical config.")
            return
        section = logical_testbed_config["testbed"]
        alias = section.get("alias")
        if alias:
            if alias != name:
                logger.warning("Removing name {} from testbed config.".format(name))
        else:
            section["alias"] = name
        del section["name"]

    def _merge_testbed_configs(
        self, *, from_items_parent=None, from_items, to_items_parent=None, to_items, path="", key=None
    ):
        if not path:
            logger.debug("Merging orchestrator-generated content into testbed topology ...")
        from_map = isinstance(from_items, MutableMapping)
        to_map = isinstance(to_items, MutableMapping)
        if not from_map and not to_map:
            if to_items and to_items != from_items:
                logger.warning(
                    "Testbed configuration merge conflict resolved.\n"
                    "Replacing path={} : old value={}, new value={}.".format(path, to_items, from_items)
                )
            to_items_parent[key] = from_items_parent[key]
        elif from_map and to_map:
            for k in from_items:
                if path in ("/devices", "/topology") and k in self.logical_devices and k not in self.actual_devices:
                    continue
                if k in to_items:
                    self._merge_testbed_configs(
                        from_items_parent=from_items,
                        from_items=from_items[k],
                        to_items_parent=to_items,
                        to_items=to_items[k],
                        path=path + "/" + str(k),
                        key=k,
                    )
                else:
                    to_items[k] = from_items[k]
        else:
            raise TypeError(
                "Invalid testbed YAML data, path={}, from={}, to={}.".format(
                    path, pformat(from_items), pformat(to_items)
                )
            )

"""Stand-in for the framework's ``tidyrig`` clean-file loader: reads clean
YAML files safely, merges them, resolves their markups and the classes they
name."""

import copy
import inspect
import logging
from collections.abc import Mapping, MutableMapping, MutableSequence

from vantu.utils.dicts import recursive_update
from vantu.utils.import_utils import import_from_name
from vantu.utils.yaml import Loader

__tidyrig_infra__ = True

__all__ = ["TidyrigFileLoader"]

logger = logging.getLogger(__name__)

#: sections the loaded clean configuration always has (empty when no file
#: gives them)
DEFAULT_SECTIONS = ("cleaners", "devices")


def _markup_processor_class():
    """The package's compiled markup processor, or the framework's base one
    when the compiled module is not available."""
    try:
        from vantu.tidyrig.loader.markup import TidyrigMarkupProcessor
    except ImportError as error:
        from vantu.topology.loader.markup import TestbedMarkupProcessor

        logger.debug("TidyrigMarkupProcessor not available (%s); using TestbedMarkupProcessor", error)
        return TestbedMarkupProcessor, False
    return TidyrigMarkupProcessor, True


def _resolve_class(definition, where):
    if not isinstance(definition, MutableMapping):
        return
    name = definition.get("class")
    if isinstance(name, str) and name:
        logger.debug("Importing %s for %s", name, where)
        definition["class"] = import_from_name(name)
    elif name is not None and not inspect.isclass(name) and name != "":
        raise TypeError("%s: 'class' must be a dotted class name, not %r" % (where, name))


#: what every reference to the device whose section holds it starts with
SELF_REFERENCE = "testbed.self"


def _containers_reaching_self(root):
    """The ids of the mappings and lists under ``root`` from which a text
    holding a self reference can be reached (each node looked at once, so
    an alias bomb costs what its text costs)."""
    if not isinstance(root, (MutableMapping, MutableSequence)):
        return set()
    parents = {}
    holders = []
    seen = {id(root): root}
    todo = [root]
    while todo:
        node = todo.pop()
        for value in node.values() if isinstance(node, MutableMapping) else node:
            if isinstance(value, str):
                if SELF_REFERENCE in value:
                    holders.append(id(node))
            elif isinstance(value, (MutableMapping, MutableSequence)):
                parents.setdefault(id(value), []).append(id(node))
                if id(value) not in seen:
                    seen[id(value)] = value
                    todo.append(value)
    reaching = set()
    while holders:
        node_id = holders.pop()
        if node_id not in reaching:
            reaching.add(node_id)
            holders.extend(parents.get(node_id, ()))
    return reaching


def _testbed_device_names(testbed):
    """The device names of a testbed with content, as texts; none when there
    is no testbed to hold a device section against."""
    raw = getattr(testbed, "raw_config", None)
    if testbed is None or not raw:
        return None
    names = {str(name) for name in (getattr(testbed, "devices", None) or {})}
    devices = raw.get("devices") if isinstance(raw, Mapping) else None
    if isinstance(devices, Mapping):
        names.update(str(name) for name in devices)
    return names


class _MarkupWalk(object):
    """Hands every text value of a loaded configuration to the markup
    processor, entering each mapping and list once.

    YAML aliases make one node appear in many places; walking it at each
    place would cost as much as the expanded document (an alias bomb: nine
    levels of nine references are 9**9 visits), and a node that holds itself
    would never end. Texts are replaced in place, so every place that shares
    a node sees the resolved values: a markup is resolved where the node is
    first met.

    A self reference means the device whose section it stands in, so a node
    that leads to one and is shared by the sections of several devices is
    resolved once per device: the first device resolves the node itself,
    each other one a copy made from the node as it was before (only such
    nodes are copied, once per device). The section of a device the testbed
    lacks is left as it is when it holds a self reference, which only that
    device could answer: nothing cleans it. With a bring-up, the devices to
    come are not known yet, and every section is resolved."""

    def __init__(self, processor, testbed=None):
        self.processor = processor
        self.entered = set()
        self.known_devices = _testbed_device_names(testbed)
        self.reaching_self = set()
        self.owner = {}
        self.unresolved = {}
        self.per_device = {}

    def walk(self, config):
        if isinstance(config, Mapping):
            self.reaching_self = _containers_reaching_self(config.get("devices"))
            # a bring-up makes devices the testbed does not list yet
            if config.get("bringup"):
                self.known_devices = None
        return self.visit(config, [])

    def lacks(self, device):
        return self.known_devices is not None and device not in self.known_devices

    def visit(self, data, index):
        if isinstance(data, (MutableMapping, MutableSequence)):
            device = index[1] if len(index) >= 2 and index[0] == "devices" else None
            if device is not None and id(data) in self.reaching_self:
                if len(index) == 2 and self.lacks(device):
                    return data
                return self._visit_for_device(data, index, device)
            if id(data) in self.entered:
                return data
            self._enter(data, index)
            return data
        if isinstance(data, (str, Mapping, tuple)):
            return self.processor.process(data, index)
        return data

    def _enter(self, data, index):
        self.entered.add(id(data))
        positions = list(data) if isinstance(data, MutableMapping) else range(len(data))
        for key in positions:
            data[key] = self.visit(data[key], index + [str(key)])

    def _visit_for_device(self, data, index, device):
        place = (device, id(data))
        if place in self.per_device:
            return self.per_device[place]
        if self.owner.setdefault(id(data), device) == device:
            # its texts are about to be replaced: what other devices copy
            self.unresolved[id(data)] = copy.copy(data)
            mine = data
        else:
            mine = copy.copy(self.unresolved[id(data)])
        self.per_device[place] = mine
        self._enter(mine, index)
        return mine


class TidyrigFileLoader(object):
    """Loads a clean configuration.

    ``TidyrigFileLoader(testbed=None)``: ``testbed`` is the loaded testbed
    that markups ``%{testbed...}`` refer to.

    ``load(*sources, image_sets=None)``: every source is a clean file path,
    or the whole call is given one mapping (copied, not changed).  Files are
    merged in order, later ones winning (nested mappings merged key by key).
    Then, in this order:

    1. markups in text values are resolved by ``TidyrigMarkupProcessor``
       (``vantu.tidyrig.loader.markup``; the framework's
       ``TestbedMarkupProcessor`` when that module cannot be imported), with
       the merged configuration as its document;
    2. ``image_sets`` (see ``vantu.tidyrig.utils.get_image_sets``) become the
       ``images`` of the devices under ``devices``: for each device of the
       testbed, images for its ``os``, then its ``platform``, then each of its
       ``groups``, then its name; the last kind that names it wins; device
       names not in the testbed are taken from the device kind too;
    3. the ``class`` text of each definition under ``cleaners`` and of the
       first section under ``bringup`` is replaced by the class it names.

    The result always has ``cleaners`` and ``devices`` (empty when not
    given).  Import errors of classes propagate; so do YAML and markup
    errors.
    """

    def __init__(self, testbed=None):
        self.testbed = testbed

    def load(self, *sources, image_sets=None):
        if len(sources) == 1 and isinstance(sources[0], Mapping):
            config = copy.deepcopy(dict(sources[0]))
        else:
            config = {}
            for source in sources:
                if isinstance(source, Mapping):
                    raise TypeError("a mapping must be the only argument of load()")
                logger.debug("Loading clean file %s", source)
                recursive_update(config, Loader().load(source))
        for section in DEFAULT_SECTIONS:
            if config.get(section) is None:
                config[section] = {}

        config = self._process_markups(config)
        if image_sets:
            self._apply_image_sets(config, image_sets)
        self._resolve_classes(config)
        return config

    def _process_markups(self, config):
        processor_class, is_tidyrig = _markup_processor_class()
        if is_tidyrig:
            processor = processor_class(document=config, testbed=self.testbed)
        else:
            processor = processor_class(document=config)
        return _MarkupWalk(processor, self.testbed).walk(config)

    def _apply_image_sets(self, config, image_sets):
        devices = config["devices"]
        testbed_devices = getattr(self.testbed, "devices", None) or {}
        chosen = {}
        for name, device in testbed_devices.items():
            images = None
            for kind, keys in (
                ("os", [getattr(device, "os", None)]),
                ("platform", [getattr(device, "platform", None)]),
                ("group", list(getattr(device, "groups", None) or [])),
                ("device", [name]),
            ):
                for key in keys:
                    if key is not None and str(key) in (image_sets.get(kind) or {}):
                        images = image_sets[kind][str(key)]
            if images is not None:
                chosen[name] = images
        for name, images in (image_sets.get("device") or {}).items():
            chosen.setdefault(name, images)
        for name, images in chosen.items():
            entry = devices.get(name)
            if entry is None:
                entry = devices[name] = {}
            entry["images"] = list(images)
            logger.debug("Images of %s: %s", name, images)

    @staticmethod
    def _resolve_classes(config):
        cleaners = config.get("cleaners") or {}
        if isinstance(cleaners, Mapping):
            for name, definition in cleaners.items():
                _resolve_class(definition, "cleaner %s" % name)
        bringup = config.get("bringup")
        if isinstance(bringup, Mapping) and bringup:
            name = next(iter(bringup))
            _resolve_class(bringup[name], "bringup section %s" % name)

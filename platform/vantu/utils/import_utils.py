"""Stand-in for the framework's import helpers: resolving a dotted name to
the object it names."""

import importlib

__all__ = ["import_from_name"]


def _module_is_missing(error, module_name):
    """True when ``error`` says that ``module_name`` itself (or a parent
    package of it) does not exist, rather than something it imports."""
    missing = getattr(error, "name", None)
    if not missing:
        return False
    return module_name == missing or module_name.startswith(missing + ".")


def import_from_name(name):
    """Return the object named by the dotted ``name`` ("pkg.mod.Class").

    The longest importable module prefix of the name is imported and the rest
    of the name is looked up as attributes on it, so nested names such as
    "pkg.mod.Outer.Inner" work too.  Raises ``ImportError`` when no prefix can
    be imported (or the name has no dot), ``AttributeError`` when an attribute
    on the way is missing; an import error raised from inside an existing
    module propagates unchanged.
    """
    if not isinstance(name, str):
        raise TypeError("expected a dotted name as text, got %r" % (name,))
    parts = name.split(".")
    if len(parts) < 2 or not all(parts):
        raise ImportError("%r is not a dotted name of the form module.attribute" % name)

    module = None
    attribute_parts = []
    for cut in range(len(parts), 0, -1):
        module_name = ".".join(parts[:cut])
        try:
            module = importlib.import_module(module_name)
        except ModuleNotFoundError as error:
            if _module_is_missing(error, module_name):
                continue
            raise
        attribute_parts = parts[cut:]
        break
    if module is None:
        raise ImportError("cannot import %r: no module found for it" % name, name=parts[0])

    obj = module
    for attribute in attribute_parts:
        obj = getattr(obj, attribute)
    return obj

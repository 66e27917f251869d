"""Cleaner base and its metaclass: building a cleaner from a cleaner
definition through the keyword `class`."""

import importlib
import inspect

import pytest


@pytest.fixture(scope="module")
def bases():
    # topology_broker must be loaded first: the two modules load each other.
    importlib.import_module("vantu.tidyrig.topology_broker")
    return importlib.import_module("vantu.tidyrig.bases")


@pytest.fixture(scope="module")
def cls(bases):
    """A small family of cleaner classes:
    BaseCleaner <- D <- E, and BaseCleaner <- F (not related to D).
    D's constructor records the keywords it received."""

    class D(bases.BaseCleaner):
        def __init__(self, **kwargs):
            self.received = dict(kwargs)
            super().__init__(**kwargs)

    class E(D):
        pass

    class F(bases.BaseCleaner):
        pass

    class Positional(bases.BaseCleaner):
        def __init__(self, a, b=None, **kwargs):
            super().__init__(a=a, b=b, **kwargs)

    return {"Base": bases.BaseCleaner, "D": D, "E": E, "F": F, "Positional": Positional}


def not_subclass_text(value, klass):
    return "'%s' is not a subclass of class '%s'" % (value, klass)


@pytest.mark.parametrize(
    "called, chosen, built",
    [
        ("Base", None, "Base"),
        ("Base", "Base", "Base"),
        ("Base", "D", "D"),
        ("Base", "E", "E"),
        ("D", None, "D"),
        ("D", "D", "D"),
        ("D", "E", "E"),
        ("F", None, "F"),
    ],
)
def test_class_keyword_selects_the_class_built(cls, called, chosen, built):
    kwargs = {"x": 1}
    if chosen:
        kwargs["class"] = cls[chosen]
    obj = cls[called](**kwargs)
    assert type(obj) is cls[built]
    assert obj.x == 1
    assert not hasattr(obj, "class")


@pytest.mark.parametrize(
    "called, chosen",
    [
        ("D", "Base"),  # a base of the class called on
        ("D", "F"),  # a sibling
        ("E", "D"),
        ("F", "D"),
    ],
)
def test_class_not_derived_from_the_class_called_is_refused(cls, called, chosen):
    with pytest.raises(TypeError) as info:
        cls[called](**{"class": cls[chosen], "x": 1})
    assert str(info.value) == not_subclass_text(cls[chosen], cls[called])


def test_refusal_text_names_the_chosen_class_then_the_called_one(cls):
    with pytest.raises(TypeError) as info:
        cls["D"](**{"class": cls["Base"]})
    assert str(info.value) == (
        "'<class 'vantu.tidyrig.bases.BaseCleaner'>' is not a subclass of class "
        "'<class '" + cls["D"].__module__ + "." + cls["D"].__qualname__ + "'>'"
    )


@pytest.mark.parametrize("value", ["some.module.Cleaner", 3, None])
def test_class_that_is_not_a_class_fails_in_the_subclass_test(cls, value):
    with pytest.raises(TypeError) as info:
        cls["Base"](**{"class": value})
    assert "is not a subclass of class" not in str(info.value)
    assert "issubclass() arg 1 must be a class" == str(info.value)


def test_chosen_constructor_receives_the_other_keywords_alone(cls):
    obj = cls["Base"](**{"class": cls["D"], "image": "img.bin"})
    assert obj.received == {"image": "img.bin"}


def test_positional_arguments_reach_the_chosen_constructor(cls):
    obj = cls["Base"](7, **{"class": cls["Positional"], "b": 8, "c": 9})
    assert (type(obj), obj.a, obj.b, obj.c) == (cls["Positional"], 7, 8, 9)


def test_definition_is_left_intact_and_builds_again(cls):
    definition = {"class": cls["D"], "timeout": 5, "images": ["a", "b"]}
    first = cls["Base"](**definition)
    second = cls["Base"](**definition)
    assert definition == {"class": cls["D"], "timeout": 5, "images": ["a", "b"]}
    assert type(first) is type(second) is cls["D"]
    assert first is not second
    # members are the very objects of the definition
    assert first.images is definition["images"] is second.images


def test_refused_definition_is_left_intact(cls):
    definition = {"class": cls["F"], "x": 1}
    with pytest.raises(TypeError):
        cls["D"](**definition)
    assert definition == {"class": cls["F"], "x": 1}


def test_factory_is_entered_once_per_construction(bases):
    calls = []

    class Counting(bases.TidyrigFactory):
        def __call__(cls, *args, **kwargs):
            calls.append(cls.__name__)
            return super().__call__(*args, **kwargs)

    class Q(bases.BaseCleaner, metaclass=Counting):
        pass

    class R(Q):
        pass

    assert type(Q(**{"class": R, "x": 1})) is R
    assert type(Q()) is Q
    assert calls == ["Q", "Q"]


def test_error_of_the_chosen_constructor_reaches_the_caller(cls):
    error = ValueError("bad definition")

    class Failing(cls["Base"]):
        def __init__(self, **kwargs):
            raise error

    with pytest.raises(ValueError) as info:
        cls["Base"](**{"class": Failing})
    assert info.value is error


# --- BaseCleaner itself ----------------------------------------------------


def test_base_cleaner_without_keywords_has_no_members(bases):
    assert vars(bases.BaseCleaner()) == {}


def test_base_cleaner_stores_keywords_as_the_objects_given_in_order(bases):
    image, steps = object(), ["load", "boot"]
    obj = bases.BaseCleaner(image=image, steps=steps)
    assert list(vars(obj)) == ["image", "steps"]
    assert obj.image is image and obj.steps is steps


@pytest.mark.parametrize("chosen", [None, "F"])
def test_every_entry_of_a_definition_becomes_a_member(bases, cls, chosen):
    # the factory's and the constructor's own first parameters are
    # positional-only: a definition entry of that name is a keyword like any
    definition = {"cls": "a cls", "self": "a self", "args": 1, "kwargs": 2}
    if chosen:
        definition["class"] = cls[chosen]
    obj = bases.BaseCleaner(**definition)
    assert type(obj) is (cls[chosen] if chosen else bases.BaseCleaner)
    assert {name: getattr(obj, name) for name in ("cls", "self", "args", "kwargs")} == {
        "cls": "a cls",
        "self": "a self",
        "args": 1,
        "kwargs": 2,
    }
    assert str(inspect.signature(bases.BaseCleaner.__init__)) == "(self, /, **kwargs)"
    assert str(inspect.signature(bases.TidyrigFactory.__call__)) == "(cls, /, *args, **kwargs)"


def test_base_cleaner_refuses_positional_arguments(bases):
    with pytest.raises(TypeError) as info:
        bases.BaseCleaner(1)
    assert str(info.value) == "BaseCleaner.__init__() takes 1 positional argument but 2 were given"


class Device:
    def __init__(self):
        self.name = "R1"
        self.clean = {"images": ["x"]}


@pytest.mark.parametrize(
    "call",
    [
        lambda c, d: c.clean(d),
        lambda c, d: c.clean(device=d),
    ],
)
def test_base_clean_does_nothing(bases, call):
    cleaner, device = bases.BaseCleaner(a=1), Device()
    assert call(cleaner, device) is None
    assert vars(cleaner) == {"a": 1}
    assert vars(device) == {"name": "R1", "clean": {"images": ["x"]}}


def test_base_clean_needs_the_device(bases):
    with pytest.raises(TypeError) as info:
        bases.BaseCleaner().clean()
    assert str(info.value) == "BaseCleaner.clean() missing 1 required positional argument: 'device'"


def test_operations_are_introspectable(bases):
    # The device clean worker passes `steps` and `reporter` only when the
    # override's argument names list them.
    assert inspect.getfullargspec(bases.BaseCleaner().clean).args == ["self", "device"]
    init = inspect.getfullargspec(bases.BaseCleaner.__init__)
    assert (init.args, init.varargs, init.varkw) == (["self"], None, "kwargs")
    call = inspect.getfullargspec(bases.TidyrigFactory.__call__)
    assert (call.args, call.varargs, call.varkw) == (["cls"], "args", "kwargs")
    assert not inspect.iscoroutinefunction(bases.BaseCleaner.clean)

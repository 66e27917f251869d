"""format_exception: Python's traceback text with the error's own frames
filtered by a predicate (true keeps a frame)."""

import traceback

import pytest

from vantu.tidyrig.tidyrig_traceback import format_exception


def outer():
    middle()


def middle():
    inner()


def inner():
    raise ValueError("boom")


def caught(fn):
    try:
        fn()
    except Exception as e:  # noqa: BLE001 - any error of the sample is the sample
        return e
    raise AssertionError("no error")


def chained():
    try:
        outer()
    except ValueError:
        first_level()


def first_level():
    raise RuntimeError("while handling")


@pytest.fixture
def error():
    return caught(outer)


class Recorder:
    """A predicate that notes the functions it is asked about."""

    def __init__(self, keep=lambda frame: True):
        self.keep = keep
        self.names = []

    def __call__(self, frame):
        assert isinstance(frame, traceback.FrameSummary)
        self.names.append(frame.name)
        return self.keep(frame)


def python_text(e, **kwargs):
    return traceback.format_exception(type(e), e, e.__traceback__, **kwargs)


def test_module_surface(fresh):
    out = fresh("""
        import inspect, sys, traceback
        import vantu.tidyrig.tidyrig_traceback as m
        assert m.__all__ == ["format_exception"]
        assert not hasattr(m, "__tidyrig_infra__")
        assert "stack trace" in m.__doc__ and "frames" in m.__doc__, m.__doc__
        f = m.format_exception
        assert f.__doc__ == traceback.format_exception.__doc__
        assert f.__name__ == "format_exception"
        assert f.__module__ == "vantu.tidyrig.tidyrig_traceback"
        assert str(inspect.signature(f)) == "(etype, value, tb, limit=None, chain=True, skip_pred=None)"
        # Python's record and frame-summary list, taken at load; nothing of
        # the system is loaded with it (the core's home holds the type of f)
        assert m.TracebackException is traceback.TracebackException
        assert m.StackSummary is traceback.StackSummary
        ours = ("vantu.tidyrig", "vantu.tidyrig._core", m.__name__)
        loaded = sorted(name for name in sys.modules if name.startswith("vantu.") and name not in ours)
        assert loaded == [], loaded
        print("ok")
    """)
    assert out.stdout.strip() == "ok"


@pytest.mark.parametrize("skip_pred", [None, 0, "", Recorder()], ids=["none", "zero", "empty", "keep-all"])
def test_unfiltered_text_is_the_python_text(error, skip_pred):
    lines = format_exception(type(error), error, error.__traceback__, skip_pred=skip_pred)
    assert type(lines) is list
    assert lines == python_text(error)
    assert all(line.endswith("\n") for line in lines)


def test_predicate_sees_every_frame_in_order(error):
    pred = Recorder()
    format_exception(None, error, error.__traceback__, skip_pred=pred)
    assert pred.names == ["caught", "outer", "middle", "inner"]


def test_drop_all_leaves_only_the_error_lines(error):
    lines = format_exception(type(error), error, error.__traceback__, skip_pred=lambda frame: False)
    assert lines == traceback.format_exception_only(type(error), error)
    assert lines[-1] == "ValueError: boom\n"


def test_false_result_drops_and_true_keeps(error):
    # true keeps a frame: dropping `middle` leaves the others, in order
    lines = format_exception(type(error), error, error.__traceback__, skip_pred=lambda frame: frame.name != "middle")
    text = "".join(lines)
    assert "in middle" not in text
    positions = [text.index(f"in {name}\n") for name in ("caught", "outer", "inner")]
    assert positions == sorted(positions)
    assert text.startswith("Traceback (most recent call last):\n")
    assert text.endswith("ValueError: boom\n")


def test_predicate_result_is_truth_tested(error):
    lines = format_exception(
        type(error), error, error.__traceback__, skip_pred=lambda frame: [1] if frame.name == "inner" else []
    )
    text = "".join(lines)
    assert "in inner" in text and "in outer" not in text


@pytest.mark.parametrize(
    "limit, seen",
    [
        (1, ["caught"]),
        (2, ["caught", "outer"]),
        (-1, ["inner"]),
        (0, []),
    ],
)
def test_limit_applies_before_the_filter(error, limit, seen):
    pred = Recorder()
    lines = format_exception(type(error), error, error.__traceback__, limit=limit, skip_pred=pred)
    assert pred.names == seen
    assert lines == python_text(error, limit=limit)


def test_chained_error_keeps_its_frames():
    error = caught(chained)
    pred = Recorder(keep=lambda frame: False)
    text = "".join(format_exception(type(error), error, error.__traceback__, skip_pred=pred))
    # only the frames of the error passed in were offered
    assert pred.names == ["caught", "chained", "first_level"]
    earlier, _, later = text.partition("During handling of the above exception")
    for name in ("chained", "outer", "middle", "inner"):
        assert f"in {name}\n" in earlier
    assert "ValueError: boom\n" in earlier
    assert "  File" not in later
    assert later.endswith("RuntimeError: while handling\n")


def test_chain_false_leaves_out_the_earlier_error():
    error = caught(chained)
    lines = format_exception(type(error), error, error.__traceback__, chain=False, skip_pred=lambda f: True)
    assert lines == python_text(error, chain=False)
    assert "ValueError" not in "".join(lines)


def test_without_traceback_predicate_is_never_called(error):
    pred = Recorder()
    lines = format_exception(type(error), error, None, skip_pred=pred)
    assert pred.names == []
    assert lines == ["ValueError: boom\n"]


@pytest.mark.parametrize("etype", [KeyError, None, "not a type", 42])
def test_etype_is_ignored(error, etype):
    assert format_exception(etype, error, error.__traceback__) == python_text(error)


def test_all_arguments_by_keyword(error):
    pred = Recorder()
    lines = format_exception(
        skip_pred=pred, chain=True, limit=None, tb=error.__traceback__, value=error, etype=ValueError
    )
    assert lines == python_text(error) and len(pred.names) == 4


def test_predicate_error_propagates(error):
    class Oops(Exception):
        pass

    def pred(frame):
        raise Oops()

    with pytest.raises(Oops):
        format_exception(type(error), error, error.__traceback__, skip_pred=pred)


# A plain function with the same name and parameters gives Python's own
# argument errors.
_namespace = {}
exec("def format_exception(etype, value, tb, limit=None, chain=True, skip_pred=None):\n    pass\n", _namespace)
reference = _namespace["format_exception"]


@pytest.mark.parametrize(
    "args, kwargs",
    [
        pytest.param((), {}, id="none"),
        pytest.param((1, 2), {}, id="tb-missing"),
        pytest.param((1,), {"tb": None}, id="value-missing"),
        pytest.param((1, 2, 3, 4, 5, 6, 7), {}, id="seven-positional"),
        pytest.param((1, 2, 3), {"skip": None}, id="unknown-keyword"),
        pytest.param((1, 2, 3), {"value": 2}, id="given-twice"),
        pytest.param((1, 2, 3, None, True, None), {"limit": 1}, id="limit-twice"),
    ],
)
def test_argument_errors_in_pythons_form(args, kwargs):
    with pytest.raises(TypeError) as expected:
        reference(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        format_exception(*args, **kwargs)
    assert str(got.value) == str(expected.value)

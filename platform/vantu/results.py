"""Stand-in for the framework's results model: identifiers of testable
objects and the result values they end with."""

__all__ = ["TestableId", "TestResult", "Passed", "Failed", "Errored", "result_from_name"]


class TestableId(object):
    """Identifies a testable object: its ``name`` under an optional ``parent``
    (another ``TestableId``, or any object whose text form names it).

    The text form is the dotted path from the top parent, e.g. "Tidyrig.R1".
    """

    __test__ = False  # not a test class, whatever pytest thinks of the name

    def __init__(self, name, parent=None):
        self.name = str(name)
        self.parent = parent

    @property
    def uid(self):
        if self.parent is None:
            return self.name
        return "%s.%s" % (self.parent, self.name)

    def __str__(self):
        return self.uid

    def __repr__(self):
        return "TestableId(%r)" % self.uid

    def __eq__(self, other):
        if isinstance(other, TestableId):
            return self.uid == other.uid
        return NotImplemented

    def __hash__(self):
        return hash(self.uid)


class TestResult(object):
    """A result value.  ``Passed``, ``Failed`` and ``Errored`` are the shared
    instances; ``clone(reason=, data=)`` gives a new result of the same kind
    carrying a reason and extra data.  Results of the same kind compare equal
    whatever they carry; ``a + b`` gives the worse of the two."""

    __test__ = False

    def __init__(self, name, severity, reason=None, data=None):
        self.name = name
        self.severity = severity
        self.reason = reason
        self.data = data

    def clone(self, reason=None, data=None):
        return TestResult(self.name, self.severity, reason=reason, data=data)

    def __str__(self):
        return self.name

    def __repr__(self):
        if self.reason is None:
            return "<%s>" % self.name
        return "<%s: %s>" % (self.name, self.reason)

    def __eq__(self, other):
        if isinstance(other, TestResult):
            return self.name == other.name
        return NotImplemented

    def __hash__(self):
        return hash(self.name)

    def __add__(self, other):
        return self if self.severity >= other.severity else other

    def __reduce__(self):
        return (TestResult, (self.name, self.severity, self.reason, self.data))


Passed = TestResult("passed", 0)
Failed = TestResult("failed", 1)
Errored = TestResult("errored", 2)

_BY_NAME = {result.name: result for result in (Passed, Failed, Errored)}


def result_from_name(name):
    """The shared result value whose text form is ``name`` (any letter case)."""
    return _BY_NAME[str(name).lower()]

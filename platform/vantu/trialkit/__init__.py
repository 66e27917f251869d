"""Stand-in for the framework's step machinery: the step container that
cleaners start their steps through, step source records and the argument
description helper, plus the results model names."""

import logging
from dataclasses import dataclass
from inspect import getfullargspec
from typing import Any

from vantu.results import Errored, Failed, Passed, TestableId, TestResult

__all__ = [
    "Steps",
    "Step",
    "StepSource",
    "getfullargspec",
    "TestableId",
    "TestResult",
    "Passed",
    "Failed",
    "Errored",
]

logger = logging.getLogger(__name__)


@dataclass(frozen=True)
class StepSource(object):
    """Where a step was started: source file ``name`` and line ``location``."""

    name: Any = None
    location: Any = None


class Step(object):
    """One step.  Use it as a context manager: leaving it normally passes the
    step (unless a result was already set); an exception fails it.  The
    exception propagates unless the step was started with ``continue_=True``.
    """

    def __init__(self, name, index, parent=None, description=None, continue_=False):
        self.name = name
        self.index = index
        self.parent = parent
        self.description = description
        self.continue_ = continue_
        self.result = None
        self.reason = None
        self.source = None
        self.details = []

    @property
    def uid(self):
        return TestableId("STEP %d: %s" % (self.index, self.name), parent=getattr(self.parent, "uid", None))

    def passed(self, reason=None):
        self.result = Passed.clone(reason=reason)
        self.reason = reason

    def failed(self, reason=None, data=None):
        self.result = Failed.clone(reason=reason, data=data)
        self.reason = reason

    def errored(self, reason=None, data=None):
        self.result = Errored.clone(reason=reason, data=data)
        self.reason = reason

    def __enter__(self):
        logger.info("STEP %d: %s", self.index, self.name)
        return self

    def __exit__(self, exc_type, exc_value, tb):
        if exc_type is not None:
            if issubclass(exc_type, Exception):
                self.failed(reason="%s: %s" % (exc_type.__name__, exc_value))
            else:
                self.errored(reason=exc_type.__name__)
            logger.info("STEP %d: %s - %s", self.index, self.name, self.result)
            return bool(self.continue_) and issubclass(exc_type, Exception)
        if self.result is None:
            self.passed()
        logger.info("STEP %d: %s - %s", self.index, self.name, self.result)
        return False

    def __repr__(self):
        return "<Step %d %r: %s>" % (self.index, self.name, self.result)


class Steps(object):
    """Container of the steps of one testable ``parent``.

    ``start(name, description=None, continue_=False)`` creates the next step
    (numbered from 1) and returns it; ``result`` rolls up the results of the
    steps (``Passed`` when there is none); iterating gives the steps.
    """

    step_class = Step

    def __init__(self, parent=None):
        self.parent = parent
        self.steps = []

    def start(self, name, description=None, continue_=False):
        step = self.step_class(
            name,
            index=len(self.steps) + 1,
            parent=self.parent,
            description=description,
            continue_=continue_,
        )
        self.steps.append(step)
        return step

    @property
    def result(self):
        total = Passed
        for step in self.steps:
            if step.result is not None:
                total = total + step.result
        return total

    def __iter__(self):
        return iter(self.steps)

    def __len__(self):
        return len(self.steps)

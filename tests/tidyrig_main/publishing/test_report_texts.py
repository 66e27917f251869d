"""The report texts built from the run reporter's results."""

import pytest

from vantu.datastructures import AttrDict
from vantu.results import Failed, Passed
from vantu.tidyrig import tidyrig_main

EMPTY = "Empty - did something go wrong?"


class Reporter:
    def __init__(self, *tasks):
        self.tasks = list(tasks)

    def details(self):
        return AttrDict(tasks=self.tasks)


def task(id, name, *sections):
    return AttrDict(id=id, name=name, sections=list(sections))


def section(id, result, details=()):
    return AttrDict(id=id, result=result, details=list(details), sections=[])


@pytest.fixture
def report(make_driver):
    def build(*tasks, **members):
        driver = make_driver(**members)
        driver.reporter = Reporter(*tasks)
        driver.generate_task_email_reports()
        return driver

    return build


def test_rows_and_trees_follow_task_and_section_order(report):
    driver = report(
        task(1, "R1", section("clean", Passed), section("verify", "failed", ["checksum mismatch"])),
        task(2, "R2", section("clean", Failed)),
    )
    row = "{name:.<70} {result}".format
    assert driver.task_summary == "\n".join(
        [
            row(name="1: R1.clean", result="PASSED"),
            row(name="1: R1.verify", result="FAILED"),
            row(name="2: R2.clean", result="FAILED"),
        ]
    )
    assert driver.task_details == (
        "1: R1\n|-- clean: PASSED\n`-- verify: FAILED\n    `-- checksum mismatch\n2: R2\n`-- clean: FAILED"
    )


def test_no_task_gives_the_empty_text_in_both(report):
    driver = report()
    assert (driver.task_summary, driver.task_details) == (EMPTY, EMPTY)


def test_tasks_without_sections(report):
    driver = report(task(1, "R1"), task(2, "R2"))
    assert driver.task_summary == EMPTY
    assert driver.task_details == "1: R1\n2: R2"


def test_long_row_names_are_shortened_with_the_limit(report, monkeypatch):
    seen = []

    def shortener(text, limit):
        seen.append((text, limit))
        return text[:limit]

    monkeypatch.setattr(tidyrig_main, "str_shortener", shortener)
    formats = []

    class Row(str):
        def format(self, **kwargs):
            formats.append(kwargs)
            return "row"

    monkeypatch.setattr(tidyrig_main, "TEST_RESULT_ROW", Row(""))
    long_name = "device-" + "x" * 80
    driver = report(task(1, long_name, section("clean", "Passed")), task(2, "R2", section("s", Passed)))
    assert seen == [("1: %s.clean" % long_name, 70), ("2: R2.s", 70)]
    assert [f["max_len"] for f in formats] == [70, 70]
    assert formats[0]["name"] == ("1: %s.clean" % long_name)[:70]
    assert formats[0]["result"] == "PASSED"
    assert driver.task_summary == "row\nrow"


def test_errors_reach_the_caller_and_keep_the_old_texts(make_driver):
    driver = make_driver()

    class Broken:
        def details(self):
            raise RuntimeError("reporter gone")

    driver.reporter = Broken()
    with pytest.raises(RuntimeError, match="reporter gone"):
        driver.generate_task_email_reports()
    assert driver.task_summary is None and driver.task_details is None


def test_tokens_are_masked_in_the_texts(report):
    token = "tok-0123456789-secret"
    driver = report(
        task(1, "R1", section("clean", Failed, ["cleaner saw -result_postback_token " + token])),
        result_postback_token=token,
    )
    assert token not in driver.task_details
    assert "-result_postback_token ******" in driver.task_details

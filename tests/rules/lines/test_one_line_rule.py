"""The core's one-line rule as Python code reads it (`vantu.tidyrig._core`):
a peer's text stays one line, its control characters and line separators
escaped as a Python literal writes them; other text, the tab included, is
left as it is."""

import pytest

from vantu.tidyrig._core import one_line


@pytest.mark.parametrize(
    "text, shown",
    [
        ("a\nb", "a\\nb"),
        ("a\r\n2024-01-05 INFO forged", "a\\r\\n2024-01-05 INFO forged"),
        ("\x1b[2Jcleared", "\\x1b[2Jcleared"),  # a terminal escape
        ("bell\x07", "bell\\x07"),
        ("next\x85line", "next\\x85line"),  # C1
        ("del\x7f", "del\\x7f"),
        ("a\u2028b\u2029c", "a\\u2028b\\u2029c"),
        # left as they are
        ("a\tb", "a\tb"),
        ("Gerät \u00a0é \U0001f600", "Gerät \u00a0é \U0001f600"),
        (42, "42"),
    ],
)
def test_a_text_is_one_line(text, shown):
    assert one_line(text) == shown


def test_a_text_without_a_control_character_is_given_back_as_it_is():
    text = "no control here \udcff"
    assert one_line(text) is text

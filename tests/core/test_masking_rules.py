"""The core's masking rules as Python code reads them (`vantu.tidyrig._core`):
the one rule for secret names, checked against the one table of names, and
the URL rule, which takes text only."""

import pytest
from secret_names import NAMES

from vantu.tidyrig._core import looks_secret, mask_url_passwords


@pytest.mark.parametrize("name, masked", NAMES)
def test_the_rule_for_secret_names(name, masked):
    assert looks_secret(name) is masked


@pytest.mark.parametrize(
    "name, masked",
    [
        # a byte of the command line or a file that is no UTF-8 splits words
        pytest.param("api_key\udce9", True, id="escaped byte after a word"),
        pytest.param("\udcffPassword", True, id="escaped byte before a word"),
        pytest.param("keyboard\udce9", False, id="escaped byte after a plain word"),
        pytest.param(b"password", False, id="bytes are no name"),
        pytest.param(None, False, id="none is no name"),
    ],
)
def test_only_text_names_are_read(name, masked):
    assert looks_secret(name) is masked


def test_the_url_rule_keeps_a_text_without_a_password_as_it_is():
    text = "no address here \udcff"
    assert mask_url_passwords(text) is text
    with pytest.raises(TypeError, match="must be str, not bytes"):
        mask_url_passwords(b"http://u:pw@h/")

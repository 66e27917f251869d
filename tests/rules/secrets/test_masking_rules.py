"""The core's masking rules as Python code reads them (`vantu.tidyrig._core`):
the one rule for secret names, checked against the one table of names; the
values that are secrets whatever their names; and the URL rule, checked
against its one table, which takes text only."""

import json

import pytest
import yaml
from secret_names import NAMES, VALUES
from url_secrets import CONNECTION_STRINGS, ODD_PASSWORDS, URLS

from vantu.tidyrig._core import holds_private_key, looks_secret, mask_url_passwords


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


@pytest.mark.parametrize("value, masked", VALUES)
def test_a_private_key_is_found_in_any_text(value, masked):
    assert holds_private_key(value) is masked
    assert holds_private_key(value.encode()) is masked
    assert holds_private_key("caf\u00e9 \udcff " + value) is masked
    assert holds_private_key(None) is False


def test_the_url_rule_keeps_a_text_without_a_secret_as_it_is():
    for text in ("no address here \udcff", "a = b and c = d", "plain ascii"):
        assert mask_url_passwords(text) is text
    with pytest.raises(TypeError, match="must be str, not bytes"):
        mask_url_passwords(b"http://u:pw@h/")


@pytest.mark.parametrize("url, shown", URLS + CONNECTION_STRINGS)
def test_the_url_rule(url, shown):
    assert mask_url_passwords(url) == shown
    # one pass over the text masks each
    assert mask_url_passwords("see %s and %s;" % (url, url)) == "see %s and %s;" % (shown, shown)
    # a text that is no ASCII is read the same way
    assert mask_url_passwords("\u00e9 \udcff %s" % url) == "\u00e9 \udcff %s" % shown


@pytest.mark.parametrize("url, shown", URLS)
def test_the_url_rule_among_quoted_words(url, shown):
    assert mask_url_passwords("(%s, '%s')" % (url, url)) == "(%s, '%s')" % (shown, shown)
    assert mask_url_passwords(repr([url, "x@y", url])) == repr([shown, "x@y", shown])


def writers_forms(text):
    """`text` as the tool's writers write it: as it is, repr, JSON (with
    escaped slashes too, as other JSON writers give them) and YAML's quoted
    scalars, each among other quoted words."""
    return [
        "Could not upload to %s for mail@example.test." % text,
        repr(["-u", text, "mail@example.test"]),
        json.dumps({"url": text, "to": "mail@example.test"}),
        json.dumps({"url": text, "to": "mail@example.test"}).replace("/", "\\/"),
        yaml.dump({"url": text, "to": "mail@example.test"}, default_style="'", width=float("inf")),
        yaml.dump({"url": text, "to": "mail@example.test"}, default_style='"', width=float("inf")),
    ]


@pytest.mark.parametrize("password", ODD_PASSWORDS)
@pytest.mark.parametrize(
    "url",
    [
        pytest.param("https://svc:{}@h.example.test/up", id="scheme"),
        pytest.param("build:{}@proxy.example.test:3128", id="proxy form"),
    ],
)
def test_a_password_holding_quotes_and_escapes_is_masked_in_every_form(url, password):
    for form in writers_forms(url.format(password)):
        masked = mask_url_passwords(form)
        assert "Kq7" not in masked, form
        assert ":******@" in masked and "mail@example.test" in masked, form


@pytest.mark.parametrize(
    "url, shown",
    [
        pytest.param("https://ghp_Kq7tok4711@github.com/o/r", "https://******@github.com/o/r", id="token as user"),
        pytest.param("https://h.example.test/p?token=Kq7tok&a=1", "https://h.example.test/p?token=******&a=1",
                     id="token parameter"),
        pytest.param("http://host:8080/a@b", "http://host:8080/a@b", id="port and @ in the path"),
    ],
)  # fmt: skip
def test_json_escaped_slashes_are_read_as_slashes(url, shown):
    escaped = json.dumps([url]).replace("/", "\\/")
    assert mask_url_passwords(escaped) == json.dumps([shown]).replace("/", "\\/")

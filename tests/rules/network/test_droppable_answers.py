"""The run's HTTP answers may be dropped half made; http.client's own answer,
beside them, shows what its close says then."""

import http.client

import pytest
from half_made_answers import close_of_a_half_made_answer

from vantu.tidyrig import _core


def session_answer(scheme, proxied):
    adapter = _core.final_answer_session().get_adapter(scheme + "://example.invalid/")
    manager = adapter.proxy_manager_for("http://127.0.0.1:9/") if proxied else adapter.poolmanager
    return manager.pool_classes_by_scheme[scheme].ConnectionCls.response_class


@pytest.mark.parametrize(
    "answer_class, error",
    [
        (lambda: http.client.HTTPResponse, "AttributeError(\"'HTTPResponse' object has no attribute 'fp'\")"),
        (lambda: session_answer("http", False), None),
        (lambda: session_answer("https", False), None),
        (lambda: session_answer("http", True), None),
    ],
    ids=["http.client-itself", "session-http", "session-https", "session-through-a-proxy"],
)
def test_an_answer_dropped_half_made_closes(answer_class, error):
    assert close_of_a_half_made_answer(answer_class()) == error

"""Both uploads read past interim 1xx answers on every connection they
make: straight to the service, through a forward HTTP proxy, and through a
CONNECT tunnel of that proxy to an https service; an accepted upload is
posted once. The proxy and the services are real peers on 127.0.0.1."""

import logging
import os
import select
import shutil
import socket
import ssl
import subprocess
import urllib.parse

import pytest
from peers import PEER_TIMEOUT_SEC, Listener

import vantu.zarvik.uploadarkive

LOGGER = "vantu.tidyrig.tidyrig_main"
LINK = b'{"log_viewer_link": "http://logs.local/1"}'
OK = b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s" % (len(LINK), LINK)


class ForwardProxy(Listener):
    """A forward proxy on 127.0.0.1: a request in absolute form is relayed
    to its host, a CONNECT opens a tunnel; `requests` keeps each request
    line it got."""

    def __init__(self):
        self.requests = []
        super().__init__()
        self.url = "http://127.0.0.1:%d" % self.port

    def serve(self, client):
        with client:
            client.settimeout(PEER_TIMEOUT_SEC)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = client.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, _, rest = data.partition(b"\r\n\r\n")
            line, _, fields = head.partition(b"\r\n")
            method, target, version = line.decode("latin-1").split(" ")
            self.requests.append((method, target))
            if method == "CONNECT":
                host, port = target.rsplit(":", 1)
                first = rest
            else:
                parts = urllib.parse.urlsplit(target)
                host, port = parts.hostname, parts.port
                path = parts.path + ("?" + parts.query if parts.query else "")
                first = ("%s %s %s\r\n" % (method, path, version)).encode("latin-1") + fields + b"\r\n\r\n" + rest
            with socket.create_connection((host, int(port)), timeout=PEER_TIMEOUT_SEC) as upstream:
                if method == "CONNECT":
                    client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                upstream.sendall(first)
                self._relay(client, upstream)

    def _relay(self, client, upstream):
        while not self.stopping.is_set():
            ready, _, _ = select.select([client, upstream], [], [], 0.05)
            for side in ready:
                data = side.recv(65536)
                if not data:
                    return
                (upstream if side is client else client).sendall(data)


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A self-signed certificate for 127.0.0.1: (certificate, key) paths."""
    if shutil.which("openssl") is None:
        pytest.skip("needs the openssl command")
    folder = tmp_path_factory.mktemp("tls")
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(cert),
         "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
        check=True, capture_output=True, timeout=60,
    )  # fmt: skip
    return cert, key


@pytest.fixture
def proxy():
    started = ForwardProxy()
    yield started
    started.close()
    assert not any(thread.is_alive() for thread in [started.acceptor] + started.threads)


def interim_then_ok(*interims):
    def shape(link):
        link.read_request()
        for interim in interims:
            link.send(interim)
            link.pause(0.05)
        link.send(OK)

    return shape


ANSWERS = {
    "102-then-200": interim_then_ok(b"HTTP/1.1 102 Processing\r\n\r\n"),
    "103-then-200": interim_then_ok(b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"),
    "200": interim_then_ok(),
}


def over_tls(shape, cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    def tls_shape(link):
        link.conn.settimeout(PEER_TIMEOUT_SEC)
        link.conn = context.wrap_socket(link.conn, server_side=True)
        link.conn.settimeout(0.05)
        shape(link)

    return tls_shape


@pytest.mark.parametrize("upload", ["results", "log archive"])
@pytest.mark.parametrize("route", ["direct", "proxy", "tunnel"])
@pytest.mark.parametrize("answer", ANSWERS.keys())
def test_an_accepted_upload_is_posted_once(
    make_driver, raw_peer, proxy, certificate, caplog, fake_time, monkeypatch, tmp_path, upload, route, answer
):
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.lower(), raising=False)
    shape = ANSWERS[answer]
    if route == "tunnel":
        shape = over_tls(shape, *certificate)
        monkeypatch.setenv("HTTPS_PROXY", proxy.url)
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(certificate[0]))
    elif route == "proxy":
        monkeypatch.setenv("HTTP_PROXY", proxy.url)
    service = raw_peer(shape)
    url = service.url.replace("http://", "https://") if route == "tunnel" else service.url
    caplog.set_level(logging.INFO, logger=LOGGER)
    if upload == "results":
        driver = make_driver(result_postback_url=url, result_postback_token="tok", result_id="R-42", related_id="J")
        driver.get_results_zipfile_content = lambda: os.urandom(1000)
        driver.upload_results_to_resultra_if_required()
        expected = "Resultra upload succeeded for result R-42.  Log viewer link : http://logs.local/1"
    else:
        monkeypatch.setattr(vantu.zarvik.uploadarkive, "TIMEOUT_SEC", PEER_TIMEOUT_SEC)
        monkeypatch.setenv("VANTU_LOG_ARCHIVE_URL", url)
        archive = tmp_path / "run.zip"
        archive.write_bytes(os.urandom(1000))
        assert make_driver(archive_name=str(archive)).upload_results_to_arkive().ok
        expected = "Log archive successfully uploaded to: http://logs.local/1"
    lines = [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= logging.INFO]
    assert lines == [expected]
    assert len(service.links) == 1
    if route == "direct":
        assert proxy.requests == []
    else:
        method = "CONNECT" if route == "tunnel" else "POST"
        assert [m for m, _ in proxy.requests] == [method]

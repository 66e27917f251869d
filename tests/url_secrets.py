"""The one table of the URL rule (the core's `mask_url_passwords`): texts
as a run records them and as they are shown. The core's test reads each row
alone and quoted among others; the environment record's tests record each
as a variable's value and an option's."""

import pytest

# an image's digest: hex, as many digits as a password could have
DIGEST = "0f3a9c" * 10 + "b7e1"

# recorded value (no quote or backslash in it), as shown
URLS = [
    pytest.param("postgres://app:pw-in-url@db/app", "postgres://app:******@db/app", id="user and password"),
    pytest.param("redis://:redis-pw@cache:6379/0", "redis://:******@cache:6379/0", id="password alone"),
    pytest.param("http://u:p@ss@proxy:3128", "http://u:******@proxy:3128", id="password holding @"),
    pytest.param(
        "postgres://app:Zx9/pq+Wd3@db.example.test/app",
        "postgres://app:******@db.example.test/app",
        id="password holding /",
    ),
    pytest.param("https://u:Zx9?q#f/w@h.test/x", "https://u:******@h.test/x", id="password holding ? #"),
    pytest.param(
        "build:Prx-s3cret-88@proxy.example.test:3128",
        "build:******@proxy.example.test:3128",
        id="proxy form, no scheme",
    ),
    # an http(s) URL's user alone is a token (how CI jobs clone)
    pytest.param(
        "https://ghp_Kq7tok4711@github.com/org/repo",
        "https://******@github.com/org/repo",
        id="token as the user",
    ),
    pytest.param("https://carol@example.test/x?a=1", "https://******@example.test/x?a=1", id="http user alone"),
    pytest.param(
        "git+https://Kq7tok4711@github.com/org/repo.git",
        "git+https://******@github.com/org/repo.git",
        id="token as the user, tool's scheme",
    ),
    pytest.param("ssh://git@host.example.test/org/repo", "ssh://git@host.example.test/org/repo", id="ssh user"),
    pytest.param("ssh://carol@example.test/x?a=1", "ssh://carol@example.test/x?a=1", id="ssh user, no password"),
    pytest.param("https://u:@h.example.test/", "https://u:@h.example.test/", id="empty password"),
    # query parameters whose names look secret
    pytest.param(
        "https://logs.example.test/up?access_token=Kq7-at-4711&run=7",
        "https://logs.example.test/up?access_token=******&run=7",
        id="access_token parameter",
    ),
    pytest.param(
        "http://127.0.0.1:9/post?token=Kq7-tok-4711", "http://127.0.0.1:9/post?token=******", id="token parameter"
    ),
    pytest.param(
        "https://db.example.test/q?user=app&password=Kq7-pw-4711#top",
        "https://db.example.test/q?user=app&password=******#top",
        id="password parameter",
    ),
    pytest.param(
        "https://acct.blob.example.test/c/b?sv=2022-11-02&sig=Kq7%2Bsig%3D&se=2030",
        "https://acct.blob.example.test/c/b?sv=2022-11-02&sig=******&se=2030",
        id="signature parameter",
    ),
    pytest.param(
        "https://h.example.test/p?token=Kq7.jwt.4711.", "https://h.example.test/p?token=******.", id="full stop after"
    ),
    pytest.param(
        "https://h.example.test/search?q=token&author=carol&path=/a",
        "https://h.example.test/search?q=token&author=carol&path=/a",
        id="plain parameters",
    ),
    # the same form beside an image pinned by its digest
    pytest.param(
        "build:Prx-s3cret-88@proxy.lab:3128,python:3.12-slim@sha256:" + DIGEST,
        "build:******@proxy.lab:3128,python:3.12-slim@sha256:" + DIGEST,
        id="proxy form beside a pinned image",
    ),
    # what stays
    pytest.param("python:3.12-slim@sha256:" + DIGEST, "python:3.12-slim@sha256:" + DIGEST, id="image pinned by digest"),
    pytest.param("node:20@sha256:" + DIGEST, "node:20@sha256:" + DIGEST, id="numeric tag pinned by digest"),
    pytest.param(
        "lab/img:v1.2@sha512:" + DIGEST * 2, "lab/img:v1.2@sha512:" + DIGEST * 2, id="path and another digest"
    ),
    pytest.param("http://host:8080/a@b", "http://host:8080/a@b", id="port and @ in the path"),
    pytest.param("http://[::1]:8080/a@b", "http://[::1]:8080/a@b", id="IPv6 host, port, @ in the path"),
    pytest.param("git@host.example.test:org/repo", "git@host.example.test:org/repo", id="git address"),
    pytest.param("mailto:carol@example.test", "mailto:carol@example.test", id="no URL authority"),
]

# a connection string (a value, no quote or backslash in it), as shown
CONNECTION_STRINGS = [
    pytest.param(
        "DefaultEndpointsProtocol=https;AccountName=lab;AccountKey=Kq7/ak+4711==;EndpointSuffix=core.example.test",
        "DefaultEndpointsProtocol=https;AccountName=lab;AccountKey=******;EndpointSuffix=core.example.test",
        id="storage account key",
    ),
    pytest.param(
        "Server=db.example.test;Database=app;User Id=sa;Password=Kq7 two words;",
        "Server=db.example.test;Database=app;User Id=sa;Password=******;",
        id="database password",
    ),
    pytest.param(
        "Driver={ODBC};Server=db;UID=sa;PWD=Kq7-odbc-4711",
        "Driver={ODBC};Server=db;UID=sa;PWD=******",
        id="ODBC password, last",
    ),
    pytest.param(
        "Endpoint=sb://bus.example.test/;SharedAccessKeyName=Root;SharedAccessKey=Kq7sak4711=",
        "Endpoint=sb://bus.example.test/;SharedAccessKeyName=******;SharedAccessKey=******",
        id="bus access key",
    ),
    pytest.param(
        "Server=db.example.test;Database=app;User Id=sa;Path=/tmp/x;",
        "Server=db.example.test;Database=app;User Id=sa;Path=/tmp/x;",
        id="no secret pair",
    ),
]

# passwords holding what quotes and escapes a URL in a text: each is masked
# in every form the tool's writers give a URL (as it is, repr, JSON with and
# without escaped slashes, YAML's quoted scalars)
ODD_PASSWORDS = [
    pytest.param("Kq7\\pw", id="backslash"),
    pytest.param("Kq7'pw", id="single quote"),
    pytest.param('Kq7"pw', id="double quote"),
    pytest.param("Kq7`pw", id="backtick"),
    pytest.param("Kq7<pw", id="angle bracket"),
    pytest.param("Kq7/p?w#", id="slash ? #"),
]

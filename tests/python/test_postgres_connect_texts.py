"""What a PostgreSQL connection that cannot open shows: never a part of the password, however the URL
writes it, and a log that says what happens to the open."""

import os
import urllib.parse
import uuid

import pytest

import korvel.log_config
from korvel import Korvel, _korvel

from native_hooks import wait_for_forwarded_logs

URL = os.environ.get("KORVEL_TEST_PG_URL")
pytestmark = pytest.mark.skipif(not URL, reason="KORVEL_TEST_PG_URL is unset (start scripts/pg_server.sh)")


def with_password(password):
    """The test server's URL with `password` written into it as it is (not percent-encoded)."""
    url = urllib.parse.urlsplit(URL)
    return f"{url.scheme}://{url.username}:{password}@{url.hostname}:{url.port}{url.path}"


# libpq ended a password at its first '@' and named the rest as the host ('could not translate host
# name "FragAb@127.0.0.1"'), and took a '/' in it as the end of the host, the rest of the userinfo as
# the port ('invalid integer value "FragGa"'); the worker's start line showed the second URL as
# written.
@pytest.mark.parametrize("password", ["FragAa@FragAb", "FragGa/FragGb", "FragHa@FragHb/FragHc"],
                         ids=["at", "slash", "at and slash"])
def test_no_part_of_a_password_with_an_unencoded_at_or_slash_shows(password, caplog, monkeypatch):
    korvel.log_config.configure()
    caplog.set_level("DEBUG", logger="_korvel")
    url = with_password(password)
    with pytest.raises(RuntimeError) as raised:
        _korvel.RiDevuz(backend="postgres", db_url=url, schema="py_" + uuid.uuid4().hex[:12])
    wait_for_forwarded_logs()
    fragments = [part for part in password.replace("/", "@").split("@")]
    texts = [str(raised.value)] + [r.getMessage() for r in caplog.records]
    for text in texts:
        assert not any(f in text for f in fragments), text
    if "/" in password:
        assert "percent-encode" in str(raised.value)
    else:
        assert "password authentication failed for user" in str(raised.value)

    from korvel import app as app_module
    monkeypatch.setattr(app_module, "_storage_on_first_use", True)
    line = Korvel(backend="postgres", db_url=url)._start_line({"worker_id": "w1"})
    assert not any(f in line for f in fragments), line
    assert f"{urllib.parse.urlsplit(URL).username}:***@" in line


# A refused login fails the open at once; the log said "could not open a database connection;
# retrying", which nothing then did.
def test_a_refused_login_is_logged_as_failing_the_open(caplog):
    korvel.log_config.configure()
    caplog.set_level("WARNING", logger="_korvel")
    with pytest.raises(RuntimeError, match="password authentication failed for user"):
        _korvel.RiDevuz(backend="postgres", db_url=with_password("wrong-pw"), schema="py_" + uuid.uuid4().hex[:12])
    wait_for_forwarded_logs()
    lines = [r.getMessage() for r in caplog.records if "password authentication failed" in r.getMessage()]
    assert lines, [r.getMessage() for r in caplog.records]
    for line in lines:
        assert "retrying" not in line, line
        assert line.startswith("a database connection was refused: "), line
        assert "fail with this error at once" in line, line

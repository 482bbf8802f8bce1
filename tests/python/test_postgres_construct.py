"""RiDevuz on PostgreSQL: opening a schema, the schema gate and contract floor, and work through it.

Needs a PostgreSQL server: KORVEL_TEST_PG_URL (scripts/pg_server.sh start writes it to
/tmp/korvel-pg/url). psycopg is not needed: the queue's own methods inspect the schema.
"""

import os
import time
import urllib.parse
import uuid

import pytest

from korvel import _korvel

RiDevuz = _korvel.RiDevuz

URL = os.environ.get("KORVEL_TEST_PG_URL")
pytestmark = pytest.mark.skipif(not URL, reason="KORVEL_TEST_PG_URL is unset (start scripts/pg_server.sh)")


@pytest.fixture
def schema():
    """A schema no other test uses; the test server is thrown away with its schemas."""
    return "py_" + uuid.uuid4().hex[:12]


def test_a_fresh_schema_is_migrated_and_holds_the_queue(schema):
    queue = RiDevuz(backend="postgresql", db_url=URL, schema=schema)
    assert queue.is_migrated()
    job = queue.enqueue("send", b"\x01\x02")
    got = queue.get_job(job.id)
    assert (got.task_name, got.payload_bytes, got.status) == ("send", b"\x01\x02", "pending")
    other = RiDevuz(backend="postgres", db_url=URL, schema=schema + "_other")
    assert other.get_job(job.id) is None, "each schema is its own queue"


def test_without_auto_migrate_a_missing_schema_is_accepted_unmigrated(schema):
    queue = RiDevuz(backend="postgres", db_url=URL, schema=schema, auto_migrate=False)
    assert not queue.is_migrated()


def test_a_floor_above_this_build_fails_construction(schema):
    RiDevuz(backend="postgres", db_url=URL, schema=schema).set_setting("contract:min_sdk", "3")
    with pytest.raises(RuntimeError, match="storage requires contract 3"):
        RiDevuz(backend="postgres", db_url=URL, schema=schema)


@pytest.mark.parametrize("kwargs, exception, text", [
    (dict(schema="bad-name"), RuntimeError,
     "Invalid schema name 'bad-name': only alphanumeric characters and underscores are allowed"),
    (dict(schema=""), RuntimeError, "Schema name cannot be empty"),
    (dict(pool_size=0), RuntimeError, "max_size must be positive"),
])
def test_bad_arguments_fail_before_any_connection(kwargs, exception, text):
    with pytest.raises(exception, match=text):
        RiDevuz(backend="postgres", db_url=URL, **{"schema": "s", **kwargs})


def test_db_url_is_required():
    with pytest.raises(ValueError, match="db_url is required for postgres backend"):
        RiDevuz(backend="postgres")


def with_url(**parts):
    """The test server's URL with a password or database of its own."""
    url = urllib.parse.urlsplit(URL)
    password = parts.get("password", url.password)
    netloc = f"{url.username}:{password}@{url.hostname}:{url.port}"
    return urllib.parse.urlunsplit((url.scheme, netloc, "/" + parts.get("database", url.path.lstrip("/")), "", ""))


@pytest.mark.parametrize("parts, text", [
    (dict(password="wrong-hunter2"), 'password authentication failed for user'),
    # libpq reads an unencoded '#' or '?' as part of the password, up to the '@'.
    (dict(password="wrong#hunter2?"), 'password authentication failed for user'),
    (dict(database="no_such_database"), 'database "no_such_database" does not exist'),
], ids=["wrong password", "password with # and ?", "missing database"])
def test_a_refusal_by_the_server_is_reported_at_once(parts, text):
    started = time.monotonic()
    with pytest.raises(RuntimeError) as raised:
        RiDevuz(backend="postgres", db_url=with_url(**parts))
    # The pool's connection time-out is 10 s; a refusal does not wait for it.
    assert time.monotonic() - started < 5
    assert text in str(raised.value)
    assert "timed out" not in str(raised.value) and "hunter2" not in str(raised.value)

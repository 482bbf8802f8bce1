"""RiDevuz construction: defaults, option checks, backend choice, schema gate and contract floor."""

import math
import os
import urllib.parse

import pytest

from korvel import _korvel

import queue_db

RiDevuz = _korvel.RiDevuz

FLOOR_TEXT = ("storage requires contract 3, but this build speaks contract 2:          upgrade this process, "
              "or lower the floor from one that is already current")


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_registered_before_pyjob_with_its_docstring():
    names = list(_korvel.__all__)
    assert names.index("RiDevuz") == names.index("PyJob") - 1
    assert RiDevuz.__doc__ == "The core queue engine exposed to Python."
    assert RiDevuz.__text_signature__.startswith('(db_path=".korvel/korvel.db", workers=0,')
    assert RiDevuz.__module__ == "builtins"


def test_defaults_open_relative_file_and_repr_shows_processor_count(in_tmp):
    (in_tmp / ".korvel").mkdir()
    q = RiDevuz()
    assert (in_tmp / ".korvel" / "korvel.db").exists()
    assert "jobs" in queue_db.tables(str(in_tmp / ".korvel" / "korvel.db"))
    workers = len(os.sched_getaffinity(0))
    assert repr(q) == f"RiDevuz(db_path='.korvel/korvel.db', workers={workers})"


def test_default_path_without_its_directory_fails(in_tmp):
    # No folder is created; the error names the one that is missing.
    with pytest.raises(RuntimeError, match='cannot open database "\\.korvel/korvel\\.db": its folder "\\.korvel" '
                                           'does not exist'):
        RiDevuz()


def test_repr_shows_path_as_given_and_worker_count(in_tmp):
    assert repr(RiDevuz("it's.db", workers=3)) == "RiDevuz(db_path='it's.db', workers=3)"


def test_repr_of_a_server_queue_names_its_backend_and_url_without_the_password(backend, backend_store):
    queue = RiDevuz(**backend_store, workers=3)
    if backend == "sqlite":
        assert repr(queue) == f"RiDevuz(db_path='{backend_store['db_path']}', workers=3)"
        return
    url = backend_store["db_url"]
    password = urllib.parse.urlsplit(url).password
    shown = url.replace(f":{password}@", ":***@") if password else url
    if backend == "postgres":
        assert password, "the test URL carries a password to hide"
        assert repr(queue) == f"RiDevuz(backend='postgres', db_url='{shown}', schema='{backend_store['schema']}', workers=3)"
        assert password not in repr(queue)
    else:
        assert repr(queue) == f"RiDevuz(backend='redis', db_url='{shown}', workers=3)"


@pytest.mark.parametrize("kwargs, message", [
    (dict(result_ttl=-1, backend="nope"), "result_ttl must be non-negative"),
    (dict(default_retry=-1, result_ttl=-1), "default_retry must be non-negative"),
    (dict(default_timeout=-1), "default_timeout must be non-negative"),
    (dict(dlq_auto_retry_delay=-1, dlq_auto_retry_max=-1), "dlq_auto_retry_delay must be non-negative"),
    (dict(dlq_auto_retry_max=-1), "dlq_auto_retry_max must be non-negative"),
    (dict(result_ttl=2**62), "result_ttl too large, would overflow"),
    (dict(dlq_auto_retry_delay=2**62), "dlq_auto_retry_delay too large, would overflow"),
    (dict(retention={"job_errors": -1}), "retention windows must be non-negative"),
    (dict(retention={"job_errors": 2**62}), "retention window too large, would overflow"),
    (dict(retention={"jobs": 1}), "unknown retention table 'jobs'"),
    (dict(event_sinks_drain=-0.5), "event_sinks_drain must be a finite, non-negative number of seconds, got -0.5"),
    (dict(event_sinks_drain=math.nan), "event_sinks_drain must be a finite, non-negative number of seconds, got NaN"),
    (dict(event_sinks_drain=math.inf), "event_sinks_drain must be a finite, non-negative number of seconds, got inf"),
    (dict(event_sinks_drain=1e20),
     "event_sinks_drain must be a finite, non-negative number of seconds, got 100000000000000000000"),
    (dict(backend="SQLite"), "Unknown backend: 'SQLite'. Available backends: sqlite, postgres, redis."),
    (dict(backend="pg"), "Unknown backend: 'pg'. Available backends: sqlite, postgres, redis."),
    (dict(backend="postgres"), "db_url is required for postgres backend"),
    (dict(backend="postgresql"), "db_url is required for postgres backend"),
    (dict(backend="redis"), "db_url is required for redis backend"),
    # A server URL for another backend than the one chosen (the SQLite default included).
    (dict(db_url="redis://:hunter2@127.0.0.1:1/0"),
     "db_url is a redis URL, but backend is 'sqlite': pass backend='redis' to open it"),
    (dict(db_url="postgresql://u:hunter2@127.0.0.1:1/db"),
     "db_url is a postgres URL, but backend is 'sqlite': pass backend='postgres' to open it"),
    (dict(backend="redis", db_url="postgres://u:hunter2@127.0.0.1:1/db"),
     "db_url is a postgres URL, but backend is 'redis': pass backend='postgres' to open it"),
    (dict(backend="postgresql", db_url="unix:///tmp/redis.sock?pass=hunter2"),
     "db_url is a redis URL, but backend is 'postgresql': pass backend='redis' to open it"),
])
def test_option_errors_open_nothing(in_tmp, kwargs, message):
    with pytest.raises(ValueError) as raised:
        RiDevuz("q.db", **kwargs)
    assert str(raised.value) == message
    assert not (in_tmp / "q.db").exists()


# A server URL given where the SQLite file's path goes: no folder named after it is looked for.
@pytest.mark.parametrize("db_path, backend", [
    ("redis://:hunter2@host:6379/0", "redis"),
    ("postgresql://u:hunter2@host/db", "postgres"),
])
def test_a_server_url_given_as_the_database_path_is_refused(in_tmp, db_path, backend):
    with pytest.raises(ValueError) as raised:
        RiDevuz(db_path)
    assert str(raised.value) == (f"db_path is a {backend} URL, not the path of an SQLite file: pass the URL as "
                                 f"db_url= with backend='{backend}' to open it")


@pytest.mark.parametrize("kwargs, exception, note", [
    (dict(result_ttl=2**63), OverflowError, "while processing 'result_ttl'"),
    (dict(auto_migrate=1), TypeError, "while processing 'auto_migrate'"),
    (dict(retention=[("job_errors", 1)]), TypeError, "while processing 'retention'"),
    (dict(retention={"job_errors": "1"}), TypeError, "while processing 'retention'"),
    (dict(workers=-1), OverflowError, "while processing 'workers'"),
])
def test_conversion_errors_name_the_argument(in_tmp, kwargs, exception, note):
    with pytest.raises(exception) as raised:
        RiDevuz("q.db", **kwargs)
    assert note in getattr(raised.value, "__notes__", [])


@pytest.mark.parametrize("kwargs", [
    dict(event_sinks_drain=0), dict(event_sinks_drain=-0.0), dict(retention={}),
    dict(retention={"job_errors": 86400}), dict(scheduler_batch_size=0), dict(pool_size=50),
])
def test_accepted_options(in_tmp, kwargs):
    RiDevuz("q.db", **kwargs)


def test_without_auto_migrate_an_empty_file_stays_unmigrated(in_tmp):
    RiDevuz("q.db", auto_migrate=False)
    assert "jobs" not in queue_db.tables("q.db")


@pytest.mark.parametrize("stored, passes", [
    ("2", True), (" 2 ", True), ("+2", True), ("0", True), ("1", True),
    ("1.5", False), ("-1", False), ("", False), ("4294967296", False),
])
def test_stored_contract_floor(in_tmp, stored, passes):
    RiDevuz("q.db")
    queue_db.set_setting("q.db", "contract:min_sdk", stored)
    if passes:
        RiDevuz("q.db", auto_migrate=False)
        return
    with pytest.raises(RuntimeError) as raised:
        RiDevuz("q.db")
    assert str(raised.value).startswith("config error: contract:min_sdk holds ")
    assert "which is not a contract level" in str(raised.value)


@pytest.mark.parametrize("auto_migrate", [True, False])
def test_floor_above_this_build_fails_construction(in_tmp, auto_migrate):
    RiDevuz("q.db")
    queue_db.set_setting("q.db", "contract:min_sdk", "3")
    with pytest.raises(RuntimeError) as raised:
        RiDevuz("q.db", auto_migrate=auto_migrate)
    assert str(raised.value) == FLOOR_TEXT

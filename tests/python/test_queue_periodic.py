"""RiDevuz periodic task schedules: declaration, listing, pause, resume and delete, on SQLite."""

import inspect
import sqlite3
import time

import pytest

from korvel import _korvel

import queue_db

RiDevuz = _korvel.RiDevuz


@pytest.fixture
def db(tmp_path):
    """A path with nothing at it yet: these tests open, migrate or break the file themselves."""
    return str(tmp_path / "q.db")


DAY_MS = 86_400_000
KEYS = ["name", "task_name", "cron_expr", "queue", "enabled", "last_run", "next_run", "timezone"]


def stored(db, name, column):
    with sqlite3.connect(db) as conn:
        return conn.execute(f"SELECT {column} FROM periodic_tasks WHERE name = ?", (name,)).fetchone()[0]


def store(db, name, **columns):
    sets = ", ".join(f"{c} = ?" for c in columns)
    with sqlite3.connect(db) as conn:
        conn.execute(f"UPDATE periodic_tasks SET {sets} WHERE name = ?", (*columns.values(), name))


def test_register_new_schedule_with_defaults(db, queue):
    before = queue_db.now_ms()
    assert queue.register_periodic("nightly", "tasks.cleanup", "0 0 * * *") is None
    [entry] = queue.list_periodic()
    assert list(entry) == KEYS
    next_run = entry.pop("next_run")
    assert entry == {"name": "nightly", "task_name": "tasks.cleanup", "cron_expr": "0 0 * * *", "queue": "default",
                     "enabled": True, "last_run": None, "timezone": None}
    assert next_run % DAY_MS == 0
    assert before < next_run <= queue_db.now_ms() + DAY_MS
    assert stored(db, "nightly", "args") is None
    assert stored(db, "nightly", "kwargs") is None


def test_register_in_a_time_zone(db, queue):
    queue.register_periodic(name="ist", task_name="t", cron_expr="0 0 * * *", args=b"\x80\x05", queue="slow",
                            timezone="Asia/Kolkata")
    [entry] = queue.list_periodic()
    assert (entry["queue"], entry["timezone"]) == ("slow", "Asia/Kolkata")
    # Midnight in India (UTC+05:30, no daylight saving) is 18:30 UTC.
    assert entry["next_run"] % DAY_MS == (18 * 60 + 30) * 60_000
    assert stored(db, "ist", "args") == b"\x80\x05"


@pytest.mark.parametrize("args, expected", [(bytearray(b"ab"), b"ab"), ([1, 2, 255], b"\x01\x02\xff"), (b"", b"")])
def test_args_accept_bytes_likes(db, queue, args, expected):
    queue.register_periodic("p", "t", "@hourly", args)
    assert stored(db, "p", "args") == expected


def test_reregistering_keeps_next_run_pause_and_last_run_unless_schedule_changes(db, queue):
    queue.register_periodic("p", "t", "0 0 * * *")
    store(db, "p", next_run=123, last_run=77)
    assert queue.pause_periodic("p") is True

    queue.register_periodic("p", "t2", "0 0 * * *", b"x", "other")
    [entry] = queue.list_periodic()
    assert (entry["task_name"], entry["queue"], entry["next_run"], entry["last_run"], entry["enabled"]) == \
        ("t2", "other", 123, 77, False)
    assert stored(db, "p", "args") == b"x"

    queue.register_periodic("p", "t2", "0 12 * * *")
    [entry] = queue.list_periodic()
    assert entry["next_run"] % DAY_MS == 12 * 3_600_000
    assert (entry["last_run"], entry["enabled"]) == (77, False)

    store(db, "p", next_run=123)
    queue.register_periodic("p", "t2", "0 12 * * *", timezone="UTC")
    assert queue.list_periodic()[0]["next_run"] != 123


@pytest.mark.parametrize("cron, timezone, pattern", [
    ("not a cron", None, r"^config error: invalid cron expression 'not a cron': .+"),
    ("61 * * * *", None, r"^config error: invalid cron expression '61 \* \* \* \*': .+"),
    ("0 0 * * *", "Mars/Olympus", r"^config error: invalid timezone 'Mars/Olympus'$"),
    ("not a cron", "Mars/Olympus", r"^config error: invalid timezone 'Mars/Olympus'$"),
    ("0 0 0 1 1 ? 1999", None, r"^config error: no next run time for '0 0 0 1 1 \? 1999'$"),
    ("0 0 0 1 1 ? 1999", "Europe/Paris", r"^config error: no next run time for '0 0 0 1 1 \? 1999'$"),
])
def test_unschedulable_declarations_raise_value_error_and_store_nothing(queue, cron, timezone, pattern):
    with pytest.raises(ValueError, match=pattern):
        queue.register_periodic("p", "t", cron, timezone=timezone)
    assert queue.list_periodic() == []


@pytest.mark.parametrize("kwargs, error, message, param", [
    (dict(queue=None), TypeError, "'NoneType' object is not an instance of 'str'", "queue"),
    (dict(args="text"), TypeError, "Can't extract `str` to `Vec`", "args"),
    (dict(args=[256]), OverflowError, None, "args"),
    (dict(timezone=5), TypeError, "'int' object is not an instance of 'str'", "timezone"),
    (dict(cron_expr=None), TypeError, "'NoneType' object is not an instance of 'str'", "cron_expr"),
])
def test_register_argument_conversion(queue, kwargs, error, message, param):
    call = dict(name="p", task_name="t", cron_expr="@daily")
    call.update(kwargs)
    with pytest.raises(error) as raised:
        queue.register_periodic(**call)
    if message is not None:
        assert str(raised.value) == message
    assert raised.value.__notes__ == [f"while processing '{param}'"]
    assert queue.list_periodic() == []


def test_register_requires_three_arguments(queue):
    with pytest.raises(TypeError, match=r"^RiDevuz\.register_periodic\(\) missing 1 required positional argument: "
                                        r"'cron_expr'$"):
        queue.register_periodic("p", "t")


@pytest.mark.parametrize("method, enabled", [("pause_periodic", False), ("resume_periodic", True)])
def test_pause_and_resume_answer_whether_the_schedule_exists(queue, method, enabled):
    assert getattr(queue, method)("missing") is False
    queue.register_periodic("p", "t", "@daily")
    assert getattr(queue, method)("p") is True
    assert getattr(queue, method)(name="p") is True
    assert queue.list_periodic()[0]["enabled"] is enabled


def test_pause_keeps_next_run_and_resume_restores(queue):
    queue.register_periodic("p", "t", "@daily")
    next_run = queue.list_periodic()[0]["next_run"]
    queue.pause_periodic("p")
    queue.resume_periodic("p")
    assert queue.list_periodic()[0]["enabled"] is True
    assert queue.list_periodic()[0]["next_run"] == next_run


def test_delete_periodic(queue):
    queue.register_periodic("p", "t", "@daily")
    queue.register_periodic("q", "t", "@daily")
    assert queue.delete_periodic("p") is True
    assert queue.delete_periodic("p") is False
    assert [e["name"] for e in queue.list_periodic()] == ["q"]


def test_namespaces_see_only_their_own_schedules(db):
    plain, tenant, other = RiDevuz(db), RiDevuz(db, namespace="tenant"), RiDevuz(db, namespace="other")
    plain.register_periodic("p", "plain-task", "@daily")
    tenant.register_periodic("p", "tenant-task", "@hourly")
    assert [e["task_name"] for e in plain.list_periodic()] == ["plain-task"]
    assert [e["task_name"] for e in tenant.list_periodic()] == ["tenant-task"]
    assert other.list_periodic() == []
    for method in ("pause_periodic", "resume_periodic", "delete_periodic"):
        assert getattr(other, method)("p") is False
    assert tenant.delete_periodic("p") is True
    assert [e["task_name"] for e in plain.list_periodic()] == ["plain-task"]
    assert plain.pause_periodic("p") is True
    assert RiDevuz(db, namespace="tenant").list_periodic() == []


def test_storage_failure_raises_runtime_error(db):
    queue = RiDevuz(db, auto_migrate=False)
    for call in (lambda: queue.register_periodic("p", "t", "@daily"), queue.list_periodic,
                 lambda: queue.pause_periodic("p"), lambda: queue.delete_periodic("p")):
        with pytest.raises(RuntimeError, match="no such table: periodic_tasks"):
            call()


def test_signatures_and_docs():
    assert str(inspect.signature(RiDevuz.register_periodic)) == \
        "(self, /, name, task_name, cron_expr, args=None, queue='default', timezone=None)"
    assert RiDevuz.register_periodic.__doc__.startswith(
        "Declare a periodic task schedule, as a worker does for every\n`@queue.periodic` at start.\n\n")
    assert RiDevuz.list_periodic.__doc__ == (
        "List the periodic tasks registered in this queue's namespace, enabled or\npaused. Omits the opaque "
        "args/kwargs payloads; `last_run`/`next_run` are\nUnix milliseconds.")
    assert RiDevuz.pause_periodic.__doc__ == \
        "Pause a periodic task so it stops firing. Returns false if no task had that name."
    assert RiDevuz.resume_periodic.__doc__ == "Resume a paused periodic task. Returns false if no task had that name."
    assert RiDevuz.delete_periodic.__doc__ == \
        "Remove a periodic task. Returns false if this queue's namespace had no\ntask by that name."

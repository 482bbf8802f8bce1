"""RiDevuz worker registry, circuit breakers, event-sink counters, task logs and task metrics on SQLite,
read back from rows stored straight into the queue's file."""

import time
import uuid

import pytest

from korvel import _korvel

import queue_db

I64_MAX = 2**63 - 1
I64_MIN = -(2**63)

WORKER_KEYS = ["worker_id", "last_heartbeat", "queues", "status", "tags", "resources", "resource_health", "threads",
               "started_at", "hostname", "pid", "pool_type", "sdk", "sdk_version", "registry_fingerprint"]
BREAKER_KEYS = ["task_name", "state", "failure_count", "last_failure_at", "opened_at", "threshold", "window_ms",
                "cooldown_ms"]
LOG_KEYS = ["id", "job_id", "task_name", "level", "message", "extra", "logged_at"]
METRIC_KEYS = ["id", "task_name", "job_id", "wall_time_ns", "memory_bytes", "succeeded", "recorded_at"]


def store_worker(db, worker_id, **fields):
    queue_db.insert_row(db, "workers", worker_id=worker_id, last_heartbeat=fields.pop("last_heartbeat", queue_db.now_ms()),
                        **fields)


def store_metric(db, recorded_at, **fields):
    row = dict(id=str(uuid.uuid4()), task_name="resize", job_id="job-1", wall_time_ns=1500, memory_bytes=64,
               succeeded=1, recorded_at=recorded_at)
    row.update(fields)
    queue_db.insert_row(db, "task_metrics", **row)
    return row["id"]


def store_log(db, logged_at, **fields):
    row = dict(id=str(uuid.uuid4()), job_id="job-1", task_name="resize", level="info", message="m",
               logged_at=logged_at)
    row.update(fields)
    queue_db.insert_row(db, "task_logs", **row)
    return row["id"]


@pytest.mark.parametrize("method, signature, doc", [
    ("list_workers", "($self)", "List the workers registered in this queue's namespace."),
    ("request_worker_drain", "($self, worker_id)",
     "Ask a worker in this queue's namespace to drain. `False` when no such\nworker is registered there."),
    ("list_circuit_breakers", "($self)", "List all circuit breaker states."),
    ("event_sink_stats", "($self)",
     "Each event sink's counters for the latest worker started on this\nqueue, in configuration order: live while "
     "it runs, final once it has\nreturned. Empty until a worker with sinks has started."),
    ("write_task_log", "($self, job_id, task_name, level, message, extra=None)",
     "Write a structured log entry for a task."),
    ("get_task_logs", "($self, job_id)", "Get logs for a specific job."),
    ("query_task_logs", "($self, task_name=None, level=None, since_seconds=3600, limit=100)",
     "Query logs with filters."),
    ("get_metrics", "($self, task_name=None, since_seconds=3600)",
     "Get raw metric records for a task (or all tasks)."),
])
def test_signatures_and_docs(method, signature, doc):
    member = getattr(_korvel.RiDevuz, method)
    assert member.__text_signature__ == signature
    assert member.__doc__ == doc


# ---- Workers


def test_list_workers_shows_every_column_in_order(db, queue):
    store_worker(db, "w-full", last_heartbeat=1234, queues='["default","mail"]', status="draining", tags='["gpu"]',
                 resources='{"db":1}', resource_health='{"db":"ok"}', threads=8, started_at=1000, hostname="host-1",
                 pid=4242, pool_type="prefork", sdk="python", sdk_version="1.2.3", registry_fingerprint="abc")
    [worker] = queue.list_workers()
    assert list(worker) == WORKER_KEYS
    assert worker == {"worker_id": "w-full", "last_heartbeat": 1234, "queues": '["default","mail"]',
                      "status": "draining", "tags": '["gpu"]', "resources": '{"db":1}',
                      "resource_health": '{"db":"ok"}', "threads": 8, "started_at": 1000, "hostname": "host-1",
                      "pid": 4242, "pool_type": "prefork", "sdk": "python", "sdk_version": "1.2.3",
                      "registry_fingerprint": "abc"}


def test_worker_without_optional_columns_reads_none(db, queue):
    store_worker(db, "w-bare", last_heartbeat=99)
    [worker] = queue.list_workers()
    assert worker == {"worker_id": "w-bare", "last_heartbeat": 99, "queues": "default", "status": "active",
                      "tags": None, "resources": None, "resource_health": None, "threads": 0, "started_at": None,
                      "hostname": None, "pid": None, "pool_type": None, "sdk": None, "sdk_version": None,
                      "registry_fingerprint": None}


def test_workers_are_listed_per_namespace(db):
    store_worker(db, "w-plain")
    store_worker(db, "w-a1", namespace="a")
    store_worker(db, "w-a2", namespace="a")
    store_worker(db, "w-b", namespace="b")
    assert [w["worker_id"] for w in _korvel.RiDevuz(db).list_workers()] == ["w-plain"]
    assert sorted(w["worker_id"] for w in _korvel.RiDevuz(db, namespace="a").list_workers()) == ["w-a1", "w-a2"]
    assert _korvel.RiDevuz(db, namespace="c").list_workers() == []


def test_request_worker_drain_marks_only_workers_of_the_namespace(db):
    store_worker(db, "w-a", namespace="a")
    store_worker(db, "w-b", namespace="b")
    scoped = _korvel.RiDevuz(db, namespace="a")
    assert scoped.request_worker_drain("w-b") is False
    assert scoped.request_worker_drain(worker_id="w-a") is True
    assert scoped.list_workers()[0]["status"] == "draining"
    assert _korvel.RiDevuz(db, namespace="b").list_workers()[0]["status"] == "active"
    assert scoped.request_worker_drain("w-missing") is False


def test_request_worker_drain_argument_errors(queue):
    with pytest.raises(TypeError) as raised:
        queue.request_worker_drain(7)
    assert raised.value.__notes__ == ["while processing 'worker_id'"]
    with pytest.raises(TypeError, match=r"^RiDevuz\.request_worker_drain\(\) missing 1 required positional "
                                        r"argument: 'worker_id'$"):
        queue.request_worker_drain()


# ---- Circuit breakers


@pytest.mark.parametrize("code, name", [(0, "closed"), (1, "open"), (2, "half_open"), (3, "closed"), (-1, "closed")])
def test_breaker_state_names(db, queue, code, name):
    queue_db.insert_row(db, "circuit_breakers", task_name="resize", state=code)
    assert queue.list_circuit_breakers()[0]["state"] == name


def test_breaker_dict_shows_the_public_fields_in_order(db, queue):
    queue_db.insert_row(db, "circuit_breakers", task_name="resize", state=1, failure_count=4, last_failure_at=2000,
                        opened_at=2500, half_open_at=9000, threshold=3, window_ms=10000, cooldown_ms=30000,
                        half_open_probe_count=2)
    queue_db.insert_row(db, "circuit_breakers", task_name="mail")
    breakers = {b["task_name"]: b for b in queue.list_circuit_breakers()}
    assert list(breakers["resize"]) == BREAKER_KEYS
    assert breakers["resize"] == {"task_name": "resize", "state": "open", "failure_count": 4,
                                  "last_failure_at": 2000, "opened_at": 2500, "threshold": 3, "window_ms": 10000,
                                  "cooldown_ms": 30000}
    assert breakers["mail"] == {"task_name": "mail", "state": "closed", "failure_count": 0, "last_failure_at": None,
                                "opened_at": None, "threshold": 5, "window_ms": 60000, "cooldown_ms": 300000}


def test_breakers_are_not_divided_by_namespace(db):
    queue_db.insert_row(db, "circuit_breakers", task_name="resize")
    assert [b["task_name"] for b in _korvel.RiDevuz(db, namespace="a").list_circuit_breakers()] == ["resize"]


def test_event_sink_stats_empty_without_a_worker_run(queue):
    assert queue.event_sink_stats() == []


@pytest.mark.parametrize("method", ["list_workers", "list_circuit_breakers", "event_sink_stats"])
def test_no_argument_methods_refuse_arguments(queue, method):
    with pytest.raises(TypeError):
        getattr(queue, method)(1)


# ---- Task logs


def test_write_and_read_task_logs(queue):
    before = queue_db.now_ms()
    assert queue.write_task_log("job-1", "resize", "WARNING", "slow disk", extra='{"ms": 900}') is None
    queue.write_task_log(job_id="job-1", task_name="resize", level="info", message="done")
    queue.write_task_log("job-2", "resize", "info", "other job")
    logs = queue.get_task_logs("job-1")
    assert [list(entry) for entry in logs] == [LOG_KEYS, LOG_KEYS]
    assert sorted((e["level"], e["message"], e["extra"]) for e in logs) == [("WARNING", "slow disk", '{"ms": 900}'),
                                                                            ("info", "done", None)]
    assert all(e["job_id"] == "job-1" and e["task_name"] == "resize" for e in logs)
    assert all(before <= e["logged_at"] <= queue_db.now_ms() for e in logs)
    assert queue.get_task_logs("job-none") == []


def test_get_task_logs_in_time_order(db, queue):
    late = store_log(db, 3000)
    early = store_log(db, 1000)
    middle = store_log(db, 2000)
    assert [e["id"] for e in queue.get_task_logs("job-1")] == [early, middle, late]


def test_task_logs_follow_the_namespace(db):
    _korvel.RiDevuz(db, namespace="a").write_task_log("job-1", "resize", "info", "from a")
    assert _korvel.RiDevuz(db, namespace="b").get_task_logs("job-1") == []
    assert _korvel.RiDevuz(db, namespace="b").query_task_logs() == []
    assert [e["message"] for e in _korvel.RiDevuz(db, namespace="a").get_task_logs("job-1")] == ["from a"]


def test_query_task_logs_filters(queue):
    queue.write_task_log("job-1", "resize", "info", "one")
    queue.write_task_log("job-2", "resize", "error", "two")
    queue.write_task_log("job-3", "mail", "info", "three")
    messages = lambda **kw: sorted(e["message"] for e in queue.query_task_logs(**kw))  # noqa: E731
    assert messages() == ["one", "three", "two"]
    assert messages(task_name="resize") == ["one", "two"]
    assert messages(level="info") == ["one", "three"]
    assert messages(task_name="resize", level="info") == ["one"]
    assert messages(task_name=None, level=None) == ["one", "three", "two"]
    assert len(queue.query_task_logs(limit=2)) == 2
    assert queue.query_task_logs(limit=0) == []
    assert list(queue.query_task_logs(limit=1)[0]) == LOG_KEYS


def test_query_task_logs_time_bound(db, queue):
    now = queue_db.now_ms()
    recent = store_log(db, now - 60_000)
    old = store_log(db, now - 7_200_000)
    ancient = store_log(db, -10)
    ids = lambda **kw: {e["id"] for e in queue.query_task_logs(**kw)}  # noqa: E731
    assert ids() == {recent}
    assert ids(since_seconds=3 * 3600) == {recent, old}
    assert ids(since_seconds=I64_MAX) == {recent, old, ancient}
    assert ids(since_seconds=-3600) == set()


def test_query_task_logs_limit_must_be_non_negative(queue):
    with pytest.raises(ValueError, match="^limit must be non-negative$"):
        queue.query_task_logs(limit=-1)


@pytest.mark.parametrize("call, exc, param", [
    (lambda q: q.write_task_log("j", "t", "info", None), TypeError, "message"),
    (lambda q: q.write_task_log("j", "t", "info", "m", extra=1), TypeError, "extra"),
    (lambda q: q.write_task_log("j", None, "info", "m"), TypeError, "task_name"),
    (lambda q: q.get_task_logs(None), TypeError, "job_id"),
    (lambda q: q.query_task_logs(level=3), TypeError, "level"),
    (lambda q: q.query_task_logs(since_seconds=None), TypeError, "since_seconds"),
    (lambda q: q.query_task_logs(limit=2**63), OverflowError, "limit"),
    (lambda q: q.get_metrics(task_name=b"x"), TypeError, "task_name"),
    (lambda q: q.get_metrics(since_seconds=-(2**63) - 1), OverflowError, "since_seconds"),
])
def test_argument_conversion_errors(queue, call, exc, param):
    with pytest.raises(exc) as raised:
        call(queue)
    assert raised.value.__notes__ == [f"while processing '{param}'"]


def test_write_task_log_requires_four_arguments(queue):
    with pytest.raises(TypeError, match=r"^RiDevuz\.write_task_log\(\) missing 1 required positional argument: "
                                        r"'message'$"):
        queue.write_task_log("j", "t", "info")


# ---- Metrics


def test_get_metrics_dict_shape(db, queue):
    metric_id = store_metric(db, queue_db.now_ms() - 1000, task_name="resize", job_id="job-9", wall_time_ns=2_500_000_000,
                             memory_bytes=1 << 40, succeeded=0)
    [metric] = queue.get_metrics()
    assert list(metric) == METRIC_KEYS
    assert metric == {"id": metric_id, "task_name": "resize", "job_id": "job-9", "wall_time_ns": 2_500_000_000,
                      "memory_bytes": 1 << 40, "succeeded": False, "recorded_at": metric["recorded_at"]}
    assert metric["succeeded"] is False


def test_get_metrics_filters_by_task_and_namespace(db):
    now = queue_db.now_ms()
    plain = store_metric(db, now, task_name="resize")
    mail = store_metric(db, now, task_name="mail")
    scoped = store_metric(db, now, task_name="resize", namespace="a")
    ids = lambda q, **kw: {m["id"] for m in q.get_metrics(**kw)}  # noqa: E731
    assert ids(_korvel.RiDevuz(db)) == {plain, mail, scoped}
    assert ids(_korvel.RiDevuz(db), task_name="resize") == {plain, scoped}
    assert ids(_korvel.RiDevuz(db, namespace="a")) == {scoped}
    assert ids(_korvel.RiDevuz(db, namespace="a"), task_name="mail") == set()


LATER = {"future", "end_of_time"}


@pytest.mark.parametrize("since_seconds, expected", [
    (3600, {"recent"} | LATER),
    (3 * 3600, {"recent", "old"} | LATER),
    # Older than the epoch: the bound goes below zero.
    (int(time.time()) + 86400, {"recent", "old", "pre_epoch"} | LATER),
    # The age saturates at the largest 64-bit value, so the bound stays above the smallest one.
    (I64_MAX, {"recent", "old", "pre_epoch", "near_min"} | LATER),
    # A negative age puts the bound in the future; the smallest one saturates it at the largest time.
    (-3600, LATER),
    (I64_MIN, {"end_of_time"}),
])
def test_get_metrics_time_bound(db, queue, since_seconds, expected):
    now = queue_db.now_ms()
    rows = {"recent": now - 60_000, "old": now - 7_200_000, "pre_epoch": -1000,
            "near_min": I64_MIN + 10**13, "floor": I64_MIN, "future": now + 7_200_000, "end_of_time": I64_MAX}
    ids = {store_metric(db, at, job_id=name): name for name, at in rows.items()}
    assert {ids[m["id"]] for m in queue.get_metrics(since_seconds=since_seconds)} == expected

"""RiDevuz topics: publishing, subscriptions, declared topics and the elected sweep of ephemeral
subscriptions, on every backend (the backend_queue fixture)."""

import math
import sqlite3
import sys
import threading
import time

import pytest

from korvel import _korvel

from queue_db import insert_row, now_ms

pytestmark = pytest.mark.area("topics")


def next_millisecond():
    start = now_ms()
    while now_ms() == start:
        pass


def job_view(job):
    return (job.task_name, job.queue, job.payload_bytes, job.unique_key, job.notes, job.metadata)


# ---- publishing

def test_publish_fans_out_to_fanout_subscriptions_and_appends_for_log_ones(backend_queue):
    q = backend_queue
    q.register_subscription("orders", "billing", "bill", queue="payments")
    q.register_subscription("orders", "audit", "unused", mode="log")

    first = q.publish("orders", b"P", idempotency_key="k1", metadata="m", notes='{"x":1}')
    assert [job_view(j) for j in first] == [
        ("bill", "payments", b"P", "k1::6:7:ordersbilling", '{"subscription":"billing","topic":"orders","x":1}', "m")]
    assert q.get_job(first[0].id).status == "pending"

    # The same key again: the held job comes back, and the log (not deduplicated) grows.
    again = q.publish("orders", bytearray(b"P"), idempotency_key="k1", notes='{"x":1}')
    assert [j.id for j in again] == [first[0].id]
    assert [(m[1], m[2], m[3]) for m in q.read_topic_messages("orders", "audit", 10)] == [
        (b"P", "m", '{"x":1}'), (b"P", None, '{"x":1}')]
    assert q.stats()["pending"] == 1


@pytest.mark.parametrize("notes, expected", [
    (None, '{"subscription":"s","topic":"t"}'),
    ("[1, 2]", '{"subscription":"s","topic":"t"}'),
    ("not json", '{"subscription":"s","topic":"t"}'),
    ('{"topic":"mine","b":[1],"a":null}', '{"a":null,"b":[1],"subscription":"s","topic":"t"}'),
])
def test_fanout_notes_carry_the_routing_members_in_key_order(backend_queue, notes, expected):
    backend_queue.register_subscription("t", "s", "task")
    [job] = backend_queue.publish("t", b"", notes=notes)
    assert job.notes == expected
    assert backend_queue.get_job(job.id).notes == expected


def test_fanout_follows_creation_order_and_skips_paused_subscriptions(backend_queue):
    q = backend_queue
    q.register_subscription("t", "b", "task_b")
    next_millisecond()
    q.register_subscription("t", "a", "task_a")
    q.register_subscription("t", "logged", "unused", mode="log")
    assert [j.task_name for j in q.publish("t", b"1")] == ["task_b", "task_a"]

    assert q.set_subscription_active("t", "b", False) is True
    assert [j.task_name for j in q.publish("t", b"2")] == ["task_a"]
    assert [s[1] for s in q.list_subscriptions("t")] == ["a", "logged"]
    assert {s[1]: s[4] for s in q.list_subscriptions()} == {"a": True, "b": False, "logged": True}
    assert q.set_subscription_active("t", "b", True) is True
    assert sorted(j.task_name for j in q.publish("t", b"3")) == ["task_a", "task_b"]
    assert q.set_subscription_active("t", "nobody", True) is False


def test_delivery_settings_come_from_the_publish_then_the_subscription_then_the_queue(open_backend_queue):
    q = open_backend_queue(default_timeout=60, default_priority=2, default_retry=4)
    q.register_subscription("t", "plain", "task")
    q.register_subscription("t", "tuned", "task", priority=7, max_retries=1, timeout_ms=1500)
    settings = lambda jobs: sorted((j.priority, j.max_retries, j.timeout_ms) for j in jobs)  # noqa: E731
    assert settings(q.publish("t", b"")) == [(2, 4, 60000), (7, 1, 1500)]
    assert settings(q.publish("t", b"", priority=9, max_retries=0, timeout=10)) == [(9, 0, 10000)] * 2


def test_fanout_jobs_pass_the_namespace_quota(open_backend_queue):
    open_backend_queue().set_setting("quota:ns:4:drop", '{"max_pending": 2, "on_excess": "drop"}')
    open_backend_queue().set_setting("quota:ns:4:keep", '{"max_pending": 1, "on_excess": "reject"}')
    dropping = open_backend_queue(namespace="drop")
    dropping.register_subscription("t", "a", "task_a")
    next_millisecond()
    dropping.register_subscription("t", "b", "task_b")
    assert [(j.status, j.namespace) for j in dropping.publish("t", b"x")] == [("pending", "drop")] * 2
    # A publish's jobs are admitted together: over the quota, each comes back as its dead record.
    shed = dropping.publish("t", b"x")
    assert [(j.task_name, j.status) for j in shed] == [("task_a", "dead"), ("task_b", "dead")]
    assert all("max_pending 2" in j.error for j in shed)
    assert dropping.stats()["pending"] == 2

    rejecting = open_backend_queue(namespace="keep")
    rejecting.register_subscription("t", "log", "unused", mode="log")
    with pytest.raises(RuntimeError):
        rejecting.publish("t", b"y")
    assert rejecting.stats()["pending"] == 0
    # The log append came before the refused enqueue and stays.
    assert [m[1] for m in rejecting.read_topic_messages("t", "log", 10)] == [b"y"]


def test_publish_to_a_topic_nobody_reads_stores_nothing_but_a_declared_log_topic_keeps_it(backend_queue):
    q = backend_queue
    assert q.publish("nobody", b"x") == []
    q.declare_topic("kept", "log", retention_ms=60000)
    assert q.publish("kept", b"y", metadata="m") == []
    # A log subscription registered later reads from the start of the log.
    q.register_subscription("kept", "reader", "unused", mode="log")
    q.register_subscription("nobody", "reader", "unused", mode="log")
    assert [(m[1], m[2]) for m in q.read_topic_messages("kept", "reader", 10)] == [(b"y", "m")]
    assert q.read_topic_messages("nobody", "reader", 10) == []
    assert q.stats()["pending"] == 0


def test_publish_time_arguments(backend_queue):
    q = backend_queue
    q.register_subscription("t", "s", "task")
    before = now_ms()
    [job] = q.publish("t", b"", delay_seconds=-0.0, expires=0)
    assert before <= job.scheduled_at <= now_ms()
    before = now_ms()
    [job] = q.publish("t", b"", delay_seconds=2.5)
    assert before + 2500 <= job.scheduled_at <= now_ms() + 2500


@pytest.mark.parametrize("kwargs, message", [
    (dict(delay_seconds=math.nan), "delay_seconds must be a finite non-negative number"),
    (dict(delay_seconds=-1), "delay_seconds must be a finite non-negative number"),
    (dict(delay_seconds=math.inf), "delay_seconds must be a finite non-negative number"),
    (dict(delay_seconds=1e300), "delay_seconds too large, would overflow"),
    (dict(expires=-0.5), "expires must be a finite non-negative number"),
    (dict(expires=1e300), "expires too large, would overflow"),
    (dict(result_ttl=2**62), "result_ttl too large, would overflow"),
    (dict(timeout=-(2**62)), "timeout too large, would overflow"),
    # The checks run in order: the first bad value is the one reported.
    (dict(timeout=2**62, delay_seconds=math.nan), "delay_seconds must be a finite non-negative number"),
    (dict(timeout=2**62, result_ttl=2**62), "result_ttl too large, would overflow"),
])
def test_publish_refuses_time_arguments_before_storing_anything(backend_queue, kwargs, message):
    q = backend_queue
    q.register_subscription("t", "s", "task")
    q.register_subscription("t", "log", "unused", mode="log")
    with pytest.raises(ValueError) as raised:
        q.publish("t", b"x", **kwargs)
    assert str(raised.value) == message
    assert q.stats()["pending"] == 0 and q.read_topic_messages("t", "log", 10) == []


# ---- subscriptions and declared topics

def test_registering_again_replaces_the_settings_and_unsubscribe_removes(backend_queue):
    q = backend_queue
    q.register_subscription("t", "s", "first", queue="q1", priority=1)
    q.register_subscription("t", "s", "second", queue="q2")
    assert q.list_subscriptions() == [("t", "s", "second", "q2", True, True)]
    [job] = q.publish("t", b"")
    assert (job.task_name, job.queue, job.priority) == ("second", "q2", 0)
    assert q.unsubscribe("t", "s") is True
    assert q.unsubscribe("t", "s") is False
    assert q.list_subscriptions() == [] and q.publish("t", b"") == []


@pytest.mark.parametrize("kwargs, message", [
    (dict(durable=False), "an ephemeral subscription (durable=false) requires owner_worker_id"),
    (dict(mode="LOG"), "unknown subscription mode 'LOG' (expected 'fanout' or 'log')"),
    (dict(mode=" log"), "unknown subscription mode ' log' (expected 'fanout' or 'log')"),
])
def test_register_subscription_refusals_store_nothing(backend_queue, kwargs, message):
    with pytest.raises(ValueError) as raised:
        backend_queue.register_subscription("t", "s", "task", **kwargs)
    assert str(raised.value) == message
    assert backend_queue.list_subscriptions() == []


def test_declared_topics(backend_queue):
    q = backend_queue
    before = now_ms()
    assert q.declare_topic("events", "log", retention_ms=5000) is None
    [(name, mode, retention, created)] = q.list_declared_topics()
    assert (name, mode, retention) == ("events", "log", 5000) and before <= created <= now_ms()
    q.declare_topic("events", "log")
    assert q.list_declared_topics() == [("events", "log", None, created)]


@pytest.mark.parametrize("args, exception, message", [
    (("t", "fanout"), RuntimeError, 'config error: only "log" topics are declarable, got Fanout'),
    (("t", "fanout", -1), RuntimeError, 'config error: only "log" topics are declarable, got Fanout'),
    (("t", "log", -1), RuntimeError, "config error: topic retention_ms must be non-negative"),
    (("t", "Log"), ValueError, "unknown subscription mode 'Log' (expected 'fanout' or 'log')"),
])
def test_declare_topic_refusals(backend_queue, args, exception, message):
    with pytest.raises(exception) as raised:
        backend_queue.declare_topic(*args)
    assert str(raised.value) == message
    assert backend_queue.list_declared_topics() == []


@pytest.mark.parametrize("call, exception, message, argument", [
    (lambda q: q.publish("t", "text"), TypeError, "Can't extract `str` to `Vec`", "payload"),
    (lambda q: q.publish(5, b""), TypeError, "'int' object is not an instance of 'str'", "topic"),
    (lambda q: q.publish("t", b"", priority=2**31), OverflowError,
     "Python int out of range for a 32-bit signed integer", "priority"),
    (lambda q: q.publish("t", b"", delay_seconds="soon"), TypeError, "must be real number, not str", "delay_seconds"),
    (lambda q: q.register_subscription("t", "s", "task", durable=1), TypeError,
     "'int' object is not an instance of 'bool'", "durable"),
    (lambda q: q.set_subscription_active("t", "s", None), TypeError,
     "'NoneType' object is not an instance of 'bool'", "active"),
    (lambda q: q.lease_topic_messages("t", "s", 1, 2**63), OverflowError,
     "Python int out of range for a 64-bit signed integer", "visibility_ms"),
    (lambda q: q.read_topic_messages("t", "s", "10"), TypeError, "'str' object is not an instance of 'int'", "limit"),
    (lambda q: q.declare_topic("t", "log", retention_ms=1.5), TypeError,
     "'float' object is not an instance of 'int'", "retention_ms"),
])
def test_arguments_of_the_wrong_type_are_refused_by_name(backend_queue, call, exception, message, argument):
    with pytest.raises(exception) as raised:
        call(backend_queue)
    assert str(raised.value) == message
    assert raised.value.__notes__ == [f"while processing '{argument}'"]


def test_a_missing_argument_is_named(queue):
    with pytest.raises(TypeError) as raised:
        queue.register_subscription("t", "s")
    assert str(raised.value) == "RiDevuz.register_subscription() missing 1 required positional argument: 'task_name'"


# ---- the elected sweep of ephemeral subscriptions

def test_only_the_elected_reaper_sweeps(backend_queue):
    q = backend_queue
    q.register_subscription("t", "mine", "task", durable=False, owner_worker_id="gone")
    assert q.acquire_lock("korvel:reaper", "w2", 15000)
    held = q.get_lock_info("korvel:reaper")
    next_millisecond()
    assert q.reap_ephemeral_subscriptions("w1") == 0
    assert q.get_lock_info("korvel:reaper") == held
    # The holder extends the lock and sweeps; a subscription younger than a minute survives even
    # though its owner never beat.
    assert q.reap_ephemeral_subscriptions("w2") == 0
    extended = q.get_lock_info("korvel:reaper")
    assert extended["owner_id"] == "w2" and extended["expires_at"] > held["expires_at"]
    assert q.reap_ephemeral_subscriptions() == 0
    assert [s[1] for s in q.list_subscriptions()] == ["mine"]


def test_sweep_drops_old_ephemeral_subscriptions_of_dead_owners_only(queue, db):
    """SQLite only: the worker row and the subscriptions' age are written in the file."""
    insert_row(db, "workers", worker_id="alive", queues="default", status="active", last_heartbeat=now_ms())
    queue.register_subscription("t", "dead_owner", "task", durable=False, owner_worker_id="gone")
    queue.register_subscription("t", "live_owner", "task", durable=False, owner_worker_id="alive")
    queue.register_subscription("t", "durable_owned", "task", owner_worker_id="gone")
    queue.register_subscription("t", "durable", "task")
    with sqlite3.connect(db) as conn:
        conn.execute("UPDATE topic_subscriptions SET created_at = created_at - 120000")
    assert queue.reap_ephemeral_subscriptions("w1") == 1
    assert sorted(s[1] for s in queue.list_subscriptions()) == ["durable", "durable_owned", "live_owner"]
    assert queue.reap_ephemeral_subscriptions("w1") == 0


# ---- the interpreter lock

@pytest.mark.parametrize("call", [
    lambda q: q.publish("t", b"x"),
    lambda q: q.lease_topic_messages("t", "log", 10, 1000),
    lambda q: q.declare_topic("d", "log"),
])
def test_storage_work_runs_without_the_interpreter_lock(queue, db, call):
    """SQLite only: the test holds the database's write lock. A member that kept the interpreter
    lock while waiting for it would keep this thread from releasing it, and time out."""
    queue.register_subscription("t", "s", "task")
    queue.register_subscription("t", "log", "unused", mode="log")
    queue.publish("t", b"first")
    holder = sqlite3.connect(db, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    entered = threading.Event()
    outcome = []

    def run():
        entered.set()
        try:
            outcome.append(call(queue))
        except Exception as exc:  # reported below
            outcome.append(exc)

    worker = threading.Thread(target=run)
    worker.start()
    entered.wait()
    # This thread runs again only while the member waits for the lock without the interpreter lock.
    while worker.is_alive() and getattr(sys._current_frames().get(worker.ident), "f_code", None) is not call.__code__:
        time.sleep(0.001)
    holder.execute("COMMIT")
    holder.close()
    worker.join()
    assert not isinstance(outcome[0], Exception), outcome


# ---- the members' text signatures and docstrings

MEMBERS = {
    "publish": (
        "($self, topic, payload, idempotency_key=None, metadata=None, notes=None, priority=None, "
        "delay_seconds=None, max_retries=None, timeout=None, expires=None, result_ttl=None)",
        "Publish a payload to a topic: one job per active subscription.\n"
        "Returns the created jobs \u2014 empty when nothing is subscribed."),
    "register_subscription": (
        '($self, topic, subscription_name, task_name, queue="default", durable=True, owner_worker_id=None, '
        'priority=None, max_retries=None, timeout_ms=None, mode="fanout")',
        "Insert or update a topic subscription (idempotent on topic + name).\n\n"
        "`priority`/`max_retries`/`timeout_ms` (already in milliseconds) persist\n"
        "the subscriber task's own delivery settings so a producer-only process\n"
        "can apply them without loading the task."),
    "list_subscriptions": (
        "($self, topic=None)", "List subscriptions \u2014 all of them, or only a topic's active ones."),
    "unsubscribe": ("($self, topic, subscription_name)", "Remove a subscription. Returns false if none matched."),
    "set_subscription_active": (
        "($self, topic, subscription_name, active)",
        "Pause (false) or resume (true) a subscription without unregistering it."),
    "declare_topic": (
        "($self, name, mode, retention_ms=None)",
        "Declare a topic (idempotent). A declared log topic retains its publishes\n"
        "even with no subscriber; `retention_ms` bounds a sub-less backlog."),
    "list_declared_topics": ("($self)", "Every declared topic: `(name, mode, retention_ms, created_at)`."),
    "reap_ephemeral_subscriptions": (
        "($self, worker_id=None)",
        "Drop ephemeral subscriptions whose owning worker is gone. Runs on the\n"
        "heartbeat cadence, after `reap_dead_workers` has pruned the registry.\n\n"
        "Gated behind the same reaper election as the dead-worker reap: only the\n"
        "leader sweeps, so the scan runs once per cluster rather than once per\n"
        "worker. A non-leader returns 0. `worker_id` is the election owner."),
    "read_topic_messages": (
        "($self, topic, subscription_name, limit)",
        "Messages after a log subscription's cursor, oldest first, `<= limit`:\n"
        "`(id, payload, metadata, notes, created_at)`. Cursor resolved server-side."),
    "ack_topic_cursor": (
        "($self, topic, subscription_name, cursor)",
        "Advance a log subscription's cursor to `cursor` (monotonic). Returns\nfalse when nothing advanced."),
    "lease_topic_messages": (
        "($self, topic, subscription_name, limit, visibility_ms)",
        "Lease up to `limit` available messages for `visibility_ms`, tracking\n"
        "per-message state so a nack or lease timeout redelivers just that message.\n"
        "Returns `(id, payload, metadata, notes, created_at)` tuples."),
    "ack_message": (
        "($self, topic, subscription_name, message_id)",
        "Ack one leased message \u2014 done, never redelivered. False if nothing to ack."),
    "nack_message": (
        "($self, topic, subscription_name, message_id)",
        "Nack one leased message \u2014 redeliver it now. False if nothing to nack."),
    "topic_log_stats": (
        "($self)",
        "Per-log-subscription lag snapshot:\n`(topic, subscription, cursor, lag, oldest_unacked_age_ms)`."),
    "topic_backlog_stats": (
        "($self)",
        "Backlog/lag snapshot per subscription:\n"
        "`(topic, subscription, task_name, queue, active, durable, pending,\n"
        "running, dead, oldest_pending_age_ms)`."),
}


@pytest.mark.parametrize("name", sorted(MEMBERS))
def test_member_signature_and_doc(name):
    member = getattr(_korvel.RiDevuz, name)
    assert (member.__text_signature__, member.__doc__) == MEMBERS[name]

"""RiDevuz.enqueue, enqueue_batch and replay_job on the embedded SQLite backend."""

import decimal
import json
import math
import sqlite3
import threading
import time

import pytest

from korvel import _korvel

import queue_db

I64_MAX = 2**63 - 1
I64_MIN = -(2**63)


def stored(db, job_id, *columns):
    with sqlite3.connect(db) as conn:
        return conn.execute(f"SELECT {', '.join(columns)} FROM jobs WHERE id = ?", (job_id,)).fetchone()


def job_count(db):
    with sqlite3.connect(db) as conn:
        return conn.execute("SELECT COUNT(*) FROM jobs").fetchone()[0]


# ---- enqueue


def test_enqueue_defaults_come_from_the_queue(db):
    queue = _korvel.RiDevuz(db, default_retry=7, default_timeout=12, default_priority=3)
    before = queue_db.now_ms()
    job = queue.enqueue("send", b"\x01\x02")
    after = queue_db.now_ms()
    assert isinstance(job, _korvel.PyJob)
    assert (job.queue, job.task_name, job.payload_bytes, job.status) == ("default", "send", b"\x01\x02", "pending")
    assert (job.priority, job.max_retries, job.timeout_ms, job.retry_count) == (3, 7, 12000, 0)
    assert before <= job.scheduled_at <= after
    assert job.namespace is None and job.unique_key is None and job.metadata is None
    assert stored(db, job.id, "expires_at", "result_ttl_ms") == (None, None)
    assert queue.get_dependencies(job.id) == []
    assert _korvel.RiDevuz(str(db) + "2").enqueue("t", b"").timeout_ms == 300000


def test_enqueue_stores_every_option(db, queue):
    parent = queue.enqueue("first", b"")
    before = queue_db.now_ms()
    job = queue.enqueue("second", bytearray(b"ab"), queue="mail", priority=-4, delay_seconds=60, max_retries=0,
                        timeout=5, unique_key="u1", metadata='{"k": 1}', notes="n", depends_on=(parent.id,),
                        expires=30, result_ttl=9)
    assert job.payload_bytes == b"ab"
    assert (job.queue, job.priority, job.max_retries, job.timeout_ms) == ("mail", -4, 0, 5000)
    assert (job.unique_key, job.metadata, job.notes) == ("u1", '{"k": 1}', "n")
    scheduled, expires_at, ttl = stored(db, job.id, "scheduled_at", "expires_at", "result_ttl_ms")
    # Both times count from the moment of the call: the expiry lies before the scheduled time.
    assert before + 60000 <= scheduled and before + 30000 <= expires_at < scheduled
    assert ttl == 9000
    assert queue.get_dependencies(job.id) == [parent.id]
    assert queue.get_dependents(parent.id) == [job.id]


def test_enqueue_on_a_namespaced_queue_carries_its_namespace(db):
    job = _korvel.RiDevuz(db, namespace="tenant-a").enqueue("t", memoryview(b"\x01\x02\xff"))
    assert (job.namespace, job.payload_bytes) == ("tenant-a", b"\x01\x02\xff")


@pytest.mark.parametrize("delay", [0, -0.0])
def test_zero_delay_is_due_now(queue, delay):
    before = queue_db.now_ms()
    job = queue.enqueue("t", b"", delay_seconds=delay)
    assert before <= job.scheduled_at <= queue_db.now_ms()


def test_delay_takes_any_object_with_a_float_value(db, queue):
    job = queue.enqueue("t", b"", delay_seconds=decimal.Decimal("2.5"), expires=0.0)
    scheduled, expires_at = stored(db, job.id, "scheduled_at", "expires_at")
    assert scheduled - expires_at == 2500
    with pytest.raises(TypeError):
        queue.enqueue("t", b"", delay_seconds="2.5")


def test_delay_is_truncated_to_whole_milliseconds(db, queue):
    # Both count from one reading of the clock: 1000.9 ms and 0.1 ms truncate to 1000 and 0.
    job = queue.enqueue("t", b"", delay_seconds=1.0009, expires=0.0001)
    scheduled, expires_at = stored(db, job.id, "scheduled_at", "expires_at")
    assert scheduled - expires_at == 1000


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"delay_seconds": -1}, "delay_seconds must be a finite non-negative number"),
        ({"delay_seconds": math.inf}, "delay_seconds must be a finite non-negative number"),
        ({"delay_seconds": math.nan}, "delay_seconds must be a finite non-negative number"),
        ({"delay_seconds": 1e16}, "delay_seconds too large"),
        ({"delay_seconds": 9223372036854776.0}, "delay_seconds too large, would overflow"),
        ({"expires": -0.5}, "expires must be a finite non-negative number"),
        ({"expires": 1e17}, "expires too large"),
        ({"expires": 9223372036854776.0}, "expires too large, would overflow"),
        ({"result_ttl": 2**62}, "result_ttl too large, would overflow"),
        ({"timeout": 2**62}, "timeout too large, would overflow"),
        # A negative duration or count means nothing a run could use.
        ({"timeout": -5}, "timeout must be non-negative"),
        ({"result_ttl": -1}, "result_ttl must be non-negative"),
        ({"max_retries": -1}, "max_retries must be non-negative"),
        ({"debounce_key": "k", "debounce_window_ms": 10},
         "debounce_key, debounce_window_ms and debounce_max_wait_ms must be supplied together"),
        ({"debounce_window_ms": 10},
         "debounce_key, debounce_window_ms and debounce_max_wait_ms must be supplied together"),
        ({"debounce_replace_payload": True},
         "debounce_replace_payload and debounce_max_pending require debounce_key, debounce_window_ms and "
         "debounce_max_wait_ms"),
        ({"debounce_max_pending": 3},
         "debounce_replace_payload and debounce_max_pending require debounce_key, debounce_window_ms and "
         "debounce_max_wait_ms"),
        # The checks run in order: the debounce trio is reported before a bad delay.
        ({"delay_seconds": -1, "debounce_window_ms": 1},
         "debounce_key, debounce_window_ms and debounce_max_wait_ms must be supplied together"),
    ],
)
def test_enqueue_refusals_store_nothing(db, queue, kwargs, message):
    with pytest.raises(ValueError) as raised:
        queue.enqueue("t", b"", **kwargs)
    assert str(raised.value) == message
    assert job_count(db) == 0


def test_a_timeout_of_zero_is_stored_as_no_deadline(db, queue):
    assert queue.enqueue("t", b"", timeout=0).timeout_ms == 0


BYTES_LIKE = "a bytes-like object (bytes, bytearray or memoryview) is required"


@pytest.mark.parametrize(
    "kwargs, exception, text",
    [
        ({"payload": "text"}, TypeError, "Can't extract `str` to `Vec`"),
        # Arguments passed as they are, not pickled: the worker could only fail the job.
        ({"payload": (1, 2)}, TypeError, f"{BYTES_LIKE}, not 'tuple'"),
        ({"payload": [1, 2]}, TypeError, f"{BYTES_LIKE}, not 'list'"),
        ({"payload": None}, TypeError, None),
        ({"depends_on": "abc"}, TypeError, "Can't extract `str` to `Vec`"),
        ({"depends_on": {"a"}}, TypeError, None),
        ({"debounce_replace_payload": None}, TypeError, None),
        ({"priority": 2**31}, OverflowError, None),
        ({"queue": None}, TypeError, None),
    ],
)
def test_enqueue_conversion_errors_name_the_argument(db, queue, kwargs, exception, text):
    args = {"task_name": "t", "payload": b""} | kwargs
    with pytest.raises(exception) as raised:
        queue.enqueue(**args)
    if text is not None:
        assert str(raised.value) == text
    name = next(iter(kwargs))
    assert raised.value.__notes__ == [f"while processing '{name}'"]
    assert job_count(db) == 0


def test_enqueue_binding_errors(queue):
    with pytest.raises(TypeError, match=r"RiDevuz.enqueue\(\) missing 1 required positional argument: 'payload'"):
        queue.enqueue("t")
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'delay'"):
        queue.enqueue("t", b"", delay=1)


def test_depends_on_none_and_empty_give_no_dependencies(queue):
    for value in (None, []):
        assert queue.get_dependencies(queue.enqueue("t", b"", depends_on=value).id) == []


def test_missing_dependency_is_an_engine_error(db, queue):
    with pytest.raises(RuntimeError):
        queue.enqueue("t", b"", depends_on=["no-such-job"])
    assert job_count(db) == 0


def test_unique_key_returns_the_live_job(queue):
    first = queue.enqueue("t", b"1", unique_key="same")
    again = queue.enqueue("t", b"2", unique_key="same")
    assert again.id == first.id and again.payload_bytes == b"1"
    assert queue.enqueue("t", b"3", unique_key="other").id != first.id


def test_debounce_collapses_a_burst_into_one_job(db, queue):
    window = dict(debounce_key="burst", debounce_window_ms=60000, debounce_max_wait_ms=120000)
    first = queue.enqueue("t", b"1", **window)
    second = queue.enqueue("t", b"2", debounce_replace_payload=True, **window)
    assert second.id == first.id and second.payload_bytes == b"2"
    assert job_count(db) == 1
    assert second.scheduled_at >= first.scheduled_at


def test_unique_key_with_a_debounce_takes_the_debounced_road(db, queue):
    window = dict(debounce_key="d", debounce_window_ms=1000, debounce_max_wait_ms=5000)
    first = queue.enqueue("t", b"", unique_key="u", **window)
    again = queue.enqueue("t", b"", unique_key="u", **window)
    assert again.id == first.id and first.unique_key == "u"


def test_invalid_debounce_window_is_the_engines_error(db, queue):
    with pytest.raises(RuntimeError):
        queue.enqueue("t", b"", debounce_key="d", debounce_window_ms=0, debounce_max_wait_ms=5)
    assert job_count(db) == 0


def quota(db, namespace, document):
    queue_db.set_setting(db, f"quota:ns:{len(namespace.encode())}:{namespace}", json.dumps(document))


def test_a_namespace_over_quota_sheds_or_rejects(db):
    _korvel.RiDevuz(db)
    quota(db, "drop", {"max_pending": 1, "on_excess": "drop"})
    quota(db, "keep", {"max_pending": 1, "on_excess": "reject"})
    dropping = _korvel.RiDevuz(db, namespace="drop")
    assert dropping.enqueue("t", b"").status == "pending"
    shed = dropping.enqueue("t", b"x")
    assert shed.status == "dead" and "max_pending 1" in shed.error
    with sqlite3.connect(db) as conn:
        (metadata,) = conn.execute("SELECT metadata FROM dead_letter WHERE original_job_id = ?",
                                   (shed.id,)).fetchone()
    assert json.loads(metadata) == {"shed": "quota"}

    rejecting = _korvel.RiDevuz(db, namespace="keep")
    rejecting.enqueue("t", b"")
    with pytest.raises(RuntimeError):
        rejecting.enqueue("t", b"")
    assert rejecting.stats()["pending"] == 1


# ---- enqueue_batch


def test_batch_fills_entries_from_partial_lists(db):
    queue = _korvel.RiDevuz(db, default_priority=2, namespace="ns")
    before = queue_db.now_ms()
    jobs = queue.enqueue_batch(["a", "b", "c"], [b"1", bytearray(b"2"), memoryview(b"\x03")], queues=("mail",),
                               priorities=[None, 9], unique_keys=[None, "k"], metadata_list=["m"],
                               notes_list=[None, None, "n", "ignored"])
    assert [j.task_name for j in jobs] == ["a", "b", "c"]
    assert [j.payload_bytes for j in jobs] == [b"1", b"2", b"\x03"]
    assert [j.queue for j in jobs] == ["mail", "default", "default"]
    assert [j.priority for j in jobs] == [2, 9, 2]
    assert [j.unique_key for j in jobs] == [None, "k", None]
    assert [j.metadata for j in jobs] == ["m", None, None]
    assert [j.notes for j in jobs] == [None, None, "n"]
    assert {j.namespace for j in jobs} == {"ns"}
    assert all(before <= j.scheduled_at <= queue_db.now_ms() for j in jobs)
    assert all(queue.get_dependencies(j.id) == [] for j in jobs)


def test_batch_lenient_times(db, queue):
    jobs = queue.enqueue_batch(["t"] * 5, [b""] * 5, delay_seconds_list=[-5, math.nan, 1e300, None, 2],
                               expires_list=[-1, None, 1e300], result_ttl_list=[2**62, -(2**62), 3])
    rows = [stored(db, j.id, "scheduled_at", "expires_at", "result_ttl_ms") for j in jobs]
    now = rows[0][0]  # one reading of the clock for the whole batch
    assert rows[0] == (now, None, I64_MAX)
    assert rows[1][0] == now and rows[1][2] == I64_MIN
    assert rows[2] == (I64_MAX, I64_MAX, 3000)
    assert rows[3][0] == now and rows[4][0] == now + 2000


def test_batch_refusals_store_nothing(db, queue):
    with pytest.raises(ValueError, match="^task_names and payloads must have the same length$"):
        queue.enqueue_batch(["a", "b"], [b""])
    with pytest.raises(ValueError, match="^timeout too large, would overflow$"):
        queue.enqueue_batch(["a", "b"], [b"", b""], timeouts=[1, 2**62])
    with pytest.raises(TypeError) as raised:
        queue.enqueue_batch(["a"], [b""], queues=[None])
    assert raised.value.__notes__ == ["while processing 'queues'"]
    with pytest.raises(TypeError, match="^a bytes-like object .* is required, not 'tuple'") as raised:
        queue.enqueue_batch(["a", "b"], [b"", (1, 2)])
    assert raised.value.__notes__ == ["while processing 'payloads'"]
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        queue.enqueue_batch("ab", [b"", b""])
    assert job_count(db) == 0


def test_empty_batch_returns_an_empty_list(queue):
    assert queue.enqueue_batch([], []) == []


def pending_ids(queue):
    return sorted(j.id for j in queue.list_jobs(status="pending", limit=100))


@pytest.mark.parametrize(("keys", "size"), [
    (["k1", "held"], 0),
    (["k1", "k2", "k1"], 0),
    ([f"k{i}" for i in range(250)] + ["held"], 0),
    (["k1", "k2", "held"], 400_000),
], ids=["held by a live job", "given twice", "held, in a batch of many jobs", "held, in a batch of large jobs"])
def test_a_batch_whose_unique_keys_collide_is_refused_whole(backend_queue, keys, size):
    held = backend_queue.enqueue("t", b"", unique_key="held").id
    with pytest.raises(RuntimeError, match="^storage error: "):
        backend_queue.enqueue_batch(["t"] * len(keys), [bytes(size)] * len(keys), unique_keys=keys)
    assert pending_ids(backend_queue) == [held]
    fresh = backend_queue.enqueue("t", b"", unique_key=keys[0]).id  # the refused batch took no key
    assert pending_ids(backend_queue) == sorted([held, fresh])


def test_a_key_taken_by_a_batch_holds_for_every_later_enqueue(backend_queue):
    jobs = backend_queue.enqueue_batch(["t"] * 3, [b""] * 3, unique_keys=["a", None, "b"])
    assert backend_queue.enqueue("t", b"", unique_key="a").id == jobs[0].id
    assert backend_queue.enqueue("t", b"", unique_key="b").id == jobs[2].id
    with pytest.raises(RuntimeError, match="^storage error: "):
        backend_queue.enqueue_batch(["t"], [b""], unique_keys=["b"])
    assert pending_ids(backend_queue) == sorted(j.id for j in jobs)


# ---- replay_job


def test_replay_copies_the_job_under_a_new_id(db, queue):
    source_id = queue_db.insert_job(db, status="complete", queue="mail", task_name="send", payload=b"p",
                                    priority=5, max_retries=1, timeout_ms=7000, metadata='{"old": true}',
                                    notes="n", error="boom", unique_key="u", result_ttl_ms=50)
    replay_id = queue.replay_job(source_id)
    assert isinstance(replay_id, str) and replay_id != source_id
    replay = queue.get_job(replay_id)
    assert (replay.status, replay.queue, replay.task_name, replay.payload_bytes) == ("pending", "mail", "send", b"p")
    assert (replay.priority, replay.max_retries, replay.timeout_ms, replay.notes) == (5, 1, 7000, "n")
    assert replay.unique_key is None and replay.scheduled_at <= queue_db.now_ms()
    assert json.loads(replay.metadata) == {"replayed_from": source_id}
    assert replay.metadata == '{"replayed_from":"%s"}' % source_id

    time.sleep(0.002)  # history is ordered by replay time in milliseconds
    second = queue.replay_job(source_id)
    history = queue.get_replay_history(source_id)
    assert [h["replay_job_id"] for h in history] == [second, replay_id]
    assert list(history[0]) == ["id", "original_job_id", "replay_job_id", "replayed_at", "original_error",
                                "replay_error"]
    assert all(h["original_error"] == "boom" and h["replay_error"] is None for h in history)


def test_replay_of_an_archived_job(db, queue):
    source_id = queue_db.insert_job(db, table="archived_jobs", status="complete")
    assert queue.get_job(queue.replay_job(source_id)).status == "pending"


def test_replay_metadata_escapes_the_id(db, queue):
    source_id = queue_db.insert_job(db, id='quote"back\\slash')
    replay = queue.get_job(queue.replay_job(source_id))
    assert json.loads(replay.metadata) == {"replayed_from": source_id}


def test_replay_of_an_unknown_or_foreign_job(db, queue):
    with pytest.raises(ValueError, match="^Job not found: nope$"):
        queue.replay_job("nope")
    foreign = queue_db.insert_job(db, namespace="b")
    queue.replay_job(foreign)
    scoped = _korvel.RiDevuz(db, namespace="a")
    with pytest.raises(ValueError, match=f"^Job not found: {foreign}$"):
        scoped.replay_job(foreign)
    assert len(scoped.get_replay_history(foreign)) == 1
    assert queue.get_replay_history("nope") == [] and queue.get_job_errors("nope") == []


def test_calls_go_on_while_another_thread_is_inside_a_lock_released_member(queue):
    """`migrate` releases the interpreter lock around its storage work; the queue stays usable."""
    failures = []

    def migrate_repeatedly():
        try:
            for _ in range(30):
                queue.migrate()
        except Exception as exc:  # reported below
            failures.append(exc)

    worker = threading.Thread(target=migrate_repeatedly)
    worker.start()
    jobs = [queue.enqueue("t", b"") for _ in range(30)]
    worker.join()
    assert failures == []
    assert queue.stats()["pending"] == len({j.id for j in jobs}) == 30

"""RiDevuz dead-letter methods over entries stored straight into the queue's SQLite file."""

import inspect
import json
import time

import pytest

from korvel import _korvel

import queue_db

ENTRY_KEYS = ["id", "original_job_id", "queue", "task_name", "error", "retry_count", "failed_at", "metadata",
              "dlq_retry_count"]
HOUR_MS = 3_600_000


def dead(db, dead_id, failed_at=1_000, **fields):
    """Stores one dead-letter entry and returns its id."""
    row = dict(id=dead_id, original_job_id=f"job-of-{dead_id}", queue="default", task_name="task",
               payload=b"\x80\x04", retry_count=3, failed_at=failed_at)
    row.update(fields)
    queue_db.insert_row(db, "dead_letter", **row)
    return dead_id


def ids(entries):
    return [e["id"] for e in entries]


def test_signatures_and_docstrings(queue):
    expected = {
        "dead_letters": ("(limit=10, offset=0)", "List dead letter queue entries."),
        "dead_letters_after": ("(limit=10, after=None)",
                               "Keyset-paginated `dead_letters`. Returns `(entries, next_cursor)`."),
        "dead_letters_by_task": ("(task_name, limit=10, offset=0)",
                                 "List dead letter queue entries for a single task, newest first."),
        "retry_dead": ("(dead_id)", "Re-enqueue a dead letter job. Returns new job ID."),
        "delete_dead": ("(dead_id)", "Delete a single dead letter entry without re-enqueueing."),
        "purge_dead": ("(older_than_seconds)", "Purge dead letter entries older than given seconds ago."),
        "purge_dead_by_task": ("(task_name)", "Purge every dead letter entry for a task. Returns the count removed."),
    }
    for name, (signature, doc) in expected.items():
        method = getattr(queue, name)
        assert (str(inspect.signature(method)), method.__doc__) == (signature, doc), name


def test_entry_dict_has_nine_keys_in_order(db, queue):
    dead(db, "d1", failed_at=77, error="boom", metadata='{"a": 1}', dlq_retry_count=2, notes="n",
         namespace="ns", origin_job_id="o1", priority=5)
    dead(db, "d2", failed_at=66)
    first, second = queue.dead_letters()
    assert list(first) == ENTRY_KEYS
    assert first == {"id": "d1", "original_job_id": "job-of-d1", "queue": "default", "task_name": "task",
                     "error": "boom", "retry_count": 3, "failed_at": 77, "metadata": '{"a": 1}',
                     "dlq_retry_count": 2}
    assert (second["error"], second["metadata"], second["dlq_retry_count"]) == (None, None, 0)


def test_offset_listings_newest_first(db, queue):
    for i, failed_at in enumerate([10, 30, 20]):
        dead(db, f"d{i}", failed_at=failed_at, task_name="a" if i < 2 else "b")
    assert ids(queue.dead_letters()) == ["d1", "d2", "d0"]
    assert ids(queue.dead_letters(limit=1, offset=1)) == ["d2"]
    assert ids(queue.dead_letters(offset=5)) == []
    assert queue.dead_letters(limit=0) == []
    assert ids(queue.dead_letters_by_task("a")) == ["d1", "d0"]
    assert ids(queue.dead_letters_by_task(task_name="a", limit=1, offset=1)) == ["d0"]
    assert queue.dead_letters_by_task("") == []


def test_empty_list(queue):
    assert queue.dead_letters() == []
    assert queue.dead_letters_after() == ([], None)
    assert queue.dead_letters_by_task("t") == []


def test_default_limit_is_ten(db, queue):
    for i in range(12):
        dead(db, f"d{i:02}", failed_at=i)
    assert len(queue.dead_letters()) == 10
    entries, cursor = queue.dead_letters_after()
    assert len(entries) == 10 and cursor == "2:d02"
    assert len(queue.dead_letters_by_task("task")) == 10


@pytest.mark.parametrize("call, message", [
    (lambda q: q.dead_letters(limit=-1), "limit and offset must be non-negative"),
    (lambda q: q.dead_letters(offset=-1), "limit and offset must be non-negative"),
    (lambda q: q.dead_letters_by_task("t", -1), "limit and offset must be non-negative"),
    (lambda q: q.dead_letters_by_task("t", offset=-1), "limit and offset must be non-negative"),
    (lambda q: q.dead_letters_after(limit=-1, after="abc"), "limit must be non-negative"),
    (lambda q: q.dead_letters_after(after="abc"), "invalid cursor: abc"),
    (lambda q: q.dead_letters_after(after="-5:d1"), "invalid cursor: -5:d1"),
    (lambda q: q.dead_letters_after(after="5:"), "invalid cursor: 5:"),
])
def test_argument_checks(queue, call, message):
    with pytest.raises(ValueError) as raised:
        call(queue)
    assert str(raised.value) == message


@pytest.mark.parametrize("call, exception, note", [
    (lambda q: q.dead_letters(limit="5"), TypeError, "while processing 'limit'"),
    (lambda q: q.dead_letters_after(after=5), TypeError, "while processing 'after'"),
    (lambda q: q.purge_dead(2**63), OverflowError, "while processing 'older_than_seconds'"),
    (lambda q: q.retry_dead(None), TypeError, "while processing 'dead_id'"),
])
def test_conversion_errors_name_the_argument(queue, call, exception, note):
    with pytest.raises(exception) as raised:
        call(queue)
    assert raised.value.__notes__ == [note]


def test_arity_errors(queue):
    with pytest.raises(TypeError, match=r"^RiDevuz.retry_dead\(\) missing 1 required positional argument: "
                                        r"'dead_id'$"):
        queue.retry_dead()
    with pytest.raises(TypeError, match=r"^RiDevuz.dead_letters\(\) got an unexpected keyword argument 'after'$"):
        queue.dead_letters(after=None)


def test_keyset_pages(db, queue):
    dead(db, "d1", failed_at=100)
    dead(db, "d2", failed_at=100)
    dead(db, "d3", failed_at=50)
    entries, cursor = queue.dead_letters_after(limit=2)
    assert ids(entries) == ["d2", "d1"] and cursor == "100:d1"
    entries, cursor = queue.dead_letters_after(limit=2, after=cursor)
    assert ids(entries) == ["d3"] and cursor is None
    assert queue.dead_letters_after(limit=0) == ([], None)
    assert ids(queue.dead_letters_after(after=None)[0]) == ["d2", "d1", "d3"]
    assert ids(queue.dead_letters_after(10, "+100:d2")[0]) == ["d1", "d3"]


def test_exactly_full_last_page_is_followed_by_an_empty_one(db, queue):
    dead(db, "d1", failed_at=2)
    dead(db, "d2", failed_at=1)
    entries, cursor = queue.dead_letters_after(limit=2)
    assert ids(entries) == ["d1", "d2"] and cursor == "1:d2"
    assert queue.dead_letters_after(limit=2, after=cursor) == ([], None)


def test_retry_dead_re_enqueues_with_lineage(db, queue):
    dead(db, "d1", error="boom", metadata='{"k": "v"}', dlq_retry_count=2, origin_job_id="first-job",
         queue="mail", task_name="send", priority=7, max_retries=9, timeout_ms=1234, notes='{"n":1}')
    new_id = queue.retry_dead("d1")
    assert isinstance(new_id, str) and len(new_id) == 36
    assert queue.dead_letters() == []
    job = queue.get_job(new_id)
    assert (job.status, job.queue, job.task_name, job.priority, job.max_retries, job.timeout_ms, job.retry_count,
            job.payload_bytes, job.notes) == ("pending", "mail", "send", 7, 9, 1234, 0, b"\x80\x04", '{"n":1}')
    assert job.metadata == '{"__dlq_retry_count":3,"__origin_job_id":"first-job","k":"v"}'


@pytest.mark.parametrize("fields, metadata", [
    ({}, {"__dlq_retry_count": 1, "__origin_job_id": "job-of-d1"}),
    ({"metadata": "not json"}, {"__dlq_retry_count": 1, "__origin_job_id": "job-of-d1"}),
    ({"metadata": '{"__origin_job_id": "older"}'}, {"__dlq_retry_count": 1, "__origin_job_id": "older"}),
    # A shed entry keeps its reason in `metadata`; the job's own metadata is the base.
    ({"shed": 1, "metadata": '{"shed":"quota"}', "job_metadata": '{"mine": true}'},
     {"__dlq_retry_count": 1, "__origin_job_id": "job-of-d1", "mine": True}),
    ({"shed": 1, "metadata": '{"shed":"quota"}'}, {"__dlq_retry_count": 1, "__origin_job_id": "job-of-d1"}),
])
def test_retry_dead_metadata(db, queue, fields, metadata):
    dead(db, "d1", **fields)
    assert json.loads(queue.get_job(queue.retry_dead("d1")).metadata) == metadata


def test_retry_and_delete_of_unknown_entries(queue):
    with pytest.raises(RuntimeError) as raised:
        queue.retry_dead("no-such-entry")
    assert str(raised.value) == "job not found: no-such-entry"
    assert queue.delete_dead("no-such-entry") is False


def test_delete_dead(db, queue):
    dead(db, "d1")
    dead(db, "d2")
    assert queue.delete_dead(dead_id="d1") is True
    assert queue.delete_dead("d1") is False
    assert ids(queue.dead_letters()) == ["d2"]


def test_purge_dead_by_task(db, queue):
    dead(db, "d1", task_name="a")
    dead(db, "d2", task_name="a")
    dead(db, "d3", task_name="b")
    assert queue.purge_dead_by_task("a") == 2
    assert queue.purge_dead_by_task("a") == 0
    assert ids(queue.dead_letters()) == ["d3"]


# Entries: "ancient" failed at 1 ms after the epoch, "hour_ago" an hour before the test, "in_hour" an
# hour after it, "far" at 2**62 ms.
@pytest.mark.parametrize("seconds, kept", [
    (2 * 3600, ["far", "in_hour", "hour_ago"]),
    (60, ["far", "in_hour"]),
    (0, ["far", "in_hour"]),
    (-2 * 3600, ["far"]),
    (2**62, ["far", "in_hour", "hour_ago", "ancient"]),   # seconds * 1000 saturates: cutoff before the epoch
    (-(2**62), []),                                       # saturates the other way: cutoff at the end of time
])
def test_purge_dead_by_age(db, queue, seconds, kept):
    now = queue_db.now_ms()
    dead(db, "ancient", failed_at=1)
    dead(db, "hour_ago", failed_at=now - HOUR_MS)
    dead(db, "in_hour", failed_at=now + HOUR_MS)
    dead(db, "far", failed_at=2**62)
    assert queue.purge_dead(seconds) == 4 - len(kept)
    assert ids(queue.dead_letters()) == kept


def test_namespace_scopes_every_method(db):
    dead(db, "a1", namespace="a", failed_at=3)
    dead(db, "b1", namespace="b", failed_at=2)
    dead(db, "none", failed_at=1)
    everything = _korvel.RiDevuz(db)
    scoped = _korvel.RiDevuz(db, namespace="a")
    assert ids(everything.dead_letters()) == ["a1", "b1", "none"]
    assert ids(scoped.dead_letters()) == ["a1"]
    assert ids(scoped.dead_letters_after()[0]) == ["a1"]
    assert ids(scoped.dead_letters_by_task("task")) == ["a1"]
    with pytest.raises(RuntimeError, match="^job not found: b1$"):
        scoped.retry_dead("b1")
    assert scoped.delete_dead("b1") is False
    assert scoped.purge_dead_by_task("task") == 1
    assert scoped.purge_dead(0) == 0
    assert ids(everything.dead_letters()) == ["b1", "none"]
    assert everything.purge_dead(0) == 2


def test_retried_job_keeps_the_entry_namespace(db):
    dead(db, "a1", namespace="a")
    scoped = _korvel.RiDevuz(db, namespace="a")
    assert scoped.get_job(scoped.retry_dead("a1")).namespace == "a"

"""Dead letters, listings, statistics and the archive on Redis, checked from outside through the
queue's methods and the stored keys (redis-py) on the shared test server (KORVEL_TEST_REDIS_URL)."""

import json
import os

import pytest

from korvel import _korvel

from redis_support import redis_db  # noqa: F401 (a fixture)
from worker_support import payload, run_until

redis = pytest.importorskip("redis")
URL = os.environ.get("KORVEL_TEST_REDIS_URL")
pytestmark = pytest.mark.skipif(not URL, reason="KORVEL_TEST_REDIS_URL is unset (start scripts/redis_server.sh)")


@pytest.fixture
def queue(redis_db):
    return _korvel.RiDevuz(backend="redis", db_url=URL, workers=2)


def put_entry(redis_db, dead_id, failed_at, original="J0", metadata=None, namespace=None, task="t"):
    """One dead-letter entry with its index entries, as a dead-letter move stores it."""
    entry = {"id": dead_id, "original_job_id": original, "queue": "default", "task_name": task,
             "payload": list(payload()), "error": "boom", "retry_count": 3, "failed_at": failed_at,
             "metadata": metadata, "notes": None, "priority": 0, "max_retries": 3, "timeout_ms": 300000,
             "result_ttl_ms": None, "namespace": namespace, "dlq_retry_count": 0, "shed": False,
             "origin_job_id": None, "job_metadata": None, "enqueued_by": None}
    redis_db.set(f"korvel:dlq:{dead_id}", json.dumps(entry, separators=(",", ":")))
    segment = "-" if namespace is None else f"{len(namespace.encode())}:{namespace}"
    redis_db.zadd("korvel:dlq:all", {dead_id: failed_at})
    redis_db.zadd(f"korvel:dlq:by_ns:{segment}", {dead_id: failed_at})


def ids(entries):
    return [e["id"] for e in entries]


def test_retry_dead_carries_the_lineage_and_removes_the_entry(redis_db, queue):
    put_entry(redis_db, "E1", 10, metadata='{"a":1}')
    new_id = queue.retry_dead("E1")
    job = json.loads(redis_db.get(f"korvel:job:{new_id}"))
    assert job["metadata"] == '{"__dlq_retry_count":1,"__origin_job_id":"J0","a":1}'
    assert job["status"] == "Pending"
    assert redis_db.sismember("korvel:jobs:status:0", new_id)
    assert not redis_db.exists("korvel:dlq:E1")
    assert redis_db.zcard("korvel:dlq:all") == 0
    with pytest.raises(RuntimeError, match="job not found: E1"):
        queue.retry_dead("E1")


def test_keyset_listing_reads_past_a_deleted_cursor_entry(redis_db, queue):
    for dead_id, failed_at in (("a", 10), ("b", 10), ("c", 9)):
        put_entry(redis_db, dead_id, failed_at)
    first, cursor = queue.dead_letters_after(limit=1)
    assert ids(first) == ["b"] and cursor == "10:b"
    assert queue.delete_dead("b") is True
    entries, _ = queue.dead_letters_after(limit=10, after="10:b")
    assert ids(entries) == ["a", "c"]
    redis_db.zadd("korvel:dlq:all", {"dangling": 11})
    entries, cursor = queue.dead_letters_after(limit=2)
    assert ids(entries) == ["a", "c"] and cursor == "9:c"


def test_purges_are_strict_at_the_cutoff(redis_db, queue):
    put_entry(redis_db, "old", 1_000)
    put_entry(redis_db, "task-mate", 2_000, task="other")
    assert queue.purge_dead(0) == 2
    put_entry(redis_db, "x", 1_000, task="t")
    put_entry(redis_db, "y", 1_000, task="u")
    assert queue.purge_dead_by_task("t") == 1
    assert ids(queue.dead_letters()) == ["y"]


def test_a_failing_job_is_dead_lettered_archived_and_counted(redis_db, queue):
    def fails():
        raise ValueError("always")

    job_id = queue.enqueue("fails", payload(), max_retries=0).id
    waiting = queue.enqueue("fails", payload(), depends_on=[job_id]).id
    run_until(queue, {"fails": fails}, [], lambda: redis_db.zcard("korvel:dlq:all") == 1)

    [entry] = queue.dead_letters()
    assert entry["original_job_id"] == job_id and "always" in entry["error"]
    assert queue.get_job(job_id).status == "dead"
    assert queue.get_job(waiting).error == f"dependency failed: {job_id}"
    assert queue.stats() == {"pending": 0, "running": 0, "completed": 0, "failed": 0, "dead": 1, "cancelled": 1}
    assert sorted(j.id for j in queue.list_archived(limit=10)) == sorted([waiting, job_id])

    retried = queue.retry_dead(entry["id"])
    assert queue.get_job(retried).status == "pending"
    assert queue.stats()["pending"] == 1
    assert queue.dead_letters() == []

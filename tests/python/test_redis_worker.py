"""The native worker on Redis: its main paths on the shared test server (KORVEL_TEST_REDIS_URL),
checked against the job documents and index keys (redis-py)."""

import collections
import json
import os
import pathlib
import threading

import pytest

from korvel import _korvel

from redis_support import redis_db  # noqa: F401 (a fixture)
from worker_support import payload, run_through_restart, run_until, throwaway_server

redis = pytest.importorskip("redis")
URL = os.environ.get("KORVEL_TEST_REDIS_URL")
pytestmark = pytest.mark.skipif(not URL, reason="KORVEL_TEST_REDIS_URL is unset (start scripts/redis_server.sh)")
SETTLED = ("Complete", "Dead", "Cancelled")


def stored(redis_db, job_id):
    """The job's document, live or archived, as a dict (None when neither exists)."""
    doc = redis_db.get(f"korvel:job:{job_id}") or redis_db.get(f"korvel:archived:{job_id}")
    return json.loads(doc) if doc else None


def settled(redis_db, *job_ids):
    return lambda: all((j := stored(redis_db, i)) is not None and j["status"] in SETTLED for i in job_ids)


def test_enqueue_scores_and_stores_the_document_exactly(redis_db):
    queue = _korvel.RiDevuz(backend="redis", db_url=URL)
    job = queue.enqueue("t", b"p", priority=150)
    doc = json.loads(redis_db.get(f"korvel:job:{job.id}"))
    assert redis_db.zscore("korvel:queue:default:pending", job.id) == doc["scheduled_at"] + 8500000000000000
    assert redis_db.zscore("korvel:jobs:all", job.id) == -doc["created_at"]
    before = redis_db.dbsize()
    with pytest.raises(Exception, match="dependency not found: dependency not found or already dead/cancelled"):
        queue.enqueue("t", b"p", depends_on=["missing"])
    assert redis_db.dbsize() == before


def test_retry_dependency_and_cancel_on_redis(redis_db):
    queue = _korvel.RiDevuz(backend="redis", db_url=URL, workers=4)
    order = []
    lock = threading.Lock()

    def called(name):
        with lock:
            order.append(name)
            return order.count(name)

    def flaky():
        if called("flaky") == 1:
            raise ValueError("first attempt fails")
        return "second attempt"

    def step(name):
        called(name)

    flaky_id = queue.enqueue("flaky", payload(), max_retries=2).id
    parent_id = queue.enqueue("step", payload("parent")).id
    child_id = queue.enqueue("step", payload("child"), depends_on=[parent_id]).id
    configs = [_korvel.PyTaskConfig("flaky", retry_delays=[0.0])]

    run_until(queue, {"flaky": flaky, "step": step}, configs, settled(redis_db, flaky_id, parent_id, child_id),
              deadline=60.0)

    flaky_job = stored(redis_db, flaky_id)
    assert (flaky_job["status"], flaky_job["retry_count"]) == ("Complete", 1)
    errors = queue.get_job_errors(flaky_id)
    assert len(errors) == 1 and "first attempt fails" in str(errors[0]), errors
    assert queue.get_job(child_id).status == "complete"
    assert order.index("parent") < order.index("child")
    assert collections.Counter(order) == {"flaky": 2, "parent": 1, "child": 1}
    assert redis_db.scard("korvel:jobs:status:1") == 0
    assert redis_db.zcard("korvel:jobs:all") == 0

    # A → B → C: cancelling A ends B and C and frees A's unique key.
    a = queue.enqueue("step", payload("a"), unique_key="k", delay_seconds=60)
    b = queue.enqueue("step", payload("b"), depends_on=[a.id])
    c = queue.enqueue("step", payload("c"), depends_on=[b.id])
    assert queue.cancel_job(a.id) is True
    for dependent in (b, c):
        job = stored(redis_db, dependent.id)
        assert (job["status"], job["error"]) == ("Cancelled", f"dependency cancelled: {a.id}")
    assert queue.cancel_job(a.id) is False
    assert queue.enqueue("step", payload("a2"), unique_key="k").id != a.id


# --- a restart of the server in the middle of a run -----------------------------------------------

REDIS_SERVER = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "redis_server.sh"


@pytest.fixture
def own_server():
    """A server of this test's own: (its URL, a function that restarts it). Stopped at the end."""
    with throwaway_server(REDIS_SERVER, "KORVEL_REDIS_DIR", "KORVEL_REDIS_PORT", "redis-server") as server:
        yield server


def test_the_first_calls_after_a_server_restart_succeed(own_server):
    """The connections the old server closed while they sat idle in the pool are not handed out
    again: no call after the restart fails on one."""
    url, restart = own_server
    queue = _korvel.RiDevuz(backend="redis", db_url=url)
    first = queue.enqueue("step", payload("a"))
    assert queue.stats()["pending"] == 1
    for _ in range(2):
        restart()
        assert queue.stats()["pending"] >= 1
        assert queue.get_job(first.id).id == first.id
        queue.enqueue("step", payload("b"))
    assert queue.stats()["pending"] == 3


def test_the_worker_rides_out_a_server_restart(own_server):
    url, restart = own_server
    queue = _korvel.RiDevuz(backend="redis", db_url=url, workers=8, scheduler_batch_size=64,
                            scheduler_reap_interval=1, scheduler_cleanup_interval=1)
    ids = run_through_restart(queue, restart)

    client = redis.Redis.from_url(url, decode_responses=True)
    assert client.zcard("korvel:jobs:all") == 0, "no live job is left"
    assert client.scard("korvel:jobs:status:1") == 0 and client.scard("korvel:jobs:status:0") == 0
    assert client.zcard("korvel:queue:default:pending") == 0
    assert [json.loads(client.get(f"korvel:archived:{i}"))["status"] for i in ids] == ["Complete"] * len(ids)
    client.close()

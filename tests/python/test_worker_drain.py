"""The drain of a worker run: it ends within its limit whatever its tasks do, and a job handed to
the pool but not started is given back for another worker instead of running late or twice."""

import threading
import time

import korvel.log_config
import korvel.worker
from korvel import _korvel

from worker_support import job, payload, query, run_until, settled, wait_for


def test_the_drain_ends_on_time_past_a_stuck_task_and_gives_back_unstarted_jobs(db, caplog):
    korvel.log_config.configure()
    caplog.set_level("WARNING", logger="_korvel")
    queue = _korvel.RiDevuz(db, workers=1)
    release, started, calls = threading.Event(), threading.Event(), []

    def stuck():
        started.set()
        release.wait(60)

    registry = {"stuck": stuck, "record": lambda n: calls.append(n)}
    stuck_id = queue.enqueue("stuck", payload()).id
    others = [queue.enqueue("record", payload(n)).id for n in range(6)]
    returned = threading.Event()

    def run():
        queue.run_worker(registry, [], worker_id="w1", drain_timeout_secs=1)
        returned.set()

    worker = threading.Thread(target=run, daemon=True)
    try:
        worker.start()
        assert started.wait(30)
        stop_at = time.monotonic()
        queue.request_shutdown()
        assert returned.wait(10), "run_worker still running past its drain limit"
        assert time.monotonic() - stop_at < 3
        # Nothing started after the drain began; the jobs waiting for the busy thread are pending
        # again with their claims cleared.
        assert calls == []
        assert [job(db, i)["status"] for i in others] == ["pending"] * len(others)
        assert query(db, "SELECT count(*) FROM execution_claims WHERE job_id != ?", stuck_id) == [(0,)]
        # Said as the prefork pool says it of a child it stops.
        wait_for(lambda: f"[korvel] Task stuck[{stuck_id}] is still running as the worker stops: its thread is left "
                         f"to it and the job to orphan recovery" in [r.getMessage() for r in caplog.records])
    finally:
        release.set()
        worker.join(10)
    # Another run takes them and runs each once.
    run_until(_korvel.RiDevuz(db, workers=1), registry, [], settled(db, *others), worker_id="w2")
    assert sorted(calls) == list(range(6))


def test_async_jobs_whose_coroutine_has_not_begun_are_given_back_at_the_drain(db):
    queue = _korvel.RiDevuz(db, workers=1)
    release, started, calls = threading.Event(), threading.Event(), []

    async def blocker():
        started.set()
        release.wait(60)  # holds the event loop: the coroutines submitted after it cannot begin

    async def record(n):
        calls.append(n)

    blocker._korvel_is_async = record._korvel_is_async = True
    registry = {"blocker": blocker, "record": record}
    blocker_id = queue.enqueue("blocker", payload()).id
    others = [queue.enqueue("record", payload(n)).id for n in range(6)]
    worker = threading.Thread(target=queue.run_worker, args=(registry, []),
                              kwargs={"worker_id": "w1", "drain_timeout_secs": 1}, daemon=True)
    try:
        worker.start()
        assert started.wait(30)
        queue.request_shutdown()
        wait_for(lambda: [job(db, i)["status"] for i in others] == ["pending"] * len(others))
        assert query(db, "SELECT count(*) FROM execution_claims WHERE job_id != ?", blocker_id) == [(0,)]
    finally:
        release.set()
        worker.join(30)
    assert not worker.is_alive()
    assert calls == []
    run_until(_korvel.RiDevuz(db, workers=1), registry, [], settled(db, *others), worker_id="w2")
    assert sorted(calls) == list(range(6))


class AwayEngine:
    """An engine whose storage is away: every call fails at once, and each is counted."""

    def __init__(self):
        self.calls = []

    def set_worker_status(self, worker_id, status):
        self.calls.append(("status", status))
        raise RuntimeError("connection pool error: timed out waiting for connection")

    def worker_heartbeat(self, worker_id):
        self.calls.append(("beat", None))
        raise RuntimeError("connection pool error: timed out waiting for connection")


# The heartbeat thread marks a draining worker Draining once: the drain goes on whatever the row says,
# and a storage call that failed during the drain tells the others that storage is away, so another
# try would only wait again. It keeps beating (each beat fails at once once storage is known away)
# and ends when told. Before, the mark was tried again at every beat until the run ended.
def draining_beat(drain_seconds):
    """A heartbeat thread beating every 10 ms on an AwayEngine, told to drain: (engine, beat, thread)."""
    engine = AwayEngine()
    beat = korvel.worker._Beat(drain_seconds=drain_seconds)
    thread = threading.Thread(target=korvel.worker._beat, args=(engine, "w1", beat, 0.01), daemon=True)
    thread.start()
    beat.drain()
    return engine, beat, thread


def test_the_heartbeat_thread_tries_the_draining_mark_once_and_keeps_beating():
    engine, beat, thread = draining_beat(60)
    try:
        wait_for(lambda: len(engine.calls) >= 6)
    finally:
        beat.stop()
        thread.join(timeout=30)
    assert not thread.is_alive()
    assert engine.calls.count(("status", "draining")) == 1, engine.calls


# Once the drain limit has passed the run ends whatever storage does: the heartbeat thread starts no
# storage call after it (one begun then could hold up the exit by a storage time-out of its own) and
# ends by itself. Before, it marked the worker draining and beat on until the run returned.
def test_the_heartbeat_thread_starts_no_call_past_the_drain_limit():
    engine, beat, thread = draining_beat(0)
    thread.join(timeout=30)
    try:
        assert not thread.is_alive()
        assert engine.calls == []
    finally:
        beat.stop()

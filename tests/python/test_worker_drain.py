"""The drain of a worker run: it ends within its limit whatever its tasks do, and a job handed to
the pool but not started is given back for another worker instead of running late or twice."""

import threading
import time

from korvel import _korvel

from worker_support import job, payload, query, run_until, settled, wait_for


def test_the_drain_ends_on_time_past_a_stuck_task_and_gives_back_unstarted_jobs(db):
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
    finally:
        release.set()
        worker.join(10)
    # Another run takes them and runs each once.
    run_until(_korvel.RiDevuz(db, workers=1), registry, [], settled(db, *others), worker_id="w2")
    assert sorted(calls) == list(range(6))

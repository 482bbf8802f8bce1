"""Every result belongs to its attempt: a timed-out attempt's late result, or a second time-out of
the same attempt, never settles the retry that runs beside it; and a prefork drain ends within its
limit, keeping the results that reached the worker within it."""

import os
import sys
import threading
import time

import cloudpickle
import pytest

from korvel import _korvel, context

from worker_support import DEADLINE, job, payload, run_until, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))


def settled_on(queue, job_id):
    return lambda: queue.get_job(job_id).status in ("complete", "dead", "cancelled", "failed")


def test_a_timed_out_attempts_late_result_leaves_the_retry_to_complete_the_job(open_backend_queue):
    queue = open_backend_queue(workers=2, scheduler_reap_interval=1)
    retry_started, first_returning = threading.Event(), threading.Event()
    runs = []

    def slow_first():
        attempt = context.current().retry_count
        runs.append(attempt)
        if attempt == 0:
            # Outlives its time-out and returns while the retry runs.
            assert retry_started.wait(DEADLINE)
            first_returning.set()
            return "attempt 0"
        retry_started.set()
        assert first_returning.wait(DEADLINE)
        time.sleep(0.5)  # the late result of attempt 0 is handled first
        return "attempt 1"

    job_id = queue.enqueue("slow_first", payload(), timeout=2, max_retries=1).id
    configs = [_korvel.PyTaskConfig("slow_first", retry_delays=[0.0])]
    run_until(queue, {"slow_first": slow_first}, configs, settled_on(queue, job_id), worker_id="w1")

    stored = queue.get_job(job_id)
    assert (stored.status, stored.retry_count) == ("complete", 1)
    assert cloudpickle.loads(stored.result_bytes) == "attempt 1"
    errors = queue.get_job_errors(job_id)
    assert [e["attempt"] for e in errors] == [0], errors
    assert "timed out" in errors[0]["error"]
    assert sorted(runs) == [0, 1]


@pytest.fixture
def children(db, monkeypatch):
    """Children run this interpreter, import prefork_app from this folder and open `db` for their steps."""
    monkeypatch.setenv("PYTHONPATH", HERE + os.pathsep + os.environ.get("PYTHONPATH", ""))
    monkeypatch.setenv("PREFORK_TEST_DB", db)
    monkeypatch.setenv("KORVEL_PYTHON", sys.executable)


def test_a_prefork_time_out_seen_by_the_reaper_and_the_watchdog_fails_the_attempt_once(db, children, monkeypatch):
    # The children start slowly, so attempt 0 is handed to one long after its claim: the reaper
    # (deadline from the claim) fails it first, and the pool's watchdog (deadline from the
    # hand-off) fails it again later, while the retry runs. Only the first failure counts.
    monkeypatch.setenv("PREFORK_IMPORT_DELAY", "2")
    queue = _korvel.RiDevuz(db, workers=2, scheduler_reap_interval=1)
    job_id = queue.enqueue("hang_first", payload(), timeout=2, max_retries=1).id
    configs = [_korvel.PyTaskConfig("hang_first", retry_delays=[0.0])]
    run_until(queue, {}, configs, settled_on(queue, job_id), worker_id="w1", pool="prefork",
              app_path="prefork_app:app", drain_timeout_secs=5)

    stored = queue.get_job(job_id)
    assert (stored.status, stored.retry_count) == ("complete", 1)
    assert cloudpickle.loads(stored.result_bytes) == "second attempt"
    assert [e["attempt"] for e in queue.get_job_errors(job_id)] == [0], queue.get_job_errors(job_id)


def test_a_prefork_drain_ends_within_its_limit_and_keeps_the_results_that_came_within_it(db, children):
    queue = _korvel.RiDevuz(db, workers=2)
    long_id = queue.enqueue("sleep_for", payload(30)).id
    short_id = queue.enqueue("sleep_for", payload(1.5)).id
    returned = threading.Event()

    def run():
        queue.run_worker({}, [], worker_id="w1", pool="prefork", app_path="prefork_app:app", drain_timeout_secs=4)
        returned.set()

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    try:
        wait_for(lambda: all(os.path.exists(f"{db}.{i}.started") for i in (long_id, short_id)))
        stop_at = time.monotonic()
        queue.request_shutdown()
        assert returned.wait(20), "run_worker still running past its drain limit"
        assert time.monotonic() - stop_at < 10
    finally:
        worker.join(60)
    # The short job's result reached the worker within the limit and was written; the long one is
    # left running for orphan recovery.
    assert job(db, short_id)["status"] == "complete"
    assert cloudpickle.loads(job(db, short_id)["result"]) == 1.5
    assert job(db, long_id)["status"] == "running"

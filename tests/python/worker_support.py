"""Running a worker inside a test and reading back what it did to the jobs."""

import sqlite3
import threading
import time

import cloudpickle

STATUS = {0: "pending", 1: "running", 2: "complete", 3: "failed", 4: "dead", 5: "cancelled"}
DEADLINE = 30.0


def payload(*args, **kwargs) -> bytes:
    return cloudpickle.dumps((args, kwargs))


def job(db, job_id):
    """The stored job (live or archived) as a dict, or None."""
    with sqlite3.connect(db) as conn:
        conn.row_factory = sqlite3.Row
        for table in ("jobs", "archived_jobs"):
            row = conn.execute(f"SELECT * FROM {table} WHERE id = ?", (job_id,)).fetchone()
            if row is not None:
                found = dict(row)
                found["status"] = STATUS[found["status"]]
                return found
    return None


def query(db, sql, *params):
    with sqlite3.connect(db) as conn:
        return conn.execute(sql, params).fetchall()


def wait_for(condition, deadline=DEADLINE):
    """Polls `condition` until it holds; fails the test after `deadline` seconds."""
    end = time.monotonic() + deadline
    while not condition():
        if time.monotonic() > end:
            raise AssertionError("condition not reached in time")
        time.sleep(0.02)


def settled(db, *job_ids, status=("complete", "dead", "cancelled", "failed")):
    return lambda: all((j := job(db, i)) is not None and j["status"] in status for i in job_ids)


def run_until(queue, registry, configs, done, deadline=DEADLINE, **options):
    """Runs `queue.run_worker` on this thread until `done()` holds (polled for at most `deadline`
    seconds), then requests shutdown."""
    errors = []

    def stopper():
        try:
            wait_for(done, deadline)
        except AssertionError as exc:
            errors.append(exc)
        queue.request_shutdown()

    thread = threading.Thread(target=stopper)
    thread.start()
    queue.begin_run()
    try:
        assert queue.run_worker(registry, configs, **options) is None
    finally:
        queue.end_run()
        thread.join()
    if errors:
        raise errors[0]

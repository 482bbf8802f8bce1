"""The native worker on PostgreSQL: its main paths on the shared test server, and a run that rides
out a fast restart of a server of its own.

The shared server comes from KORVEL_TEST_PG_URL (scripts/pg_server.sh start writes it to
/tmp/korvel-pg/url); tests on it skip when it is unset. The restart test starts a throwaway cluster
with scripts/pg_server.sh on a free port and restarts that one only; it skips when that cluster
cannot start, unless CI is set, where that is a failure.
"""

import collections
import logging
import os
import pathlib
import threading
import uuid

import pytest

from korvel import _korvel

from worker_support import payload, run_through_restart, run_until, throwaway_server

RiDevuz = _korvel.RiDevuz

URL = os.environ.get("KORVEL_TEST_PG_URL")
PG_SERVER = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "pg_server.sh"
SETTLED = ("complete", "dead", "cancelled", "failed")


def status_of(queue, job_id):
    job = queue.get_job(job_id)
    return job.status if job is not None else None


def settled(queue, *job_ids):
    return lambda: all(status_of(queue, i) in SETTLED for i in job_ids)


# --- main paths on the shared server ---------------------------------------------------------------

@pytest.mark.skipif(not URL, reason="KORVEL_TEST_PG_URL is unset (start scripts/pg_server.sh)")
def test_retry_dead_letter_and_dependency_on_postgres():
    queue = RiDevuz(backend="postgres", db_url=URL, schema="py_" + uuid.uuid4().hex[:12], workers=4)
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

    def broken():
        called("broken")
        raise ValueError("always fails")

    def step(name):
        called(name)

    flaky_id = queue.enqueue("flaky", payload(), max_retries=2).id
    dead_id = queue.enqueue("broken", payload(), max_retries=0).id
    parent_id = queue.enqueue("step", payload("parent")).id
    child_id = queue.enqueue("step", payload("child"), depends_on=[parent_id]).id
    configs = [_korvel.PyTaskConfig("flaky", retry_delays=[0.0])]

    run_until(queue, {"flaky": flaky, "broken": broken, "step": step}, configs,
              settled(queue, flaky_id, dead_id, parent_id, child_id), deadline=60.0)

    flaky_job = queue.get_job(flaky_id)
    assert (flaky_job.status, flaky_job.retry_count) == ("complete", 1)
    errors = queue.get_job_errors(flaky_id)
    assert len(errors) == 1 and "first attempt fails" in str(errors[0]), errors
    assert status_of(queue, dead_id) == "dead"
    [letter] = queue.dead_letters(limit=10)
    assert letter["original_job_id"] == dead_id and "always fails" in letter["error"], letter
    assert (status_of(queue, parent_id), status_of(queue, child_id)) == ("complete", "complete")
    assert order.index("parent") < order.index("child")
    assert collections.Counter(order) == {"flaky": 2, "broken": 1, "parent": 1, "child": 1}


# --- a fast restart of the server in the middle of a run ------------------------------------------

@pytest.fixture
def own_server():
    """A server of this test's own: (its URL, a function that restarts it). Stopped at the end."""
    with throwaway_server(PG_SERVER, "KORVEL_PG_DIR", "KORVEL_PG_PORT", "PostgreSQL") as server:
        yield server


def test_the_worker_rides_out_a_fast_restart(own_server, caplog):
    import korvel.log_config
    korvel.log_config.configure()
    caplog.set_level(logging.WARNING)
    url, restart = own_server
    # Push dispatch starts the wake ticker; the short intervals keep the reaper, the maintenance pass
    # and the heartbeat busy across the restart too.
    queue = RiDevuz(backend="postgres", db_url=url, schema="restart", workers=8, scheduler_batch_size=64,
                    push_dispatch=True, scheduler_reap_interval=1, scheduler_cleanup_interval=1)
    ids = run_through_restart(queue, restart)

    assert [status_of(queue, i) for i in ids] == ["complete"] * len(ids)
    lost = [r.getMessage() for r in caplog.records
            if any(text in r.getMessage() for text in ("dropped a broken pooled connection",
                                                       "could not open a database connection",
                                                       "server closed the connection", "terminating connection"))]
    assert lost, "the broken connections were logged"
